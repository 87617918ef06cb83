// The debugger's side of the board over the GDB remote protocol, without
// the connection: one packet in, one reply out, so it can be driven by tests
// and fuzzers. It offers r0-r15 and CPSR (described by a target description),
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
    };
    struct Reply {
        std::string text;
        Action action = Action::None;
        bool send = true;   // 'k' expects no reply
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

private:
    Reply resume(std::string_view rest, bool step);
    Reply vcont(std::string_view args);
    std::string read_registers();
    Reply write_registers(std::string_view hex);
    Reply read_register(std::string_view args);
    Reply write_register(std::string_view args);
    Reply read_memory(std::string_view args);
    Reply write_memory(std::string_view args, bool binary);
    Reply breakpoint(std::string_view args, bool insert);
    Reply xfer(std::string_view args);
    std::vector<std::string> stop_packets(const RunResult& r);
    std::string stop_reply(int signal) const;
    bool read_bytes(uint32_t addr, uint32_t len, std::vector<uint8_t>& out);
    bool write_bytes(uint32_t addr, const std::vector<uint8_t>& data);
    template <class F>
    bool device_units(uint32_t addr, uint32_t len, F&& access);
    bool is_device_range(uint32_t addr, uint32_t len) const;

    Board& board_;
    std::set<uint32_t> breakpoints_;
    bool stepping_ = false;
    int last_signal_ = 5;
    bool exited_ = false;
};

}  // namespace kavio
