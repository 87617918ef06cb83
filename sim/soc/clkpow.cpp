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
    if (clkslow_ & kSlowBit) {
        uint32_t div = clkslow_ & 0xf;
        hz = div ? fin_ / (2 * div) : fin_;
    } else {
        if (clkslow_ & kPllOff) guest_error("PLL switched off outside slow mode: the clock would stop");
        uint64_t m = ((pllcon_ >> 12) & 0xff) + 8;
        uint64_t p = ((pllcon_ >> 4) & 0x3f) + 2;
        uint64_t s = pllcon_ & 3;
        hz = m * fin_ / (p << s);
        if (hz <= 20'000'000 || hz >= 66'000'000) guest_error("PLL output of " + std::to_string(hz) + " Hz lies outside 20..66 MHz");
    }
    ctx_.clock.set_mclk(uint32_t(hz));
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
        return;
    case kClkcon:
        clkcon_ = value & 0x7fff;
        if (clkcon_ & (kClkconStop | kClkconSlIdle)) not_modelled("STOP and SL_IDLE power modes");
        if ((clkcon_ & kClkconIdle) && idle_) idle_();
        return;
    case kClkslow:
        clkslow_ = value & 0x3f;
        update_mclk();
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
