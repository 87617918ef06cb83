// Console input of the command-line front end: a file given before the run,
// standard input that is a pipe or a file (read as it comes, between slices
// of the run), and a terminal on standard input in raw mode, whose keys go
// to the board as they are typed, with an escape key for the simulator.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include <termios.h>

#include "board/board.h"

namespace kavio {

// Console input waiting to be sent is kept below this; a pipe is read no
// further until the board has taken some (the writer then waits).
constexpr size_t kConsoleBacklog = 64 * 1024;
// A console input file is refused above this size.
constexpr size_t kMaxConsoleFile = 1 << 20;

// Reads a file of console input: a regular file of at most kMaxConsoleFile
// bytes. Throws InputError (files.h) naming the file and the problem.
std::string read_console_file(const std::string& path);

// What standard input is, looked at before anything else opens a file.
enum class StdinKind { None, Terminal, Stream };
StdinKind stdin_kind();

// A pipe or file on a descriptor, read without blocking.
class StreamInput {
public:
    explicit StreamInput(int fd) : fd_(fd) {}
    // What has arrived since the last call, at most `room` bytes.
    std::string take(size_t room);
    bool ended() const { return ended_; }

private:
    int fd_;
    bool ended_ = false;
};

// Hands the pipe's bytes to the board as prepared input, keeping the
// backlog bounded.
void feed_stream(StreamInput& in, Board& board);

// The terminal console's escape: Ctrl-A x quits, Ctrl-A Ctrl-A sends one
// Ctrl-A, Ctrl-A h shows the keys; after Ctrl-A any other key is dropped
// and the keys are shown. Everything else goes to the board unchanged.
class ConsoleEscape {
public:
    static constexpr char kEscape = 0x01;   // Ctrl-A
    struct Result {
        std::string send;
        bool quit = false;
        bool help = false;
    };
    Result feed(const char* data, size_t n);
    static const char* help_text();

private:
    bool escaped_ = false;
};

// Standard input in raw mode (no line editing, echo or signal keys) for
// as long as this lives. The terminal's settings come back however the
// program ends: on destruction, at exit, and on a fatal signal.
class RawTerminal {
public:
    // Throws std::runtime_error when the terminal cannot be set.
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
};

struct TerminalRunOptions {
    Picos end = kNever;      // stop at this virtual time
    // Set (to the signal number) when the run is to end early; looked at
    // between slices.
    const volatile std::sig_atomic_t* interrupt = nullptr;
};

// Runs the board paced to the wall clock with the console on this
// terminal (standard input raw; the console reaches standard output through
// the board's console listener, which the caller sets) until Ctrl-A x, the
// end time, an interrupt or a stop of the board. The exit status: 0 after
// quitting or reaching the end (or main returning), 1 when the board
// stopped on a fault or fatal error, 2 when the terminal cannot be used,
// 128 + the signal when interrupted.
int run_terminal_console(Board& board, const TerminalRunOptions& opt);

}  // namespace kavio
