// S3C44B0X memory controller (0x01C80000): BWSCON (bus width of each bank),
// BANKCON0..7 (access cycles of ROM/SRAM banks; SDRAM RAS-to-CAS delay for
// banks 6 and 7), REFRESH, BANKSIZE and MRSRB6/7 (SDRAM CAS latency). The
// settings only shape time: they go to the memory timing the CPU's cycle
// model prices its bus cycles with. Field layouts are [U] recollections.
// Not modelled: FP/EDO DRAM (priced as SDRAM, told once), nWAIT (WSn),
// UB/LB control (STn), the SDRAM burst length and self-refresh.
#pragma once

#include <array>
#include <set>
#include <string>

#include "core/device.h"
#include "core/memory_timing.h"

namespace kavio {

namespace memctl {
constexpr uint32_t kBwscon = 0x00, kBankcon0 = 0x04, kRefresh = 0x24, kBanksize = 0x28, kMrsrb6 = 0x2c,
                   kMrsrb7 = 0x30;
constexpr uint32_t kSize = 0x34;
// BWSCON: DWn at [4n+1:4n] (00 8-bit, 01 16-bit, 10 32-bit); DW0 [2:1] comes from the OM pins.
// BANKCONn: [16:15] MT (banks 6/7: 00 ROM/SRAM, 01 FP DRAM, 10 EDO DRAM, 11 SDRAM),
// [14:13] Tacs, [12:11] Tcos, [10:8] Tacc, [7:6] Toch, [5:4] Tcah, [3:2] Tpac, [1:0] PMC;
// SDRAM: [3:2] Trcd (2, 3, 4 clocks), [1:0] SCAN.
constexpr unsigned kMtShift = 15;
constexpr unsigned kMtSdram = 3;
// REFRESH: [23] REFEN, [22] TREFMD (1: self-refresh), [21:20] Trp, [19:18] Trc, [10:0] counter.
constexpr uint32_t kRefen = 1u << 23;
constexpr uint32_t kTrefmd = 1u << 22;
// MRSRBn: [6:4] CAS latency (000 1, 010 2, 011 3 clocks).

// What the board's boot code leaves (the loader's state): flash on bank 0
// (16-bit, 6 clocks), 8-bit latches on banks 1 and 3, 16-bit SDRAM on
// bank 6 (RAS-to-CAS 2, CAS latency 2, 8 MB, refresh every 15.6 us at 64 MHz).
constexpr uint32_t kBoardBwscon = 0x11110102;
constexpr std::array<uint32_t, 8> kBoardBankcon = {0x0400, 0x0700, 0x0700, 0x0700, 0x0700, 0x0700, 0x18000, 0x18000};
constexpr uint32_t kBoardRefresh = 0x0080041b;
constexpr uint32_t kBoardBanksize = 0x06;
constexpr uint32_t kBoardMrsr = 0x20;
}  // namespace memctl

class MemoryController : public Device {
public:
    MemoryController(BoardContext& ctx, MemoryTiming& timing);

    // The chip's reset values.
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;
    // What the boot code of the board leaves before a loader starts firmware.
    void set_board_defaults();

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    void apply();

    MemoryTiming& timing_;
    std::array<uint32_t, memctl::kSize / 4> regs_{};
    std::set<std::string> told_;
};

}  // namespace kavio
