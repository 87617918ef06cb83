/*
 * Writes a run's captures into a folder and keeps an index of their names there, so that a later
 * run can clear out exactly those files and refuse a folder holding others. Console text goes
 * straight to its file. Audio samples pass from WavCapture::add() to AudioFrames, which joins
 * channels into frames, finds gaps, and calls back into put_frame() and put_silence(). Write
 * errors while capturing are kept and thrown by finish(), which has to be called to commit the
 * file.
 */
#include "captures.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kavio {

namespace fs = std::filesystem;

namespace {

// Appends one line to the folder's index, creating it new when asked.
void append_line(const fs::path& index, const std::string& line, bool create)
{
    // O_NOFOLLOW refuses an index that is a symbolic link, and O_EXCL makes creation fail if
    // something already has that name.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    int fd = ::open(index.c_str(), flags, 0644);
    if (fd < 0) throw IoError(index.string() + ": cannot write: " + std::strerror(errno));
    size_t done = 0;
    int err = 0;
    while (done < line.size()) {
        ssize_t w = ::write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that takes no bytes is treated as a full disk; trying again could loop
            // forever.
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(w);
    }
    // close() may be the first to report a failed write, but an earlier error is the one kept.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) throw IoError(index.string() + ": write error: " + std::strerror(err));
}

// A temporary that NewFile leaves only when the program was killed outright.
bool leftover_of(const std::string& entry, const std::set<std::string>& own)
{
    // For ".console.txt.tmp-1" the suffix starts at 12, so the 11 characters after the dot,
    // "console.txt", are looked up in the index. A name that is not listed there does not count as
    // ours.
    size_t tmp = entry.rfind(".tmp-");
    return entry.size() > 1 && entry[0] == '.' && tmp != std::string::npos && tmp > 1 &&
           own.count(entry.substr(1, tmp - 1));
}

}  // namespace

CaptureFolder::CaptureFolder(fs::path dir) : dir_(std::move(dir))
{
    std::error_code ec;
    const fs::path index = dir_ / kIndexName;
    if (!fs::exists(dir_, ec)) {
        fs::create_directories(dir_, ec);
        if (ec) throw IoError(dir_.string() + ": cannot create the capture folder: " + ec.message());
    } else if (!fs::is_directory(dir_, ec)) {
        throw InputError(dir_.string() + ": exists and is not a folder");
    }
    // Nothing is removed until the whole folder has been read and found to hold no foreign entry.
    // An index that is a symbolic link is not read, so the files beside it count as foreign.
    std::set<std::string> own;
    if (fs::is_regular_file(fs::symlink_status(index, ec))) {
        std::vector<uint8_t> text = read_input_file(index, 16 << 20, "a capture index");
        std::string name;
        for (uint8_t c : text) {
            // A name counts once its newline is reached; an unfinished last line is dropped.
            if (c != '\n') {
                name += char(c);
                continue;
            }
            // Only plain names: the index must never lead outside the folder.
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") own.insert(name);
            name.clear();
        }
    }
    std::vector<std::string> foreign, mine;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == kIndexName) continue;
        std::error_code e2;
        // is_directory() follows links, so a link to a folder is told apart here: it counts as a
        // file, and unlink() removes the link, not its target.
        bool folder = it->is_directory(e2) && !it->is_symlink(e2);
        if (!folder && (own.count(name) || leftover_of(name, own)))
            mine.push_back(name);
        else
            foreign.push_back(folder ? name + "/" : name);
    }
    if (ec) throw InputError(dir_.string() + ": cannot read the capture folder: " + ec.message());
    if (!foreign.empty()) {
        std::sort(foreign.begin(), foreign.end());
        std::string names;
        for (size_t i = 0; i < foreign.size() && i < 8; i++) names += (i ? ", " : "") + foreign[i];
        if (foreign.size() > 8) names += " and " + std::to_string(foreign.size() - 8) + " more";
        throw InputError(dir_.string() + ": refusing to write captures into a folder that holds files kavio-sim did "
                         "not write: " + names + " (choose an empty or a new folder)");
    }
    // The earlier run's captures go, so that none is mistaken for this run's.
    for (const std::string& name : mine)
        if (::unlink((dir_ / name).c_str()) != 0 && errno != ENOENT)
            throw IoError((dir_ / name).string() + ": cannot remove the earlier capture: " + std::strerror(errno));
    // The index goes last: if removing a capture fails, the old list is still there for the next
    // run to recognise the remaining files.
    if (::unlink(index.c_str()) != 0 && errno != ENOENT)
        throw IoError(index.string() + ": cannot remove: " + std::strerror(errno));
    append_line(index, "", true);
}

