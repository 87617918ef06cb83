/*
 * Reads input files whole under a size cap, and writes output files through a hidden temporary
 * that a rename puts in place. NewFile gathers bytes in a buffer; commit() flushes, closes and
 * renames, while discard(), which the destructor also calls, removes a temporary that was not
 * committed. The table g_temps ties this to signals: the constructor registers its path there,
 * commit() and discard() release the slot, and the handler deletes what is still registered. The
 * remaining functions check paths and make sizes and foreign text fit for messages.
 */
#include "files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavio {

namespace fs = std::filesystem;

namespace {

// Paths to remove when a signal ends the program: fixed storage, so that the
// handler needs no allocation.
constexpr int kSlots = 32;
// `used` is set after `path` has been filled and is tested before `path` is read, so a handler
// that interrupts a registration finds no entry or a complete one.
struct TempSlot {
    std::atomic<bool> used{false};
    char path[4096];
};
TempSlot g_temps[kSlots];

// _exit skips destructors, atexit handlers and stdio flushing, which must not run inside a signal
// handler; the temporaries therefore have to be removed by hand first.
void on_signal(int sig)
{
    remove_temporaries_now();
    _exit(kExitInterrupted + sig);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

int remember_temporary(const fs::path& p)
{
    const std::string& s = p.native();
    if (s.size() >= sizeof g_temps[0].path) return -1;
    for (int i = 0; i < kSlots; i++) {
        if (g_temps[i].used.load()) continue;
        std::memcpy(g_temps[i].path, s.c_str(), s.size() + 1);
        g_temps[i].used.store(true);
        return i;
    }
    return -1;
}

// Takes the -1 of a failed registration as well, so callers need not test for it. The path stays
// in the slot and nothing on disk is touched.
void forget_temporary(int slot)
{
    if (slot >= 0 && slot < kSlots) g_temps[slot].used.store(false);
}

void remove_temporaries_now()
{
    // Newest first: the files in a temporary folder before the folder.
    for (int i = kSlots - 1; i >= 0; i--) {
        if (!g_temps[i].used.load()) continue;
        // unlink fails on a folder, which sends it to rmdir; rmdir takes a folder only when it is
        // empty, hence the order of the loop.
        if (::unlink(g_temps[i].path) != 0) ::rmdir(g_temps[i].path);
        g_temps[i].used.store(false);
    }
}

void remove_temporaries_on_signal()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Picks the largest binary unit that divides the size exactly, then decimal megabytes, then plain
// bytes: 65536 gives "64 KiB", 1500000 gives "1.5 MB" and 38518, under a million and no multiple
// of 1024, gives "38518 bytes".
std::string size_text(uint64_t bytes)
{
    char buf[32];
    if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0)
        std::snprintf(buf, sizeof buf, "%llu GiB", (unsigned long long)(bytes >> 30));
    else if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0)
        std::snprintf(buf, sizeof buf, "%llu MiB", (unsigned long long)(bytes >> 20));
    else if (bytes >= (uint64_t(1) << 10) && bytes % (uint64_t(1) << 10) == 0)
        std::snprintf(buf, sizeof buf, "%llu KiB", (unsigned long long)(bytes >> 10));
    else if (bytes >= 1'000'000)
        std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", (unsigned long long)bytes);
    return buf;
}

