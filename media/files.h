// Files for the host tools: inputs read only as regular files under a size
// cap, outputs written as new files (a temporary name beside the target, then
// a rename) with every write checked, and the exit statuses both programs
// share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavio {

// The exit statuses of kavio-sim and kavio-media.
enum ExitStatus : int {
    kExitDone = 0,
    kExitFailed = 1,         // the board stopped on a fault or a fatal error; a conversion failed
    kExitBadInput = 2,       // bad input or usage
    kExitNotSeen = 3,        // the --stop-on text never appeared
    kExitIoError = 4,        // a file could not be written
    kExitInterrupted = 128,  // plus the signal: 130 for Ctrl-C (SIGINT), 143 for SIGTERM
};

// An input that cannot be used as it is (missing, not a regular file, too
// large): bad input.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An output that could not be written: an I/O error.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "64 MiB", "3.2 GB": a size for messages.
std::string size_text(uint64_t bytes);

// Text of an input file as a message quotes it: valid UTF-8 as it is, every
// other byte, every control character and the bytes of characters that show
// nothing or reorder the text (zero widths, bidirectional controls, a
// byte-order mark) as \xNN, so that a damaged file neither garbles, hides
// what is quoted nor drives the terminal the message goes to.
std::string shown(std::string_view text);

// Throws InputError unless `file` is a regular file (after symlinks) of at
// most `cap` bytes; `kind` names what it is for the message ("a picture").
void check_input_file(const std::filesystem::path& file, uint64_t cap, std::string_view kind);

// Reads a whole input file under the same checks; never reads more than
// `cap` bytes even when the file grows meanwhile.
std::vector<uint8_t> read_input_file(const std::filesystem::path& file, uint64_t cap, std::string_view kind);

// A file being written: it exists under a temporary name beside `target`
// (created new, so never a link nor somebody else's file) until commit()
// renames it over `target`, which replaces a link there rather than writing
// through it; a folder, device, pipe or socket at `target` is refused at once
// (IoError), never replaced. Every write is checked and throws IoError naming `target`;
// a file not committed is removed, also when the program is interrupted
// (see remove_temporaries_on_signal).
class NewFile {
public:
    explicit NewFile(std::filesystem::path target);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(const void* data, size_t len);
    void write(std::string_view s) { write(s.data(), s.size()); }
    // Overwrites bytes already written (a header completed at the end).
    void write_at(uint64_t offset, const void* data, size_t len);
    uint64_t size() const { return size_; }
    // Puts the file in place; throws IoError when that fails (the file is removed).
    void commit();
    // Drops the file.
    void discard();
    const std::filesystem::path& target() const { return target_; }

private:
    void flush();
    void write_all(const char* p, size_t len);
    [[noreturn]] void fail(const std::string& what, int err);

    std::filesystem::path target_, temp_;
    int fd_ = -1;
    int slot_ = -1;
    uint64_t size_ = 0;
    std::vector<char> buf_;
};

// Why an output that replaces only its own kind of file may not replace what
// is at `file`: nothing there may be, and a regular file that begins with
// `head` (an empty one too, when `empty_too`); anything else is told ("it is
// not a regular file", "it is not " + `kind`). nullopt when it may be.
std::optional<std::string> not_replaceable(const std::filesystem::path& file, std::string_view head,
                                           std::string_view kind, bool empty_too = false);

// Writes `bytes` as a new file replacing `file` (see NewFile).
void write_file_replacing(const std::filesystem::path& file, std::span<const uint8_t> bytes);

// Temporary files and folders still being written are removed when SIGINT or
// SIGTERM ends the program (which then exits with 128 + the signal). A
// program that handles the signals itself does not call this.
void remove_temporaries_on_signal();
// Registers a path to remove on such a signal (a temporary folder) and
// returns its slot, or -1 when the table is full; forget_temporary(slot) ends it.
int remember_temporary(const std::filesystem::path& p);
void forget_temporary(int slot);
// Removes every registered temporary (async-signal-safe).
void remove_temporaries_now();

}  // namespace kavio

namespace kavio::media {
using kavio::read_input_file;
using kavio::write_file_replacing;
}  // namespace kavio::media
