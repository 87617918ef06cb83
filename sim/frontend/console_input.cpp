/*
 * Carries input from a file, a pipe or a terminal to the board's console. For a stream,
 * feed_stream tops up the board's backlog with whatever has arrived. For a terminal,
 * run_terminal_console loops: it waits briefly for keys, filters them through ConsoleEscape, types
 * the rest into the board and runs it for the wall time that has passed. RawTerminal and the
 * signal handler share g_saved and g_previous, so one raw terminal can exist at a time.
 */
#include "console_input.h"

#include "files.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace kavio {

std::string read_console_file(const std::string& path)
{
    std::vector<uint8_t> bytes = read_input_file(path, kMaxConsoleFile, "console input");
    return std::string(bytes.begin(), bytes.end());
}

StdinKind stdin_kind()
{
    struct stat st {};
    // fstat fails when descriptor 0 is closed, which is told apart here from a stream that is
    // merely empty.
    if (::fstat(0, &st) != 0) return StdinKind::None;
    return ::isatty(0) ? StdinKind::Terminal : StdinKind::Stream;
}

std::string StreamInput::take(size_t room)
{
    std::string got;
    while (!ended_ && got.size() < room) {
        pollfd p{fd_, POLLIN, 0};
        // The zero timeout makes this a pure test for data. It is repeated before each read, since
        // a read on an empty blocking pipe would stall the caller.
        int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, std::min(sizeof buf, room - got.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and lasting read errors both end the stream for good; bytes gathered earlier
        // in this call are still returned.
        if (n <= 0) {
            ended_ = true;
            break;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

void feed_stream(StreamInput& in, Board& board)
{
    size_t pending = board.console_terminal().pending();
    // The backlog test also protects the unsigned subtraction below, which would wrap to a huge
    // room if more than the limit were pending. With 60000 bytes pending, the room is 65536 -
    // 60000 = 5536.
    if (in.ended() || pending >= kConsoleBacklog) return;
    std::string bytes = in.take(kConsoleBacklog - pending);
    if (!bytes.empty()) board.type_when_listening(bytes);
}

ConsoleEscape::Result ConsoleEscape::feed(const char* data, size_t n)
{
    Result r;
    // The escape state outlives the call, so Ctrl-A at the end of one read and x at the start of
    // the next still quit. Bytes after the quitting key are discarded: "ab", Ctrl-A, "xcd" gives
    // send "ab" and quit.
    for (size_t i = 0; i < n && !r.quit; i++) {
        char c = data[i];
        if (!escaped_) {
            if (c == kEscape)
                escaped_ = true;
            else
                r.send += c;
            continue;
        }
        escaped_ = false;
        if (c == kEscape)
            r.send += c;
        else if (c == 'x' || c == 'X')
            r.quit = true;
        else
            r.help = true;
    }
    return r;
}

const char* ConsoleEscape::help_text()
{
    return "kavio-sim: Ctrl-A x quits, Ctrl-A Ctrl-A types Ctrl-A, Ctrl-A h shows these keys";
}

namespace {

// A signal handler reaches only globals: the one terminal in raw mode and
// the handlers it displaced.
struct Saved {
    int fd = -1;
    termios mode{};
    volatile sig_atomic_t active = 0;
};
Saved g_saved;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Entry i holds what was installed for kSignals[i]; the loops below rely on the two arrays running
// in step.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void restore_terminal()
{
    // The destructor, the exit hook and a signal can each get here; the flag lets only the first
    // of them write the settings back.
    if (!g_saved.active) return;
    ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.mode);
    g_saved.active = 0;
}

void restore_everything()
{
    // The terminal comes first: were the old handlers back already, a signal arriving in between
    // could end the program with the terminal still raw.
    restore_terminal();
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

// Puts the terminal back, then lets the signal do what it did before: the
// handler that was there, or the default action.
void on_signal(int sig)
{
    restore_terminal();
    // The signal is blocked while its own handler runs, so the one raised below stays pending
    // until this function returns and then meets the restored action.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    ::raise(sig);
}

}  // namespace

RawTerminal::RawTerminal(int fd)
{
    // A second instance would save the raw settings as the ones to restore.
    if (g_saved.active) throw std::logic_error("the terminal is in raw mode already");
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
        throw std::runtime_error(std::string("cannot use the terminal for the console: ") + std::strerror(errno));
    g_saved.fd = fd;
    g_saved.mode = mode;
    static bool at_exit = false;
    if (!at_exit) {
        // Covers std::exit, which does not destroy automatic objects. The static flag keeps the
        // hook registered once however many instances come and go.
        std::atexit(restore_terminal);
        at_exit = true;
    }
    // The handlers go in before the mode changes, so there is no moment when a listed signal finds
    // the terminal raw and nobody to restore it.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kSignals[i], &sa, &g_previous[i]);
    }
    // Keys go to the board as they are typed, Enter as the CR a terminal
    // sends, Ctrl-C and Ctrl-Z as bytes; output is left as it was.
    termios raw = mode;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set before the change, not after: a signal just after tcsetattr must find it set, and
    // restoring settings that were not yet changed does no harm.
    g_saved.active = 1;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        // The restoring calls may overwrite errno, so it is kept for the message.
        int e = errno;
        restore_everything();
        throw std::runtime_error(std::string("cannot put the terminal in raw mode: ") + std::strerror(e));
    }
}

RawTerminal::~RawTerminal() { restore_everything(); }

int run_terminal_console(Board& board, const TerminalRunOptions& opt)
{
    std::optional<RawTerminal> raw;
    try {
        raw.emplace(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        return kExitBadInput;
    }
    std::fprintf(stderr, "kavio-sim: the board's console is on this terminal (Ctrl-A x quits, Ctrl-A h help)\n");
    using Clock = std::chrono::steady_clock;
    // Virtual time follows the wall clock; a lag of more than this is
    // dropped instead of caught up.
    constexpr auto kMaxStep = std::chrono::milliseconds(50);
    ConsoleEscape escape;
    auto interrupted = [&] { return opt.interrupt && *opt.interrupt; };
    auto last = Clock::now();
    RunResult r{StopReason::TimeReached, ""};
    while (board.now() < opt.end && !interrupted()) {
        pollfd p{0, POLLIN, 0};
        // The 10 ms wait also paces the loop: with no key pressed, the board advances in slices of
        // about that length.
        int ready = ::poll(&p, 1, 10);
        if (ready > 0 && (p.revents & POLLIN)) {
            char buf[256];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;   // the terminal went away
            if (n > 0) {
                ConsoleEscape::Result e = escape.feed(buf, size_t(n));
                // Keys ahead of the quitting key in the same read are still typed, but the loop
                // ends before another slice runs.
                if (!e.send.empty()) board.type(e.send);
                if (e.help) std::fprintf(stderr, "\n%s\n", ConsoleEscape::help_text());
                if (e.quit) break;
            }
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            break;
        }
        auto wall = Clock::now();
        // After a pause of 200 ms the board advances 50 ms; the other 150 ms are dropped because
        // `last` moves to the present anyway.
        auto step = std::min<Clock::duration>(wall - last, kMaxStep);
        last = wall;
        Picos d = Picos(std::chrono::duration_cast<std::chrono::microseconds>(step).count()) * us(1);
        r = board.run_until(std::min(opt.end, board.now() + d));
        std::fflush(stdout);
        if (r.reason != StopReason::TimeReached) break;
    }
    // What main printed last is still in the UART's FIFO: it is shown, and
    // the board stops once it is sent.
    if (r.reason == StopReason::MainReturned) board.drain_console();
    // Gives back the terminal and the earlier signal handlers before the closing messages,
    // whichever way the loop ended.
    raw.reset();
    std::fflush(stdout);
    if (interrupted()) {
        std::fprintf(stderr, "\nkavio-sim: interrupted by %s at %.6f s\n",
                     *opt.interrupt == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM", to_seconds(board.now()));
        return kExitInterrupted + *opt.interrupt;
    }
    // Quitting, a hangup and the end time all leave the reason at TimeReached and so pass on to
    // the last message.
    if (r.reason != StopReason::TimeReached) {
        std::fprintf(stderr, "\nkavio-sim: stopped at %.6f s: %s\n", to_seconds(board.now()),
                     r.message.empty() ? stop_reason_name(r.reason) : r.message.c_str());
        return r.reason == StopReason::MainReturned ? kExitDone : kExitFailed;
    }
    std::fprintf(stderr, "\nkavio-sim: console closed at %.3f s of virtual time\n", to_seconds(board.now()));
    return kExitDone;
}

}  // namespace kavio
