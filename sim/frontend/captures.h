// The captures of a headless run (--out DIR): the folder, which holds only
// this program's files; the console streamed into console.txt; the audio the
// codec played streamed into audio.wav on the board's time line. Every file is
// written new (a temporary name, then a rename) and every write is checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/audio.h"
#include "files.h"

namespace kavio {

class CaptureFolder {
public:
    // The list of the captures in the folder, kept beside them.
    static constexpr const char* kIndexName = ".kavio-sim-captures";

    // Creates `dir`, or takes over a folder holding only earlier captures of
    // this program and removes those. Throws InputError naming the files when
    // the folder holds anything else, IoError when it cannot be created.
    explicit CaptureFolder(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }
    // A new capture file `name` (listed in the folder's index first).
    std::unique_ptr<NewFile> create(const std::string& name);

private:
    std::filesystem::path dir_;
    std::set<std::string> listed_;
};

// The console's bytes into console.txt as they crossed the wire (line ends
// CR LF included). Write errors are kept, not thrown (the bytes arrive inside the CPU's
// run): error() tells, finish() throws.
class ConsoleCapture {
public:
    explicit ConsoleCapture(CaptureFolder& folder);
    void add(char c);
    // Puts console.txt in place; throws IoError.
    void finish();
    const std::optional<std::string>& error() const { return error_; }

private:
    std::unique_ptr<NewFile> file_;
    std::optional<std::string> error_;
};

// The played samples as whole stereo frames on the board's time line: frame
// N is the frame that began at N frame periods of virtual time after
// `origin` (the period of the first sample the codec played); frames in which
// the codec played nothing are silent, and those that began before `origin`
// are left out. A frame is told once the next one begins, or by flush().
class AudioFrames {
public:
    using Frame = std::function<void(int16_t left, int16_t right)>;
    using Silence = std::function<void(uint64_t frames)>;
    AudioFrames(const AudioOut& out, Frame frame, Silence silence, Picos origin = 0);
    void add(const AudioOut::Sample& s);
    void flush();
    bool started() const { return period_ != 0; }
    Picos period() const { return period_; }
    uint32_t rate() const { return rate_; }

private:
    const AudioOut& out_;
    Frame frame_fn_;
    Silence silence_fn_;
    Picos origin_;
    Picos period_ = 0;
    uint32_t rate_ = 0;
    uint64_t current_ = 0;     // index of the frame being filled
    bool have_current_ = false;
    Picos current_start_ = 0;  // the frame start of its last sample: the rest of that frame and the next need no division
    int16_t frame_[2] = {0, 0};
};

// The played samples into audio.wav (16-bit stereo), created at the first
// sample. Frame N of the file is the frame that began N frame periods of
// virtual time after `origin` (the run's start; the period of the first
// sample the codec played); frames in which the codec played nothing are
// silent, so second N of the file is second N of the run. The file ends with the last frame played, or at the
// largest size the WAV format can state.
class WavCapture {
public:
    // The most sample bytes a WAV file can state (its sizes are 32-bit).
    static constexpr uint64_t kMaxDataBytes = 0xffffffffull - 36;

    // `max_data_bytes` below the format's own only for tests.
    WavCapture(CaptureFolder& folder, const AudioOut& out, Picos origin = 0, uint64_t max_data_bytes = kMaxDataBytes);
    void add(const AudioOut::Sample& s) { add(std::span<const AudioOut::Sample>(&s, 1)); }
    void add(std::span<const AudioOut::Sample> played);
    // Completes the header and puts audio.wav in place; returns false when
    // nothing was played (no file). Throws IoError.
    bool finish();
    const std::optional<std::string>& error() const { return error_; }
    // The virtual time at which the file reached the format's largest size.
    std::optional<Picos> full_at() const { return full_at_; }
    uint32_t rate() const { return timeline_.rate(); }

private:
    void put_frame(int16_t left, int16_t right);
    void put_silence(uint64_t frames);
    void write_frames();

    CaptureFolder& folder_;
    const AudioOut& out_;
    AudioFrames timeline_;
    std::unique_ptr<NewFile> file_;
    uint64_t max_frames_;
    uint64_t frames_ = 0;      // written
    // Frames not yet handed to the file, which takes them in larger writes.
    std::array<uint8_t, 4096> frame_bytes_{};
    size_t frame_bytes_used_ = 0;
    std::optional<Picos> full_at_;
    std::optional<std::string> error_;
};

}  // namespace kavio
