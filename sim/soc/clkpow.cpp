#include "clkpow.h"
#include "core/state_io.h"

namespace kavio {

using namespace clkpow;

ClockPower::ClockPower(BoardContext& ctx, uint32_t fin_hz) : Device(ctx, "CLKPOW"), fin_(fin_hz) { reset(); }

void ClockPower::reset()
{
    pllcon_ = 0x38080;
    clkcon_ = 0x7ff8;
    clkslow_ = 0x9;
    locktime_ = 0xfff;
    update_mclk();
}

void ClockPower::set_slow_at_fin()
{
    clkslow_ = kSlowBit;
    update_mclk();
}

void ClockPower::update_mclk()
{
    uint64_t hz;
    if (pll_in_use()) {
        uint64_t m = ((pllcon_ >> 12) & 0xff) + 8;
        uint64_t p = ((pllcon_ >> 4) & 0x3f) + 2;
        uint64_t s = pllcon_ & 3;
        hz = m * fin_ / (p << s);
    } else {
        uint32_t div = clkslow_ & 0xf;
        hz = div ? fin_ / (2 * div) : fin_;
    }
    ctx_.clock.set_mclk(uint32_t(hz));
}

// The PLL locks only within its limits: the comparison frequency Fin / p
// from 1 to 2 MHz (2 MHz, this board's usual setting, taken as within), the
// VCO (Fpllo 2^s) under 170 MHz, the output between 20 and 66 MHz, and a
// lock time of more than 280 us after PLLCON changes. Outside them the
// board's clock is not what the formula gives; the simulator runs at it and
// tells why.
void ClockPower::check_pll(bool pllcon_written)
{
    if (!pll_in_use()) return;
    uint64_t m = ((pllcon_ >> 12) & 0xff) + 8;
    uint64_t p = ((pllcon_ >> 4) & 0x3f) + 2;
    uint64_t s = pllcon_ & 3;
    uint64_t out = m * fin_ / (p << s);
    std::string setting = "PLLCON " + hex32(pllcon_) + " (MDIV " + std::to_string(m - 8) + ", PDIV " +
                          std::to_string(p - 2) + ", SDIV " + std::to_string(s) + ")";
    const char* unlocked = ": the PLL does not lock and the clock is not the one the formula gives";
    if (fin_ < p * kPllRefMin || fin_ > p * kPllRefMax)
        guest_error(setting + " compares Fin / " + std::to_string(p) + " = " + std::to_string(fin_ / p) +
                    " Hz, outside 1-2 MHz" + unlocked);
    if ((out << s) >= kPllVcoMax)
        guest_error(setting + " runs the VCO at " + std::to_string(out << s) + " Hz, 170 MHz or more" + unlocked);
    if (out <= kPllOutMin || out >= kPllOutMax)
        guest_error(setting + ": PLL output of " + std::to_string(out) + " Hz lies outside 20..66 MHz");
    if (pllcon_written && uint64_t(locktime_) * 1'000'000 < uint64_t(kPllLockMinUs) * fin_)
        guest_error("LOCKTIME " + std::to_string(locktime_) + " holds the clock off for " +
                    std::to_string(uint64_t(locktime_) * 1'000'000 / fin_) +
                    " us after a PLLCON change, less than the 280 us the PLL needs to lock");
}

uint32_t ClockPower::read(uint32_t offset, unsigned)
{
    switch (offset) {
    case kPllcon: return pllcon_;
    case kClkcon: return clkcon_;
    case kClkslow: return clkslow_;
    case kLocktime: return locktime_;
    }
    return unknown_read(offset);
}

void ClockPower::write(uint32_t offset, uint32_t value, unsigned)
{
    switch (offset) {
    case kPllcon:
        pllcon_ = value & 0xff3f3;
        update_mclk();
        check_pll(true);
        return;
    case kClkcon:
        clkcon_ = value & 0x7fff;
        if (clkcon_ & (kClkconStop | kClkconSlIdle)) not_modelled("STOP and SL_IDLE power modes");
        if ((clkcon_ & kClkconIdle) && idle_) idle_();
        return;
    case kClkslow:
        clkslow_ = value & 0x3f;
        if (!(clkslow_ & kSlowBit) && (clkslow_ & kPllOff))
            guest_error("PLL switched off outside slow mode: the clock would stop");
        update_mclk();
        check_pll(false);
        return;
    case kLocktime: locktime_ = value & 0xfff; return;
    }
    unknown_write(offset, value);
}

// MCLK itself is restored with the board's clock.
template <class Self, class Io>
void ClockPower::fields(Self& s, Io& io)
{
    io.fields(s.pllcon_, s.clkcon_, s.clkslow_, s.locktime_);
}

void ClockPower::save(StateWriter& w) const { fields(*this, w); }

void ClockPower::load(StateReader& r) { fields(*this, r); }

}  // namespace kavio
