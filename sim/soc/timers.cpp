/*
 * Runs six down-counters on virtual time without stepping them: each timer keeps a count, the time
 * it was taken and the part of a tick already gone, and count_at() works out the live value from
 * these. arm() schedules the next event of a running timer, reached_zero() or reloaded(), and both
 * of these call arm() again. TCON writes start, stop and load timers, while TCFG writes, MCLK
 * changes and clock_changed() go through retime(). Code that changes the timing of a timer that
 * goes on counting has to call arm() afterwards, or its event keeps the old time.
 */
#include "timers.h"
#include "core/state_io.h"

#include <algorithm>

namespace kavio {

using namespace pwm;

namespace {
// The TCON field bits each timer has.
constexpr uint32_t field_mask(int n) { return n == 5 ? 0x7 : 0xf; }
}  // namespace

PwmTimers::PwmTimers(BoardContext& ctx, std::array<IrqLine, kTimers> irq, std::function<bool()> clock_on)
    : Device(ctx, "PWM"), irq_(std::move(irq)), clock_on_(std::move(clock_on))
{
    reset();
    ctx.clock.on_change([this] {
        for (int n = 0; n < kTimers; n++) retime(n);
    });
}

PwmTimers::~PwmTimers()
{
    for (auto& t : timers_) ctx_.scheduler.cancel(t.event);
}

void PwmTimers::reset()
{
    for (auto& t : timers_) {
        // The event goes first: assigning a fresh Timer forgets its id, and it could no longer be
        // cancelled.
        ctx_.scheduler.cancel(t.event);
        t = Timer{};
    }
    tcfg0_ = tcfg1_ = tcon_ = 0;
    gated_ = false;
}

// Without their clock the counters hold where they are and the registers
// do not respond; with it back they count on from there.
void PwmTimers::clock_changed()
{
    bool gated = clock_on_ && !clock_on_();
    if (gated == gated_) return;
    // Set before the loop, because retime() gets its tick from clocked_tick(), which reads gated_.
    gated_ = gated;
    for (int n = 0; n < kTimers; n++) retime(n);
}

Picos PwmTimers::tick_of(int n) const
{
    // Two neighbouring timers share a prescaler byte: n / 2 picks bits 7-0 for timers 0 and 1,
    // 15-8 for 2 and 3, 23-16 for 4 and 5. Divider codes 0 to 3 give 2, 4, 8 and 16, so prescaler
    // 3 with code 1 makes a tick of (3 + 1) * 4 = 16 MCLK cycles.
    uint32_t prescaler = (tcfg0_ >> (8 * (n / 2))) & 0xff;
    uint32_t mux = (tcfg1_ >> (4 * n)) & 0xf;
    if (mux & 4) {
        if (n >= 4) return 0;   // TCLK/EXTCLK
        return ctx_.clock.cycles(uint64_t(prescaler + 1) * 32);
    }
    return ctx_.clock.cycles(uint64_t(prescaler + 1) * (2u << (mux & 3)));
}

uint32_t PwmTimers::count_at(const Timer& t, Picos at)
{
    if (!t.counting || t.tick == 0 || at < t.since) return t.count;
    // With count 5, tick 100 and phase 30, a time 270 after since gives 300 / 100 = 3 ticks and a
    // count of 2. The comparison below keeps the count from wrapping past 0 when the event runs
    // late.
    uint64_t ticks = (at - t.since + t.phase) / t.tick;
    return ticks >= t.count ? 0 : t.count - uint32_t(ticks);
}

Picos PwmTimers::value_stable_until(uint32_t offset) const
{
    for (int n = 0; n < kTimers; n++) {
        if (offset != tcnto(n)) continue;
        const Timer& t = timers_[n];
        Picos at = now();
        // At 0 the counter waits for an event (a reload) or a write.
        if (!t.counting || t.tick == 0 || at < t.since || count_at(t, at) == 0) return kNever;
        // The end of the current tick: with since 0, tick 100 and phase 30, time 50 is 80 into the
        // tick, so the value holds until 70.
        return at + t.tick - (at - t.since + t.phase) % t.tick;
    }
    return kNever;
}

// Stops the counter where it is, without its event.
void PwmTimers::freeze(int n)
{
    Timer& t = timers_[n];
    // Worked out before since moves, as count_at() measures from it.
    t.count = count_at(t, now());
    t.since = now();
    t.phase = 0;
    ctx_.scheduler.cancel(t.event);
    t.event = Scheduler::kNoEvent;
}

// Schedules the next thing a counting timer does: reach 0, or reload.
void PwmTimers::arm(int n)
{
    Timer& t = timers_[n];
    ctx_.scheduler.cancel(t.event);
    t.event = Scheduler::kNoEvent;
    if (!t.counting || t.tick == 0) return;
    if (t.count > 0) {
        // The phase shortens the wait: count 5, tick 100 and phase 30 reach 0 at since + 470. The
        // event carries its due time along, so a late run still bases the next step on that time
        // and the period does not drift.
        Picos when = t.since + t.tick * t.count - t.phase;
        t.event = ctx_.scheduler.schedule_at(when, [this, n, when](Picos) { reached_zero(n, when); });
    } else if (t.auto_reload) {
        Picos when = t.since + t.tick * kTicksAtZero - t.phase;
        t.event = ctx_.scheduler.schedule_at(when, [this, n, when](Picos) { reloaded(n, when); });
    }
}

void PwmTimers::reached_zero(int n, Picos at)
{
    Timer& t = timers_[n];
    t.event = Scheduler::kNoEvent;
    t.count = 0;
    t.since = at;
    t.phase = 0;
    irq_[n].pulse();
    arm(n);
}

void PwmTimers::reloaded(int n, Picos at)
{
    Timer& t = timers_[n];
    t.event = Scheduler::kNoEvent;
    t.count = t.tcntb;
    t.tcmp = t.tcmpb;
    t.since = at;
    t.phase = 0;
    // A reload of 0 does not pass through reached_zero(), so the pulse is given here; arm() then
    // schedules the next reload one tick later.
    if (t.count == 0) irq_[n].pulse();
    arm(n);
}

// A new tick length (prescaler, divider or MCLK changed) applies from now
// on; the part of the current tick already counted is kept in proportion.
void PwmTimers::retime(int n)
{
    Timer& t = timers_[n];
    if (!t.counting) return;
    Picos tick = clocked_tick(n);
    if (tick == t.tick) return;
    Picos at = now();
    uint32_t c = count_at(t, at);
    // A clock stopped in CLKCON keeps the part of the tick counted, in
    // the tick length it had; the clock back on counts on from it.
    Picos partial = 0;
    // Scaled in 128 bits, as the product of two times may not fit in 64: 30 of an old tick of 100
    // becomes 60 of a new tick of 200. When the old tick is 0, the kept part is capped below the
    // new tick, so that it cannot make up a whole tick by itself.
    if (t.tick && tick && at >= t.since)
        partial = Picos((unsigned __int128)((at - t.since + t.phase) % t.tick) * tick / t.tick);
    else if (t.tick && at >= t.since)
        partial = (at - t.since + t.phase) % t.tick;
    else if (tick)
        partial = std::min(t.phase, tick - 1);
    t.count = c;
    t.since = at;
    t.phase = partial;
    t.tick = tick;
    if (tick == 0 && !gated_) not_modelled("external clock of timer " + std::to_string(n));
    arm(n);
}

void PwmTimers::write_tcon(uint32_t value)
{
    if (value & ~kTconMask) guest_error("write of reserved TCON bits " + hex32(value & ~kTconMask));
    if (value & kDeadZone) not_modelled("dead zone of timer 0");
    for (int n = 0; n < kTimers; n++) {
        // field() still sees the old TCON, since tcon_ is assigned after the loop. A timer whose
        // field is unchanged is left alone, so writing the start bit again does not restart it.
        uint32_t before = field(n);
        uint32_t after = (value >> tcon_shift(n)) & field_mask(n);
        if (before == after) continue;
        Timer& t = timers_[n];
        bool was = t.counting;
        bool update = after & kManualUpdate;
        // Manual update wins over start. For timer 0, writing 0x2 and then 0x9 first loads the
        // count from TCNTB and then starts it with auto-reload.
        bool counting = (after & kStart) && !update;
        t.auto_reload = after & reload_bit(n);
        if (was && counting) {
            // Only the reload or inverter bit changed, but a timer waiting at 0 may have gained or
            // lost its reload event.
            arm(n);
            continue;
        }
        if (was) freeze(n);
        if (update) {
            t.count = t.tcntb;
            t.tcmp = t.tcmpb;
        }
        t.counting = counting;
        if (counting) {
            t.since = now();
            t.phase = 0;
            t.tick = clocked_tick(n);
            if (t.tick == 0 && !gated_) not_modelled("external clock of timer " + std::to_string(n));
            arm(n);
        }
    }
    tcon_ = value & kTconMask;
}

void PwmTimers::write_tcfg(uint32_t tcfg0, uint32_t tcfg1)
{
    if (tcfg1 & ~kTcfg1Mask) guest_error("write of reserved TCFG1 bits " + hex32(tcfg1 & ~kTcfg1Mask));
    uint32_t dma = (tcfg1 >> kTcfg1DmaShift) & 0xf;
    if (dma != 0 && dma != ((tcfg1_ >> kTcfg1DmaShift) & 0xf)) not_modelled("DMA request mode of the timers");
    for (int n = 0; n < kTimers; n++) {
        uint32_t mux = (tcfg1 >> (4 * n)) & 0xf;
        if (mux & 8) guest_error("reserved divider code " + std::to_string(mux) + " for timer " + std::to_string(n));
    }
    tcfg0_ = tcfg0;
    tcfg1_ = tcfg1 & kTcfg1Mask;
    for (int n = 0; n < kTimers; n++) retime(n);
}

bool PwmTimers::clock_on()
{
    if (!clock_on_ || clock_on_()) return true;
    guest_error("register access while CLKCON stops the timer clock (bit 3); the access is ignored");
    return false;
}

uint32_t PwmTimers::read(uint32_t offset, unsigned)
{
    if (!clock_on()) return 0;
    switch (offset) {
    case kTcfg0: return tcfg0_;
    case kTcfg1: return tcfg1_;
    case kTcon: return tcon_;
    }
    for (int n = 0; n < kTimers; n++) {
        if (offset == tcntb(n)) return timers_[n].tcntb;
        if (n < 5 && offset == tcmpb(n)) return timers_[n].tcmpb;
        if (offset == tcnto(n)) return count(n);
    }
    return unknown_read(offset);
}

void PwmTimers::write(uint32_t offset, uint32_t value, unsigned)
{
    if (!clock_on()) return;
    switch (offset) {
    case kTcfg0:
        write_tcfg(value, tcfg1_);
        return;
    case kTcfg1:
        write_tcfg(tcfg0_, value);
        return;
    case kTcon:
        write_tcon(value);
        return;
    }
    for (int n = 0; n < kTimers; n++) {
        Timer& t = timers_[n];
        if (offset == tcntb(n)) {
            t.tcntb = value & kCountMask;
            // A manual update held on keeps loading the counter.
            if (field(n) & kManualUpdate) t.count = t.tcntb;
            return;
        }
        if (n < 5 && offset == tcmpb(n)) {
            t.tcmpb = value & kCountMask;
            if (field(n) & kManualUpdate) t.tcmp = t.tcmpb;
            return;
        }
        if (offset == tcnto(n)) {
            read_only_write(("TCNTO" + std::to_string(n)).c_str(), value);
            return;
        }
    }
    unknown_write(offset, value);
}

template <class T, class Io>
void PwmTimers::timer_fields(T& t, Io& io)
{
    io.fields(t.tcntb, t.tcmpb, t.tcmp, t.count, t.since, t.phase, t.tick, t.counting, t.auto_reload);
}

template <class Self, class Io>
void PwmTimers::fields(Self& s, Io& io)
{
    io.fields(s.tcfg0_, s.tcfg1_, s.tcon_, s.gated_);
}

void PwmTimers::save(StateWriter& w) const
{
    for (const Timer& t : timers_) {
        timer_fields(t, w);
        w.event(t.event);
    }
    for (const IrqLine& l : irq_) w.put(l.level());
    fields(*this, w);
}

void PwmTimers::load(StateReader& r)
{
    for (int n = 0; n < kTimers; n++) {
        Timer& t = timers_[size_t(n)];
        timer_fields(t, r);
        // arm() schedules a timer that counts towards 0 to reach it, one
        // at 0 to reload; either runs at its own time, now less lateness.
        Scheduler& sched = r.scheduler();
        // The capture looks at the count timer_fields() has just restored, so that call has to
        // come first.
        r.event(t.event, [this, n, &sched, zero = t.count > 0](Picos late) {
            if (zero)
                reached_zero(n, sched.now() - late);
            else
                reloaded(n, sched.now() - late);
        });
    }
    for (IrqLine& l : irq_) l.restore_level(r.get<bool>());
    fields(*this, r);
}

}  // namespace kavio
