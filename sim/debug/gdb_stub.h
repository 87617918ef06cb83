// The debugger's side of the board over the GDB remote protocol, without
// the connection: one packet in, one reply out, so it can be driven by tests
// and fuzzers. It offers the whole core (r0-r15, CPSR, the SPSR and the
// banked registers of every mode: target_description.h),
// ROM and SDRAM (device registers read and written through the bus),
// breakpoints that stop before their instruction, single steps, and runs in
// slices between which the server looks for the debugger's interrupt.
// Virtual time stands still while the debugger has the board stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "history.h"
#include "monitor.h"
#include "watchpoints.h"

namespace kavio {

class GdbStub {
public:
    explicit GdbStub(Board& board);
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    enum class Action {
        None,
        Resume,     // run the board: call run_slice() until it returns a stop
        Detach,     // the debugger leaves; the board may run on
        Kill,       // the debugger ends the session and the program
        NoAck,      // send the reply acknowledged, then stop acknowledging
        Quit,       // the simulator is to end (monitor quit)
    };
    struct Reply {
        Reply(std::string t = {}, Action a = Action::None, bool s = true) : text(std::move(t)), action(a), send(s) {}
        std::string text;
        Action action = Action::None;
        bool send = true;                  // 'k' expects no reply
        std::vector<std::string> before;   // packets to send first (monitor output)
    };

    // Answers one packet (its unescaped payload). Malformed packets get an
    // error reply, unsupported ones an empty reply.
    Reply handle(std::string_view packet);

    // After Resume: runs the board for up to `slice` of virtual time (a step
    // executes its one instruction). Returns the packets to send once the
    // board stopped: console output ('O') first, the stop reply last.
    std::optional<std::vector<std::string>> run_slice(Picos slice);
    // The debugger's interrupt arrived while the board was running.
    std::string interrupt();
    // The stop reply ended the program (main returned): the session is over.
    bool exited() const { return exited_; }
    // Removes the debugger's breakpoints; done on detach and disconnect.
    void release();

    // The target description offered through qXfer:features:read.
    static const std::string& target_xml();
    // Text for the debugger's console (an 'O' packet), a line.
    static std::string console_packet(const std::string& text);

    void set_screenshot_dir(const std::string& dir) { monitor_.set_screenshot_dir(dir); }
    // Reverse execution over `length` of virtual time, snapshots kept in
    // `store`: the debugger may then step and continue backwards. It starts
    // from the board as it is now.
    void enable_history(std::unique_ptr<History::Store> store, Picos length);
    // The board was changed from outside the debugger (a state loaded by
    // the window): the recorded run cannot replay that.
    void board_changed() { changed_state(); }
    const History* history() const { return history_.get(); }
    void set_state_dir(const std::string& dir) { monitor_.set_state_dir(dir); }
    void set_load_guard(std::function<std::string()> fn) { monitor_.set_load_guard(std::move(fn)); }
    // Asked while a reverse continue searches the history: true when the
    // debugger's interrupt came, which stops the board where the search got to.
    void set_interrupt_check(std::function<bool()> fn)
    {
        interrupt_check_ = std::move(fn);
        if (history_) history_->set_interrupt_check(interrupt_check_);
    }
    const Watchpoints& watchpoints() const { return watchpoints_; }

private:
    Reply resume(std::string_view rest, bool step);
    Reply backward(std::string_view packet);
    std::vector<std::string> forward_in_past(bool step);
    std::vector<std::string> forward_along(bool step);
    std::string reverse_failed(const std::exception& e);
    std::vector<std::string> hit_packets(const History::Hit& h);
    std::string history_begin_reply();
    History::Noting noting();
    void quiet_breakpoints(bool quiet);
    void changed_state();
    Reply vcont(std::string_view args);
    std::string read_registers();
    Reply write_registers(std::string_view hex);
    Reply read_register(std::string_view args);
    Reply write_register(std::string_view args);
    Reply read_memory(std::string_view args);
    Reply write_memory(std::string_view args, bool binary);
    Reply breakpoint(std::string_view args, bool insert);
    Reply watchpoint(char type, uint32_t addr, std::string_view len, bool insert);
    Reply monitor_command(std::string_view hex);
    Reply xfer(std::string_view args);
    std::vector<std::string> stop_packets(const RunResult& r);
    std::vector<std::string> watch_packets(const Watchpoints::Hit& h);
    std::string stop_reply(int signal) const;
    bool read_bytes(uint32_t addr, uint32_t len, std::vector<uint8_t>& out);
    bool write_bytes(uint32_t addr, const std::vector<uint8_t>& data);
    template <class F>
    bool device_units(uint32_t addr, uint32_t len, F&& access);
    bool is_device_range(uint32_t addr, uint32_t len) const;

    Board& board_;
    std::set<uint32_t> breakpoints_;
    Watchpoints watchpoints_{board_};
    Monitor monitor_{board_};
    bool stepping_ = false;
    std::unique_ptr<History> history_;
    std::function<bool()> interrupt_check_;
    // A stop found at once (going forward along the recorded run), told
    // at the next run_slice().
    std::optional<std::vector<std::string>> ready_stop_;
    int last_signal_ = 5;
    bool exited_ = false;
};

}  // namespace kavio
