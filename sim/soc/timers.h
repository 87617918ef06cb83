// S3C44B0X PWM timers: six 16-bit down-counters (timers 0-4 with a compare
// buffer and an output pin, timer 5 internal), clocked by MCLK through an
// 8-bit prescaler per pair (TCFG0) and a divider per timer (TCFG1). TCNTBn
// and TCMPBn are buffers: a manual update (TCON) or an auto-reload copies
// them into the counter. TCNTOn reads the live count, computed from the
// virtual time at which the counter was loaded; an event is scheduled for
// the moment the count reaches 0, which pulses the timer's interrupt line.
// A one-shot timer then stays at 0; an auto-reload timer spends one more
// tick at 0 and reloads.
// Register map and TCON layout follow the sibling parts; the fields of
// timers 4 and 5 are unconfirmed for this chip.
// Not modelled (reported when used): the external clocks of timers 4 and 5,
// the DMA request mode, the dead zone, and the PWM output pins (the
// inverter and compare values are kept but drive nothing). With CLKCON's
// timer clock bit off the counters hold and register accesses are ignored
// (and told).
#pragma once

#include <array>
#include <functional>

#include "core/device.h"

namespace kavio {

namespace pwm {
constexpr uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr uint32_t kTcntb5 = 0x48, kTcnto5 = 0x4c;
constexpr uint32_t kBase = 0x01d50000, kSize = 0x50;
constexpr uint32_t kClkconBit = 1u << 3;   // CLKCON.3: clock of the timers
constexpr int kTimers = 6;
constexpr uint32_t kCountMask = 0xffff;

// TCNTBn, TCMPBn, TCNTOn of timers 0-4; timer 5 has no compare buffer.
constexpr uint32_t tcntb(int n) { return n == 5 ? kTcntb5 : 0x0c + 12 * uint32_t(n); }
constexpr uint32_t tcmpb(int n) { return 0x10 + 12 * uint32_t(n); }
constexpr uint32_t tcnto(int n) { return n == 5 ? kTcnto5 : 0x14 + 12 * uint32_t(n); }

// TCON: timer 0 in bits 3..0 (and dead zone in 4), timers 1-4 in 4-bit
// fields from bit 8; timer 5 in bits 26..24 without an inverter.
constexpr unsigned tcon_shift(int n) { return n == 0 ? 0 : 4 + 4 * unsigned(n); }
constexpr uint32_t kStart = 1u << 0;          // field bit: counting enabled
constexpr uint32_t kManualUpdate = 1u << 1;   // field bit: buffers into the counter
constexpr uint32_t kInverter = 1u << 2;       // field bit, timers 0-4
constexpr uint32_t reload_bit(int n) { return n == 5 ? 1u << 2 : 1u << 3; }
constexpr uint32_t kDeadZone = 1u << 4;       // TCON.4, timer 0 only
constexpr uint32_t kTconMask = 0x07ffff1f;
constexpr uint32_t kTcfg1Mask = 0x0fffffff;
constexpr uint32_t kTcfg1DmaShift = 24;

// After reaching 0, an auto-reload counter holds 0 for this many ticks
// before it reloads, making the period TCNTB + 1 ticks. Unconfirmed for
// this chip (its sibling parts behave so).
constexpr uint64_t kTicksAtZero = 1;
}  // namespace pwm

class PwmTimers : public Device {
public:
    // `irq[n]` is the interrupt request of timer n. `clock_on` tells whether
    // the timers' clock is enabled in CLKCON; the board calls
    // clock_changed() whenever it may have changed.
    PwmTimers(BoardContext& ctx, std::array<IrqLine, pwm::kTimers> irq, std::function<bool()> clock_on = {});
    ~PwmTimers() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    void clock_changed();

    // TCNTOn changes with every tick of a counting timer.
    Picos value_stable_until(uint32_t offset) const override;

    // The live count of timer n, as TCNTOn reads.
    uint32_t count(int n) const { return count_at(timers_[n], now()); }
    bool counting(int n) const { return timers_[n].counting; }
    // Length of one count of timer n at the current settings; 0 when its
    // clock is not modelled.
    Picos tick_of(int n) const;

private:
    // The plain fields save() and load() share, in their saved order: each
    // timer's, then the shared registers'.
    template <class T, class Io>
    static void timer_fields(T& t, Io& io);
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    struct Timer {
        uint32_t tcntb = 0, tcmpb = 0;
        uint32_t tcmp = 0;        // compare register, loaded with the count
        uint32_t count = 0;       // count at `since`
        Picos since = 0;
        Picos phase = 0;          // part of a tick already counted at `since`
        Picos tick = 0;           // tick length while counting; 0: no clock
        bool counting = false;    // start set and manual update clear
        bool auto_reload = false;
        Scheduler::EventId event = Scheduler::kNoEvent;
    };

    static uint32_t count_at(const Timer& t, Picos at);
    uint32_t field(int n) const { return (tcon_ >> pwm::tcon_shift(n)) & 0xf; }
    void write_tcon(uint32_t value);
    void write_tcfg(uint32_t tcfg0, uint32_t tcfg1);
    void retime(int n);
    void freeze(int n);
    void arm(int n);
    void reached_zero(int n, Picos at);
    void reloaded(int n, Picos at);
    // tick_of(n), or 0 while CLKCON stops the timers' clock.
    Picos clocked_tick(int n) const { return gated_ ? 0 : tick_of(n); }
    // Whether the clock runs; an access without it is told.
    bool clock_on();

    std::array<Timer, pwm::kTimers> timers_;
    std::array<IrqLine, pwm::kTimers> irq_;
    std::function<bool()> clock_on_;
    uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
    bool gated_ = false;   // CLKCON stops the clock
};

}  // namespace kavio
