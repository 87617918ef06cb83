/*
 * Turns the bank, refresh and SDRAM mode registers into cycle counts for the shared MemoryTiming.
 * Reset, the board defaults and every accepted register write change the raw words in regs_ and
 * then call apply(), which derives all eight banks, the bank 6 size and the refresh cost afresh.
 * Nothing derived is kept here, so the order in which firmware writes the registers does not
 * affect the final timing.
 */
#include "memctl.h"
#include "core/state_io.h"

namespace kavio {

using namespace memctl;

namespace {
uint32_t field(uint32_t v, unsigned shift, unsigned bits) { return (v >> shift) & ((1u << bits) - 1); }
constexpr unsigned kSetup[4] = {0, 1, 2, 4};                 // Tacs, Tcos, Toch, Tcah
constexpr unsigned kTacc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
constexpr unsigned kTpac[4] = {2, 3, 4, 6};
constexpr unsigned kTrcd[4] = {2, 3, 4, 4};
constexpr unsigned kTrp[4] = {2, 3, 4, 4};
constexpr unsigned kTrc[4] = {4, 5, 6, 7};
constexpr unsigned kWidth[4] = {1, 2, 4, 4};
}  // namespace

MemoryController::MemoryController(BoardContext& ctx, MemoryTiming& timing) : Device(ctx, "MEMCTL"), timing_(timing)
{
    reset();
}

void MemoryController::reset()
{
    regs_ = {};
    regs_[kBwscon / 4] = 0x2;   // bank 0 16-bit, from the OM pins
    for (int b = 0; b < 6; b++) regs_[kBankcon0 / 4 + size_t(b)] = 0x0700;
    regs_[kBankcon0 / 4 + 6] = regs_[kBankcon0 / 4 + 7] = 0x18008;
    regs_[kRefresh / 4] = 0xac0000;
    regs_[kMrsrb6 / 4] = regs_[kMrsrb7 / 4] = 0x20;
    told_.clear();
    // Must follow the clearing of told_, so that notices can be given again after a reset.
    apply();
}

void MemoryController::set_board_defaults()
{
    regs_[kBwscon / 4] = kBoardBwscon;
    for (size_t b = 0; b < 8; b++) regs_[kBankcon0 / 4 + b] = kBoardBankcon[b];
    regs_[kRefresh / 4] = kBoardRefresh;
    regs_[kBanksize / 4] = kBoardBanksize;
    regs_[kMrsrb6 / 4] = regs_[kMrsrb7 / 4] = kBoardMrsr;
    apply();
}

uint32_t MemoryController::read(uint32_t offset, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_read(offset);
    return reg(offset);
}

void MemoryController::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_write(offset, value);
    if (offset == kBwscon) value = (value & ~0x7u) | (reg(kBwscon) & 0x7u);   // DW0 and ENDIAN are pins
    regs_[offset / 4] = value;
    apply();
}

void MemoryController::apply()
{
    // apply() runs on every register write, so told_ limits each distinct message to one report
    // until the next reset.
    auto tell = [&](const std::string& what) {
        if (told_.insert(what).second) not_modelled(what);
    };
    uint32_t bw = reg(kBwscon);
    unsigned cas[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        unsigned code = field(reg(i ? kMrsrb7 : kMrsrb6), 4, 3);
        // Codes other than 0 and 3 count as 2 clocks; the board's MRSR 0x20 holds code 2.
        cas[i] = code == 0 ? 1 : code == 3 ? 3 : 2;
    }
    for (int b = 0; b < 8; b++) {
        uint32_t con = reg(kBankcon0 + 4 * uint32_t(b));
        BankTiming t;
        // Bank 0 has its width one bit higher than the 4n pattern of the others; BWSCON 0x11110102
        // gives it code 1, 2 bytes.
        t.width = kWidth[field(bw, b == 0 ? 1 : 4 * unsigned(b), 2)];
        unsigned mt = b >= 6 ? field(con, kMtShift, 2) : 0;
        if (mt != 0) {
            if (mt != kMtSdram) tell("FP/EDO DRAM on bank " + std::to_string(b) + " (priced as SDRAM)");
            t.sdram = true;
            unsigned trcd = kTrcd[field(con, 2, 2)];
            // With the board's BANKCON6 0x18000, Trcd is 2 and CAS 2, so a first read costs 4
            // clocks and a first write 3.
            t.first_read = trcd + cas[b - 6];
            t.first_write = trcd + 1;
            t.next = 1;
        } else {
            unsigned access = kSetup[field(con, 13, 2)] + kSetup[field(con, 11, 2)] + kTacc[field(con, 8, 3)] +
                              kSetup[field(con, 6, 2)] + kSetup[field(con, 4, 2)];
            t.first_read = t.first_write = access;
            // PMC 0 means no page mode, so following accesses cost as much as the first.
            t.next = field(con, 0, 2) ? kTpac[field(con, 2, 2)] : access;
        }
        timing_.set_bank(b, t);
    }
    // Zero entries mark the reserved codes 1 to 3; the board's code 6 selects 8 MB.
    static const uint32_t kMap[8] = {32u << 20, 0, 0, 0, 2u << 20, 4u << 20, 8u << 20, 16u << 20};
    uint32_t map = kMap[field(reg(kBanksize), 0, 3)];
    if (!map) {
        tell("a reserved BANKSIZE map (taken as 32 MB)");
        map = 32u << 20;
    }
    timing_.set_bank6_size(map);
    uint32_t ref = reg(kRefresh);
    // The counter runs up to 2^11: the board's 0x41b (1051) gives 2048 - 1051 + 1 = 998 clocks
    // between refreshes, each costing Trp 2 + Trc 4 = 6.
    if ((ref & kRefen) && !(ref & kTrefmd))
        timing_.set_refresh((1u << 11) - field(ref, 0, 11) + 1, kTrp[field(ref, 20, 2)] + kTrc[field(ref, 18, 2)]);
    else
        timing_.set_refresh(0, 0);
}

// The bank timings derived from the registers are restored with the memory
// timing.
template <class Self, class Io>
void MemoryController::fields(Self& s, Io& io)
{
    io.fields(s.regs_, s.told_);
}

void MemoryController::save(StateWriter& w) const { fields(*this, w); }

void MemoryController::load(StateReader& r) { fields(*this, r); }

}  // namespace kavio