std::optional<std::string> not_replaceable(const fs::path& file, std::string_view head, std::string_view kind,
                                           bool empty_too)
{
    std::error_code ec;
    // The link itself is looked at, so a symlink counts as not regular even when it leads to a
    // regular file.
    const auto st = fs::symlink_status(file, ec);
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return "it cannot be looked at (" + ec.message() + ")";
    if (st.type() != fs::file_type::regular) return "it is not a regular file";
    if (empty_too && fs::file_size(file, ec) == 0 && !ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string start(head.size(), '\0');
    in.read(start.data(), std::streamsize(start.size()));
    if (in.gcount() != std::streamsize(start.size()) || start != head) return "it is not " + std::string(kind);
    return std::nullopt;
}

std::string shown(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    // A refused sequence advances by a single byte, so the bytes after it are judged anew: the
    // continuation bytes of U+200B (e2 80 8b) are no valid start either, and it comes out as
    // \xe2\x80\x8b.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            hex(c);
            i++;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            i++;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here (no
        // overlong forms, no surrogates, nothing past U+10FFFF), or 0.
        size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (len && i + len <= text.size()) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            bool ok = (c1 & 0xc0) == 0x80;
            // These four limits on the second byte shut out overlong forms (e0, f0), surrogates
            // (ed) and values past U+10FFFF (f4).
            if (c == 0xe0) ok = ok && c1 >= 0xa0;
            if (c == 0xed) ok = ok && c1 < 0xa0;
            if (c == 0xf0) ok = ok && c1 >= 0x90;
            if (c == 0xf4) ok = ok && c1 < 0x90;
            for (size_t k = 2; k < len; k++) ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            // C1 control characters (U+0080..U+009F) are controls too, and
            // characters that show nothing or reorder what follows (zero
            // widths, bidirectional controls, a byte-order mark) would hide
            // what the message quotes.
            if (ok && c == 0xc2 && c1 < 0xa0) ok = false;
            if (ok && len == 3) {
                const unsigned cp = (unsigned(c & 0x0f) << 12) | (unsigned(c1 & 0x3f) << 6) |
                                    unsigned(static_cast<unsigned char>(text[i + 2]) & 0x3f);
                if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
                    (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff)
                    ok = false;
            }
            if (ok) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
        }
        hex(c);
        i++;
    }
    return out;
}

namespace {

// Refuses anything but a regular file of at most `cap` bytes, described by `st`.
void check_stat(const fs::path& file, const struct stat& st, uint64_t cap, std::string_view kind)
{
    if (S_ISDIR(st.st_mode)) throw InputError(file.string() + ": is a folder, not a file");
    if (!S_ISREG(st.st_mode))
        throw InputError(file.string() + ": not a regular file (a device, pipe or socket cannot be read as " +
                         std::string(kind) + ")");
    if (uint64_t(st.st_size) > cap)
        throw InputError(file.string() + ": " + size_text(uint64_t(st.st_size)) + " is more than " +
                         std::string(kind) + " may have (" + size_text(cap) + ")");
}

}  // namespace

void check_input_file(const fs::path& file, uint64_t cap, std::string_view kind)
{
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
        // Saved at once, since building the message may change errno.
        int err = errno;
        if (err == ENOENT) throw InputError(file.string() + ": no such file");
        throw InputError(file.string() + ": cannot open: " + errno_text(err));
    }
    check_stat(file, st, cap, kind);
}