std::unique_ptr<NewFile> CaptureFolder::create(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == kIndexName)
        throw std::invalid_argument("not a capture name: " + name);
    // The name is listed before its file exists, so a run killed in between leaves no capture the
    // next run would take for foreign. A name created again gets no second line.
    if (listed_.insert(name).second) append_line(dir_ / kIndexName, name + "\n", false);
    return std::make_unique<NewFile>(dir_ / name);
}

ConsoleCapture::ConsoleCapture(CaptureFolder& folder) : file_(folder.create("console.txt")) {}

void ConsoleCapture::add(char c)
{
    // After the first error further characters are dropped, and finish() reports that error.
    if (error_) return;
    try {
        file_->write(&c, 1);
    } catch (const IoError& e) {
        error_ = e.what();
    }
}

void ConsoleCapture::finish()
{
    if (error_) {
        file_->discard();
        throw IoError(*error_);
    }
    file_->commit();
}

AudioFrames::AudioFrames(const AudioOut& out, Frame frame, Silence silence, Picos origin)
    : out_(out), frame_fn_(std::move(frame)), silence_fn_(std::move(silence)), origin_(origin)
{
}

void AudioFrames::add(const AudioOut::Sample& s)
{
    // The period is taken from the first sample that finds it set and then kept; samples before
    // that are dropped.
    if (!period_) {
        period_ = out_.frame_period();
        if (period_ == 0) return;
        // Rounded to the nearest hertz: a period of 22675737 ps gives 44100, where plain division
        // would give 44099.
        rate_ = uint32_t((kPicosPerSecond + period_ / 2) / period_);
    }
    if (have_current_ && s.frame_start == current_start_) {
        frame_[s.channel & 1] = s.played;
        return;
    }
    uint64_t index;
    if (have_current_ && s.frame_start == current_start_ + period_) {
        // The frame after the last one (a stream's every frame): no division.
        index = current_ + 1;
    } else {
        // Starts are rounded to the nearest frame counted from the origin. With period 100 and
        // origin 1000, a start of 1260 is frame 3 and 1240 is frame 2. Samples more than half a
        // period before the origin are dropped, which also keeps the subtraction from going below
        // zero.
        if (s.frame_start + period_ / 2 < origin_) return;
        index = (s.frame_start + period_ / 2 - origin_) / period_;
    }
    if (!have_current_ || index > current_) {
        // A frame is handed on when a later one begins, since its other channel may still be to
        // come. Frames skipped in between become silence: from frame 4 to frame 7 the gap is 2,
        // and a first frame at index 3 is preceded by 3 silent ones.
        if (have_current_) frame_fn_(frame_[0], frame_[1]);
        uint64_t gap = index - (have_current_ ? current_ + 1 : 0);
        if (gap) silence_fn_(gap);
        current_ = index;
        have_current_ = true;
        frame_[0] = frame_[1] = 0;
    }
    if (index == current_) current_start_ = s.frame_start;
    frame_[s.channel & 1] = s.played;
}

void AudioFrames::flush()
{
    // The last frame has no successor to push it out, so it is handed on here; a second call does
    // nothing.
    if (have_current_) frame_fn_(frame_[0], frame_[1]);
    have_current_ = false;
}

