// A debugger's hardware watchpoints (GDB's Z2 write, Z3 read, Z4 access) on
// SDRAM, ROM and device registers, of any length: the CPU's data watches
// cover them while any is set, and a hit stops the board right after the
// accessing instruction with the address, the old and new value and that
// instruction at hand.
#pragma once

#include <cstdint>
#include <functional>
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
    // Noting instead of stopping (the run done again, looking for hits):
    // every hit is shown to `fn` with the position after its access, and
    // the run goes on. Null: hits stop again.
    void note(std::function<void(const Hit&, uint64_t position)> fn)
    {
        noting_ = std::move(fn);
        apply();
    }
    // Off the CPU while the board runs again for the debugger, and back on.
    void suspend()
    {
        suspended_ = true;
        apply();
    }
    void resume()
    {
        suspended_ = false;
        apply();
    }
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
    std::function<void(const Hit&, uint64_t)> noting_;
    bool suspended_ = false;
};

}  // namespace kavio
