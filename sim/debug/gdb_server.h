// The connection to a debugger: a TCP listener (loopback unless told
// otherwise), one debugger at a time, the protocol's acknowledgements, and
// the running of the board while the debugger lets it run, in slices of
// virtual time between which the debugger's interrupt is looked for.
//
// It never blocks a front end that has its own loop (a window, a headless
// run with a key script): serve_for() answers the debugger for a bounded
// wall time, run_until() runs the board as far as the debugger allows, and
// finish() tells the debugger the run ended for the front end's reasons.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "rsp.h"

namespace kavio {

class GdbStub;

class GdbServer {
public:
    // Listens on addr:port; port 0 takes one the system picks (see port()).
    // Throws std::runtime_error with a one-line message when it cannot.
    GdbServer(Board& board, const std::string& addr, uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }

    enum class End {
        Detached,       // the debugger detached: the board may run on
        Killed,         // the debugger killed the program
        Exited,         // the program ended (main returned) under the debugger
        Disconnected,   // the connection closed without a word
        Quit,           // the debugger asked the simulator to quit (monitor quit)
        Finished,       // the front end ended the run (finish())
    };
    enum class Mode {
        Waiting,   // no debugger yet: the board waits for one
        Halted,    // the debugger has the board stopped
        Running,   // the debugger lets the board run
        Over,      // the session ended (see end())
    };

    // Waits for a debugger and serves it until the session ends, running the
    // board while it may. The debugger's breakpoints are gone afterwards.
    End serve();

    // ---- for front ends with their own loop ----
    Mode mode() const { return mode_; }
    // The front end changed the board outside the run (see GdbStub::board_changed).
    void board_changed();
    std::optional<End> end() const { return end_; }
    // Accepts a waiting debugger and answers what it sent, waiting for input
    // up to `wait_ms` of wall time (0: only what has arrived, -1: until the
    // board may run or the session ends). Returns early once the board may run.
    void serve_for(int wait_ms);
    // While Running: runs the board towards `until` in slices, answering the
    // debugger's interrupt, and tells the debugger when the board stops.
    void run_until(Picos until);
    // The run ends for the front end's reasons (its time, a console text, the
    // window closed): a debugger waiting for the board is told the program
    // exited with `code`, with `why` on its console; the connection closes.
    void finish(int code, const std::string& why);
    // After a debugger detached or went away: takes a new one that has
    // connected meanwhile (the board stops for it). True when one came.
    bool attach_again();

    // Called after every slice of a run, e.g. to show the console.
    void on_slice(std::function<void()> fn) { on_slice_ = std::move(fn); }
    // Virtual time run between two looks for the debugger's interrupt.
    void set_slice(Picos slice) { slice_ = slice; }
    // Where `monitor screenshot NAME` writes (default: the current folder).
    void set_screenshot_dir(const std::string& dir) { screenshot_dir_ = dir; }
    // Reverse execution for every debugger that attaches: a history of
    // `length` of virtual time from its attaching on (0: none).
    void set_history(Picos length) { history_ = length; }
    // Where `monitor savestate/loadstate NAME` write and read (none: off).
    void set_state_dir(const std::string& dir) { state_dir_ = dir; }
    // Why a state may not be loaded now, or "" (see Monitor::set_load_guard).
    void set_load_guard(std::function<std::string()> fn) { load_guard_ = std::move(fn); }

private:
    bool accept_client(int wait_ms);
    void refuse_extra_client();
    void handle_events();
    bool receive(int wait_ms);
    bool interrupt_arrived();
    void send_packet(const std::string& payload);
    void close_session(End how);

    Board& board_;
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    Picos slice_ = ms(1);
    std::function<void()> on_slice_;
    std::string screenshot_dir_ = ".";
    Picos history_ = 0;
    std::string state_dir_;
    std::function<std::string()> load_guard_;

    Mode mode_ = Mode::Waiting;
    std::optional<End> end_;
    std::unique_ptr<GdbStub> stub_;
    rsp::Decoder dec_;
    bool acks_ = true;
    std::string last_;   // the last packet sent, for a retransmission
};

}  // namespace kavio