WavCapture::WavCapture(CaptureFolder& folder, const AudioOut& out, Picos origin, uint64_t max_data_bytes)
    : folder_(folder), out_(out),
      timeline_(out, [this](int16_t l, int16_t r) { put_frame(l, r); }, [this](uint64_t n) { put_silence(n); }, origin),
      max_frames_(std::min(max_data_bytes, kMaxDataBytes) / 4)
{
}

void WavCapture::put_frame(int16_t left, int16_t right)
{
    if (full_at_) return;
    // The capture counts as full when a frame arrives that no longer fits, not when the last one
    // that fits is stored.
    if (frames_ >= max_frames_) {
        full_at_ = uint64_t(frames_) * timeline_.period();
        return;
    }
    // Compared for equality, so the buffer's size has to be a multiple of the 4 bytes of a frame.
    if (frame_bytes_used_ == frame_bytes_.size()) write_frames();
    uint8_t* b = frame_bytes_.data() + frame_bytes_used_;
    b[0] = uint8_t(left);
    b[1] = uint8_t(uint16_t(left) >> 8);
    b[2] = uint8_t(right);
    b[3] = uint8_t(uint16_t(right) >> 8);
    frame_bytes_used_ += 4;
    frames_++;
}

void WavCapture::write_frames()
{
    size_t n = frame_bytes_used_;
    frame_bytes_used_ = 0;
    if (n) file_->write(frame_bytes_.data(), n);
}

void WavCapture::put_silence(uint64_t frames)
{
    static const uint8_t kZeros[4096] = {};
    // Buffered frames go out first, or the silence would land ahead of them in the file. It is
    // then written in blocks of up to 1024 frames: 2500 take 1024, 1024 and 452.
    write_frames();
    while (frames > 0 && !full_at_) {
        uint64_t room = max_frames_ - frames_;
        if (room == 0) {
            full_at_ = frames_ * timeline_.period();
            return;
        }
        uint64_t n = std::min<uint64_t>({frames, sizeof kZeros / 4, room});
        file_->write(kZeros, size_t(n) * 4);
        frames_ += n;
        frames -= n;
    }
}

void WavCapture::add(std::span<const AudioOut::Sample> played)
{
    if (error_ || full_at_ || played.empty()) return;
    try {
        if (!file_) {
            // The file is created once a frame period is known, so a run that never sets up audio
            // leaves no audio.wav.
            if (out_.frame_period() == 0) return;
            file_ = folder_.create("audio.wav");
            // Holds the place of the header, whose sizes are not known until finish() writes over
            // it.
            static const uint8_t kHeader[44] = {};
            file_->write(kHeader, sizeof kHeader);
        }
        for (const AudioOut::Sample& s : played) {
            timeline_.add(s);
            if (full_at_) break;
        }
    } catch (const IoError& e) {
        error_ = e.what();
    }
}

bool WavCapture::finish()
{
    if (error_) {
        if (file_) file_->discard();
        throw IoError(*error_);
    }
    if (!file_) return false;
    // The order matters: flush() may still add a frame, write_frames() empties the buffer, and
    // only then is frames_ the final count for the header.
    timeline_.flush();
    write_frames();
    auto le32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
    };
    // 16-bit PCM with two channels and 4 bytes a frame; the zeros at 4, 24, 28 and 40 are filled
    // in below.
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                     1,   0,   2,   0,   0, 0, 0, 0, 0,   0,   0,   0,   4,   0,   16,  0,   'd', 'a', 't', 'a'};
    uint32_t data = uint32_t(frames_ * 4);
    // The RIFF size leaves out its own first 8 bytes, so 44 header bytes count as 36: 1000 frames
    // give 4000 bytes of data and 4036 here.
    le32(h + 4, 36 + data);
    le32(h + 24, rate());
    le32(h + 28, rate() * 4);
    le32(h + 40, data);
    file_->write_at(0, h, sizeof h);
    file_->commit();
    return true;
}

}  // namespace kavio
