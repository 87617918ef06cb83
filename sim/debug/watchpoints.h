// A debugger's hardware watchpoints (GDB's Z2 write, Z3 read, Z4 access) on
// SDRAM, ROM and device registers, of any length: the CPU's data watches
// cover them while any is set, and a hit stops the board right after the
// accessing instruction with the address, the old and new value and that
// instruction at hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace kavio {

class Watchpoints {
public:
    enum class Kind { Write, Read, Access };
    // More at once are refused, as a debug unit with a fixed number of
    // comparators would.
    static constexpr size_t kMax = 32;
    static constexpr uint32_t kMaxLength = 0x10000;

    explicit Watchpoints(Board& board) : board_(board) {}
    ~Watchpoints() { clear(); }
    Watchpoints(const Watchpoints&) = delete;
    Watchpoints& operator=(const Watchpoints&) = delete;

    enum class Result { Ok, BadRange, TooMany };
    Result insert(Kind kind, uint32_t addr, uint32_t len);
    void remove(Kind kind, uint32_t addr, uint32_t len);
    void clear();
    bool empty() const { return set_.empty(); }

    // What stopped the board (after StopReason::Watchpoint).
    struct Hit {
        Kind kind = Kind::Write;
        uint32_t addr = 0;   // the watched address the access reached
        Cpu::DataAccess access{};
    };
    const Hit& hit() const { return hit_; }
    // "write of 0x0012 to 0x0c2000a0 (was 0x0000) by the instruction at ..."
    std::string describe(const Hit& h) const;

private:
    struct Watch {
        Kind kind;
        uint32_t addr, len;
    };
    bool on_access(const Cpu::DataAccess& a);
    void apply();

    Board& board_;
    std::vector<Watch> set_;
    Hit hit_;
};

}  // namespace kavio