std::vector<uint8_t> read_input_file(const fs::path& file, uint64_t cap, std::string_view kind)
{
    // Opened without blocking (a FIFO would wait for a writer), then checked
    // on the open file itself, so that a swap after a check changes nothing.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) throw InputError(file.string() + ": no such file");
        if (err == EISDIR) throw InputError(file.string() + ": is a folder, not a file");
        throw InputError(file.string() + ": cannot open: " + errno_text(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw InputError(file.string() + ": cannot open: " + errno_text(errno));
    check_stat(file, st, cap, kind);
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t done = 0;
    for (;;) {
        // A read into no room returns 0, which would pass for the end of the file, so a full
        // buffer grows first. With a cap of 1048576, a file of 38518 bytes fills its buffer, which
        // grows to 104054; the next read returns 0 and the result is cut back to 38518. Stopping
        // at cap + 1 bytes is enough to show that a growing file is too large.
        if (done == bytes.size()) {
            if (bytes.size() > cap) break;
            bytes.resize(std::min<uint64_t>(cap + 1, bytes.size() + 65536));
        }
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InputError(file.string() + ": read error: " + errno_text(errno));
        if (n == 0) break;
        done += size_t(n);
    }
    if (done > cap)
        throw InputError(file.string() + ": more than " + std::string(kind) + " may have (" + size_text(cap) + ")");
    bytes.resize(done);
    return bytes;
}

constexpr size_t kBufferSize = 1 << 16;

NewFile::NewFile(fs::path target) : target_(std::move(target))
{
    // The rename at the end would put a plain file in the place of a device
    // or a pipe (/dev/null for a run as root); a link is replaced, never
    // followed.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(target_, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st) && !fs::is_symlink(st))
        throw IoError(target_.string() + ": not replaced: " +
                      (fs::is_directory(st) ? "it is a folder" : "it is a device, pipe or socket, not a regular file"));
    // The temporary must be in the target's own folder, as rename cannot cross file systems;
    // "out.bmp" has no folder part and gives "./.out.bmp.tmp-XXXXXX".
    fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    std::string tmpl = (dir / ("." + target_.filename().string() + ".tmp-XXXXXX")).string();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) throw IoError(target_.string() + ": cannot create: " + errno_text(errno));
    temp_ = tmpl;
    slot_ = remember_temporary(temp_);
    ::fchmod(fd_, 0644);
    buf_.reserve(kBufferSize);
}

NewFile::~NewFile() { discard(); }

void NewFile::fail(const std::string& what, int err)
{
    // `err` was taken before this call, since closing and unlinking may change errno.
    discard();
    throw IoError(target_.string() + ": " + what + ": " + errno_text(err));
}

void NewFile::write_all(const char* p, size_t len)
{
    while (len > 0) {
        ssize_t w = ::write(fd_, p, len);
        if (w < 0 && errno == EINTR) continue;
        // A write that makes no progress is a full disk.
        if (w <= 0) fail("write error", w < 0 ? errno : ENOSPC);
        p += w;
        len -= size_t(w);
    }
}

void NewFile::flush()
{
    // buf_ is empty while its old contents are written, so a failed write leaves nothing to be
    // sent twice; the swap back keeps the reserved storage.
    std::vector<char> pending;
    pending.swap(buf_);
    write_all(pending.data(), pending.size());
    pending.clear();
    buf_.swap(pending);
}

void NewFile::write(const void* data, size_t len)
{
    if (fd_ < 0) throw IoError(target_.string() + ": write after the file was closed");
    const char* p = static_cast<const char*>(data);
    size_ += len;
    // Flushing first keeps the order of the bytes: with 60000 buffered, 6000 more would pass
    // 65536, so the 60000 go out and the 6000 are buffered. A piece of 65536 or more finds the
    // buffer empty and is written directly.
    if (buf_.size() + len > kBufferSize) flush();
    if (len >= kBufferSize)
        write_all(p, len);
    else
        buf_.insert(buf_.end(), p, p + len);
}

void NewFile::write_at(uint64_t offset, const void* data, size_t len)
{
    if (fd_ < 0) throw IoError(target_.string() + ": write after the file was closed");
    // The bytes to overwrite may still be in the buffer. pwrite leaves the file position alone, so
    // later writes still append, and size_ stays as it is.
    flush();
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = ::pwrite(fd_, p, len, off_t(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("write error", w < 0 ? errno : ENOSPC);
        p += w;
        offset += uint64_t(w);
        len -= size_t(w);
    }
}

void NewFile::commit()
{
    if (fd_ < 0) throw IoError(target_.string() + ": already closed");
    flush();
    int fd = fd_;
    // Cleared before close, so that discard() cannot close the same number a second time.
    fd_ = -1;
    // close can report a write that failed late, so the rename waits for its result.
    if (::close(fd) != 0) {
        int err = errno;
        fd_ = -1;
        discard();
        throw IoError(target_.string() + ": write error: " + errno_text(err));
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        discard();
        throw IoError(target_.string() + ": cannot write: " + errno_text(err));
    }
    forget_temporary(slot_);
    slot_ = -1;
    temp_.clear();
}

void NewFile::discard()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Unlinked before the slot is released, so a signal in between still finds the path. An empty
    // temp_ marks a committed or already discarded file, for which there is nothing left to
    // remove.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    forget_temporary(slot_);
    slot_ = -1;
    buf_.clear();
}

void write_file_replacing(const fs::path& file, std::span<const uint8_t> bytes)
{
    NewFile f(file);
    f.write(bytes.data(), bytes.size());
    f.commit();
}

}  // namespace kavio
