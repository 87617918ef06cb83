/*
 * Counts a watchdog down on virtual time: count_now() works out the live count from cnt_,
 * cnt_time_ and the cached tick_, and an event runs expire() when the count is used up. Code that
 * changes the count, WTCON or the clock brings cnt_ and cnt_time_ up to date first and then calls
 * reschedule(), which replaces the event.
 */
#include "watchdog.h"
#include "core/state_io.h"

namespace kavio {

using namespace wdt;

Watchdog::Watchdog(BoardContext& ctx, IrqLine irq) : Device(ctx, "WDT"), irq_(std::move(irq))
{
    reset();
    ctx.clock.on_change([this] {
        cnt_ = count_now();
        cnt_time_ = now();
        reschedule();
    });
}

Watchdog::~Watchdog() { ctx_.scheduler.cancel(event_); }

void Watchdog::reset()
{
    ctx_.scheduler.cancel(event_);
    event_ = Scheduler::kNoEvent;
    wtcon_ = 0x8021;
    wtdat_ = 0x8000;
    cnt_ = 0x8000;
    cnt_time_ = now();
    reschedule();
}

Picos Watchdog::tick() const
{
    static const unsigned kDiv[4] = {16, 32, 64, 128};
    // The reset value 0x8021 gives (0x80 + 1) * 16 = 2064 MCLK cycles per tick.
    return ctx_.clock.cycles(uint64_t((wtcon_ >> 8) & 0xff) + 1) * kDiv[(wtcon_ >> 3) & 3];
}

uint32_t Watchdog::count_now() const
{
    if (!(wtcon_ & kEnable) || tick_ == 0) return cnt_;
    uint64_t elapsed = (now() - cnt_time_) / tick_;
    return elapsed >= cnt_ ? 0 : uint32_t(cnt_ - elapsed);
}

void Watchdog::reschedule()
{
    ctx_.scheduler.cancel(event_);
    event_ = Scheduler::kNoEvent;
    tick_ = tick();
    if (!(wtcon_ & kEnable)) return;
    // A count of 0 takes 0x10000 ticks, so a WTDAT of 0 does not make the watchdog expire over and
    // over at the same moment.
    uint32_t n = cnt_ ? cnt_ : 0x10000;
    event_ = ctx_.scheduler.schedule_at(cnt_time_ + tick_ * n, [this](Picos) { expire(); });
}

void Watchdog::expire()
{
    event_ = Scheduler::kNoEvent;
    if (wtcon_ & kIntEnable) irq_.pulse();
    cnt_ = wtdat_;
    cnt_time_ = now();
    reschedule();
    // Comes last, so that no step here overwrites what the request may have changed in this
    // device.
    if ((wtcon_ & kResetEnable) && reset_request_) reset_request_();
}

uint32_t Watchdog::read(uint32_t offset, unsigned)
{
    switch (offset) {
    case kWtcon: return wtcon_;
    case kWtdat: return wtdat_;
    case kWtcnt: return count_now();
    }
    return unknown_read(offset);
}

void Watchdog::write(uint32_t offset, uint32_t value, unsigned)
{
    switch (offset) {
    case kWtcon:
        // The old count is taken before wtcon_ changes, because count_now() reads the enable bit
        // from it.
        cnt_ = count_now();
        cnt_time_ = now();
        wtcon_ = value & 0xff3d;
        reschedule();
        return;
    case kWtdat: wtdat_ = value & 0xffff; return;
    case kWtcnt:
        cnt_ = value & 0xffff;
        cnt_time_ = now();
        reschedule();
        return;
    }
    unknown_write(offset, value);
}

template <class Self, class Io>
void Watchdog::fields(Self& s, Io& io)
{
    io.fields(s.wtcon_, s.wtdat_, s.cnt_, s.cnt_time_, s.tick_);
}

void Watchdog::save(StateWriter& w) const
{
    w.put(irq_.level());
    fields(*this, w);
    w.event(event_);
}

void Watchdog::load(StateReader& r)
{
    irq_.restore_level(r.get<bool>());
    fields(*this, r);
    r.event(event_, [this](Picos) { expire(); });
}

}  // namespace kavio
