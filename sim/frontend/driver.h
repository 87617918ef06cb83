// Runs the board for a front end (a headless run, the window): directly, or,
// with a debugger attached, only as far as the debugger lets it run. The
// debugger is served between slices, so the front end's loop never stops
// for it: a window stays live while the debugger has the board stopped.
#pragma once

#include <optional>
#include <string>

#include "board/board.h"
#include "debug/gdb_server.h"

namespace kavio {

class Driver {
public:
    explicit Driver(Board& board, GdbServer* debugger = nullptr) : board_(board), debugger_(debugger) {}

    enum class Outcome {
        Reached,   // the board ran to the time asked for
        Held,      // a debugger has the board stopped (or is awaited): nothing more ran
        Stopped,   // the board stopped (a fault, a fatal error, main returned): `result`
        Ended,     // the debugger ended the run (kill, monitor quit, main returned under it)
    };
    struct Step {
        Outcome outcome;
        RunResult result;
    };
    // Runs towards `until`; a debugger holding the board is served for up
    // to `wait_ms` of wall time first, and the call returns Held if it
    // still holds it.
    Step run_until(Picos until, int wait_ms);
    // Answers the debugger for up to `wait_ms` without running the board.
    void serve(int wait_ms);
    // Whether a debugger has the board stopped (or one is awaited).
    bool held() const;
    // The front end loaded a state into the board: a debugger's record of
    // the run starts again from here.
    void board_changed()
    {
        if (debugger_) debugger_->board_changed();
    }
    // The run ended for the front end's reasons; a debugger still attached
    // is told the program exited with `code`.
    void finish(int code, const std::string& why);

private:
    bool debugging() const { return debugger_ && debugger_->mode() != GdbServer::Mode::Over; }

    Board& board_;
    GdbServer* debugger_;
};

}  // namespace kavio
