/*
 * Runs one DMA channel as a chain of scheduled events, each moving a single unit over the bus.
 * Writing BDICNT with its enable bit set copies the initial registers into the current ones, and
 * schedule() then plans serve() if a request is up and the clock runs. After each unit serve()
 * calls schedule() again, so the chain lasts until the request drops, the clock stops or the count
 * runs out. A new request or a clock change restarts it through the same function.
 */
#include "bdma.h"
#include "core/state_io.h"

namespace kavio {

using namespace bdma;

namespace {
uint32_t step_of(uint32_t reg) { return (reg >> kStepShift) & 3; }

// Addresses wrap within 28 bits: stepping 0 down by a word gives 0x0ffffffc.
uint32_t stepped(uint32_t addr, uint32_t reg, unsigned unit)
{
    switch (step_of(reg)) {
    case kStepIncrement: return (addr + unit) & kAddrMask;
    case kStepDecrement: return (addr - unit) & kAddrMask;
    default: return addr;
    }
}
}  // namespace

Bdma::Bdma(BoardContext& ctx, std::string name, Bus& bus, IrqLine irq)
    : Device(ctx, std::move(name)), bus_(bus), irq_(std::move(irq))
{
    reset();
}

// The pending callback holds this object's pointer, so it must not outlive the object.
Bdma::~Bdma() { ctx_.scheduler.cancel(event_); }

void Bdma::reset()
{
    ctx_.scheduler.cancel(event_);
    event_ = Scheduler::kNoEvent;
    // requests_ is not cleared here, as it mirrors levels the peripherals set through
    // set_request().
    con_ = isrc_ = ides_ = icnt_ = 0;
    csrc_ = cdes_ = ccnt_ = 0;
    active_ = false;
    units_ = terminal_counts_ = 0;
    irq_.set(false);
}

bool Bdma::clock_on()
{
    if (clock_gate_.on()) return true;
    guest_error("register access while CLKCON stops the BDMA clock (bit 7); the access is ignored");
    return false;
}

void Bdma::set_request(uint32_t source, bool level)
{
    uint32_t bit = 1u << (source & 3);
    // Dropping the level leaves a planned event in place; serve() checks the request again when it
    // fires.
    requests_ = level ? requests_ | bit : requests_ & ~bit;
    schedule();
}

void Bdma::load_current()
{
    csrc_ = isrc_ & kAddrMask;
    cdes_ = ides_ & kAddrMask;
    ccnt_ = icnt_ & kCountMask;
}

void Bdma::start()
{
    if ((icnt_ & kCountMask) == 0) {
        guest_error("BDICNT enables the channel with a zero count; nothing is transferred");
        active_ = false;
        return;
    }
    uint32_t source = (icnt_ >> kSourceShift) & 3;
    if (source != kSourceIis)
        not_modelled("request source " + std::to_string(source) + " (only the IIS interface, 1, is wired)");
    if ((isrc_ >> kTopShift) == 3) guest_error("BDISRC selects unit size 11, which does not exist");
    if ((ides_ >> kTopShift) == 0) not_modelled("transfer direction 00 in BDIDES");
    if (step_of(isrc_) == 0 || step_of(ides_) == 0) not_modelled("address step 00: the address is kept fixed");
    uint32_t mode = (icnt_ >> kIntModeShift) & 3;
    if (mode != 0 && mode != kIntAtTerminal) not_modelled("interrupt mode " + std::to_string(mode) + " in BDICNT");
    load_current();
    active_ = true;
    schedule();
}

// Requests wait while CLKCON stops the block; clock_changed() looks again.
void Bdma::schedule()
{
    // At most one event is pending, so repeated calls from different places cannot double the
    // transfer rate.
    if (event_ != Scheduler::kNoEvent || !active_ || !requested() || !clock_gate_.on()) return;
    event_ = ctx_.scheduler.schedule_in(ctx_.clock.cycles(kUnitCycles), [this](Picos) { serve(); });
}

void Bdma::serve()
{
    // Cleared first, or schedule() would take this fired event for a pending one and the chain
    // would end.
    event_ = Scheduler::kNoEvent;
    if (!active_ || !requested() || !clock_gate_.on()) return;
    static const unsigned kUnit[4] = {1, 2, 4, 0};
    unsigned unit = kUnit[isrc_ >> kTopShift];
    if (unit == 0) {
        active_ = false;
        return;
    }
    uint32_t v = bus_.read(csrc_, unit);
    bus_.write(cdes_, v, unit);
    csrc_ = stepped(csrc_, isrc_, unit);
    cdes_ = stepped(cdes_, ides_, unit);
    units_++;
    // With word units and a count of 6, the first transfer leaves 2; the second still moves a
    // whole word, then lands here and ends the count.
    if (ccnt_ < unit) {
        guest_error("byte count " + std::to_string(ccnt_) + " is not a multiple of the unit size " +
                    std::to_string(unit));
        ccnt_ = 0;
    } else {
        ccnt_ -= unit;
    }
    if (ccnt_ == 0) terminal();
    schedule();
}

void Bdma::terminal()
{
    terminal_counts_++;
    if (((icnt_ >> kIntModeShift) & 3) == kIntAtTerminal) irq_.pulse();
    if (icnt_ & kAutoReload) {
        load_current();
    } else {
        active_ = false;
        // Software polling BDICNT sees the channel off once the block is done.
        icnt_ &= ~kEnable;
    }
}

uint32_t Bdma::read(uint32_t offset, unsigned)
{
    if (offset >= kChannelSize) {
        not_modelled("BDMA1 channel");
        return 0;
    }
    if (!clock_on()) return 0;
    switch (offset) {
    case kBdcon: return con_;
    case kBdisrc: return isrc_;
    case kBdides: return ides_;
    case kBdicnt: return icnt_;
    // The current address holds only 28 bits, so size and step come from BDISRC: 0x9c001000 reads
    // back as 0x9c001004 after one word.
    case kBdcsrc: return (isrc_ & ~kAddrMask) | csrc_;
    case kBdcdes: return (ides_ & ~kAddrMask) | cdes_;
    case kBdccnt: return (icnt_ & ~kCountMask) | ccnt_;
    }
    return unknown_read(offset);
}

void Bdma::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset >= kChannelSize) {
        not_modelled("BDMA1 channel");
        return;
    }
    if (!clock_on()) return;
    switch (offset) {
    case kBdcon:
        con_ = value;
        if (value) not_modelled("BDCON command " + hex32(value));
        return;
    // During a transfer a new unit size or step applies from the next unit, but a new address
    // waits for load_current().
    case kBdisrc: isrc_ = value; return;
    case kBdides: ides_ = value; return;
    case kBdicnt:
        icnt_ = value;
        if (value & kEnable) {
            start();
        } else {
            active_ = false;
            ctx_.scheduler.cancel(event_);
            event_ = Scheduler::kNoEvent;
        }
        return;
    case kBdcsrc: read_only_write("BDCSRC0", value); return;
    case kBdcdes: read_only_write("BDCDES0", value); return;
    case kBdccnt: read_only_write("BDCCNT0", value); return;
    }
    unknown_write(offset, value);
}

template <class Self, class Io>
void Bdma::fields(Self& s, Io& io)
{
    io.fields(s.con_, s.isrc_, s.ides_, s.icnt_, s.csrc_, s.cdes_, s.ccnt_, s.requests_, s.active_, s.units_,
              s.terminal_counts_);
}

void Bdma::save(StateWriter& w) const
{
    fields(*this, w);
    w.put(irq_.level());
    w.event(event_);
}

void Bdma::load(StateReader& r)
{
    fields(*this, r);
    irq_.restore_level(r.get<bool>());
    // A callback cannot be stored in a state, so it is supplied anew for the restored event.
    r.event(event_, [this](Picos) { serve(); });
}

}  // namespace kavio
