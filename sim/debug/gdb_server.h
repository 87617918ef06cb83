// The connection to a debugger: a TCP listener (loopback unless told
// otherwise), one debugger at a time, the protocol's acknowledgements, and
// the run loop that runs the board in slices of virtual time and looks for
// the debugger's interrupt between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board/board.h"

namespace kavio {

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
    };
    // Waits for a debugger and serves it until the session ends. The
    // debugger's breakpoints are gone afterwards.
    End serve();

    // Called after every slice of a run, e.g. to show the console.
    void on_slice(std::function<void()> fn) { on_slice_ = std::move(fn); }
    // Virtual time run between two looks for the debugger's interrupt.
    void set_slice(Picos slice) { slice_ = slice; }

private:
    End session(int fd);

    Board& board_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    Picos slice_ = ms(1);
    std::function<void()> on_slice_;
};

}  // namespace kavio
