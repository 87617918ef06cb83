/*
 * Turns guest register accesses and board drive into pin levels for seven ports, and raises the
 * external interrupts from port G. Register writes that can move pins, set_input() and
 * release_input() take levels() first, alter the port's state, then hand the old levels to
 * changed(). That refreshes the floating pins, runs the EINT checks for port G and tells the
 * observers if a level differs. A pin that starts to float keeps its level until a scheduled
 * decay() releases it, again through changed(). New code that alters a port's state must keep this
 * order, or edges and observer calls are lost.
 */
#include "ports.h"
#include "core/state_io.h"

#include <algorithm>

namespace kavio {

using namespace ports;

namespace {
constexpr int kPins[7] = {10, 11, 16, 8, 9, 9, 8};

// Register layout: offset of PCON, PDAT and PUP (-1: none) per port.
struct Layout {
    uint32_t pcon, pdat;
    int pup;
};
// The -1 of ports A and B is tested before the cast to unsigned in read() and write(), so it
// matches no offset.
constexpr Layout kLayout[7] = {{0x00, 0x04, -1},   {0x08, 0x0c, -1},   {0x10, 0x14, 0x18}, {0x1c, 0x20, 0x24},
                               {0x28, 0x2c, 0x30}, {0x34, 0x38, 0x3c}, {0x40, 0x44, 0x48}};
constexpr uint32_t pin_mask(int n) { return (1u << n) - 1; }
constexpr unsigned kInput = 0, kOutput = 1, kEint = 3;   // function codes of ports C..G

// The pins (bit n for pin n) whose 2-bit field, at bits 2n+1..2n of
// `pcon`, holds `code`: the fields compared at once and their even bits
// packed, as a port is read at every pass of a poll loop.
uint32_t pins_coded(uint32_t pcon, unsigned code)
{
    // A field's low bit lands on the even bit 2n, inverted where `code` wants a 0; its high bit is
    // shifted down to the same place and treated alike. For pcon 0xD and code 1 this leaves 0x1:
    // pin 0 (01) matches, pin 1 (11) does not. Fields past the port's last pin are compared too,
    // so callers mask the result.
    uint32_t x = ((code & 1) ? pcon : ~pcon) & ((code & 2) ? pcon >> 1 : ~(pcon >> 1)) & 0x55555555u;
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0f0f0f0fu;
    x = (x | (x >> 4)) & 0x00ff00ffu;
    return (x | (x >> 8)) & 0x0000ffffu;
}
}  // namespace

const char* port_name(Port p)
{
    static const char* kNames[] = {"A", "B", "C", "D", "E", "F", "G"};
    return kNames[int(p)];
}


Ports::Ports(BoardContext& ctx, std::array<IrqLine, 5> eint, std::function<bool()> clock_on)
    : Device(ctx, "PORTS"), eint_(std::move(eint)), clock_on_(std::move(clock_on))
{
    reset();
}

bool Ports::clock_on()
{
    // With no callback given, the clock counts as running.
    if (!clock_on_ || clock_on_()) return true;
    guest_error("register access while CLKCON stops the GPIO clock (bit 10); the access is ignored");
    return false;
}

Ports::~Ports()
{
    // The pending callbacks hold `this`, so they must not outlive the object.
    for (auto& s : st_) ctx_.scheduler.cancel(s.decay_event);
}

void Ports::reset()
{
    // Cancelled before the states are overwritten below, which would lose the event ids.
    for (auto& s : st_) ctx_.scheduler.cancel(s.decay_event);
    // Ports A and B carry the address and control lines: never inputs.
    for (int i = 0; i < 7; i++) {
        // This also forgets the board's drive: pins of ports C..G count as undriven until the next
        // set_input(), and with pup 0 their pull-ups are on. Neither changed() nor the observers
        // run here.
        st_[i] = PortState{};
        if (i <= int(Port::B)) st_[i].ext = st_[i].driven = pin_mask(kPins[i]);
    }
    st_[int(Port::A)].pcon = 0x3ff;   // address lines
    st_[int(Port::B)].pcon = 0x7ff;   // memory control
    spucr_ = 0x4;
    extint_ = 0;
    extintpnd_ = 0;
}

unsigned Ports::function(Port p, int pin) const
{
    const PortState& s = st_[int(p)];
    if (p == Port::A || p == Port::B) return (s.pcon >> pin) & 1;
    // Pins 0..4 fill bits 9..0, so pin 5 has bits 12..10 and pin 8 bits 21..19.
    if (p == Port::F && pin >= 5) return (s.pcon >> (10 + 3 * (pin - 5))) & 7;
    return (s.pcon >> (2 * pin)) & 3;
}

// Pins of ports C..G set to a function; port F's pins 5..8 have 3-bit fields.
uint32_t Ports::pins_set_to(Port p, unsigned code) const
{
    const PortState& s = st_[int(p)];
    if (p != Port::F) return pins_coded(s.pcon, code) & pin_mask(kPins[int(p)]);
    // The cleared upper fields would match code 0, hence the second mask down to pins 0..4.
    uint32_t pins = pins_coded(s.pcon & pin_mask(10), code) & pin_mask(5);
    for (int pin = 5; pin < kPins[int(p)]; pin++)
        if (function(p, pin) == code) pins |= 1u << pin;
    return pins;
}

uint32_t Ports::outputs(Port p) const
{
    const PortState& s = st_[int(p)];
    if (p == Port::A || p == Port::B) return ~s.pcon & pin_mask(kPins[int(p)]);
    return pins_set_to(p, kOutput);
}

// Undriven pins with their pull-up on read 1; floating ones their last
// level for a while, then 0.
uint32_t Ports::levels(Port p) const
{
    const PortState& s = st_[int(p)];
    uint32_t out = outputs(p);
    // A PUP bit of 0 means the pull-up is on.
    uint32_t pulled = ~out & ~s.driven & ~s.pup;
    // The four terms cover separate pins, provided update_floating() has trimmed `held` since the
    // last change of state.
    return ((s.pdat & out) | (s.ext & s.driven & ~out) | pulled | (s.held & s.held_level)) & pin_mask(kPins[int(p)]);
}

// Pins that begin to float keep the level they had; pins that stop
// floating forget it.
void Ports::update_floating(Port p, uint32_t before)
{
    if (p == Port::A || p == Port::B) return;
    PortState& s = st_[int(p)];
    uint32_t now_floating = ~outputs(p) & ~s.driven & s.pup & pin_mask(kPins[int(p)]);
    // Only pins that were not floating before start a new hold; the others keep their running
    // deadline.
    uint32_t fresh = now_floating & ~s.floating;
    s.floating = now_floating;
    s.held &= now_floating;
    if (!fresh) return;
    Picos at = now() + kFloatHold;
    for (int pin = 0; pin < kPins[int(p)]; pin++)
        if ((fresh >> pin) & 1) s.decay[pin] = at;
    s.held |= fresh;
    s.held_level = (s.held_level & ~fresh) | (before & fresh);
    // A pending event is due no later than `at`, because every hold lasts equally long; decay()
    // then schedules the next one for pins still held. A pin that floats at 0, is driven, and
    // floats again at 0.5 ms has its deadline moved to 1.5 ms, so the event at 1 ms leaves it
    // held.
    if (!ctx_.scheduler.pending(s.decay_event))
        s.decay_event = ctx_.scheduler.schedule_at(at, [this, p](Picos) { decay(p); });
}

void Ports::decay(Port p)
{
    PortState& s = st_[int(p)];
    s.decay_event = Scheduler::kNoEvent;
    // Taken while the expired pins are still in `held`, so that their drop to 0 shows up as a
    // change.
    uint32_t before = levels(p), released = 0;
    Picos next = kNever;
    for (int pin = 0; pin < kPins[int(p)]; pin++) {
        if (!((s.held >> pin) & 1)) continue;
        if (s.decay[pin] <= now())
            released |= 1u << pin;
        else
            next = std::min(next, s.decay[pin]);
    }
    s.held &= ~released;
    if (next != kNever) s.decay_event = ctx_.scheduler.schedule_at(next, [this, p](Picos) { decay(p); });
    // A pin held at 1 falls to 0 here, which on port G can fire a falling-edge EINT.
    changed(p, before);
    // An interrupt line left to float is a fault whether or not it is read.
    if (p == Port::G) {
        uint32_t eint = 0;
        for (int pin = 0; pin < 8; pin++)
            if (function(Port::G, pin) == kEint) eint |= 1u << pin;
        tell_floating(p, released & eint);
    }
}

// Inputs (and EINT pins) that nothing drives and no pull-up holds.
uint32_t Ports::floating(Port p) const
{
    if (p == Port::A || p == Port::B) return 0;
    const PortState& s = st_[int(p)];
    uint32_t in = pins_set_to(p, kInput);
    if (p == Port::G) in |= pins_set_to(p, kEint);
    return in & ~s.driven & s.pup;
}

void Ports::tell_floating(Port p, uint32_t pins)
{
    PortState& s = st_[int(p)];
    // `told` is kept until reset(), so a guest that polls a floating pin gets one message for it,
    // not one per read.
    uint32_t fresh = floating(p) & pins & ~s.told;
    for (int pin = 0; pin < kPins[int(p)]; pin++) {
        if (!((fresh >> pin) & 1)) continue;
        guest_error(std::string("P") + port_name(p) + std::to_string(pin) +
                    " is an input that nothing on the board drives, with its pull-up off (PUP" + port_name(p) +
                    " bit " + std::to_string(pin) + " = 1): it floats, and reads as 0 here");
    }
    s.told |= fresh;
}

void Ports::changed(Port p, uint32_t before)
{
    // Must come before levels(), which reads the `held` bits this call updates.
    update_floating(p, before);
    uint32_t after = levels(p);
    // Runs even if no level moved: a PCON write may just have made a pin an EINT whose active
    // level is already there.
    if (p == Port::G) eint_check(before, after);
    if (after == before) return;
    for (auto& fn : observers_) fn(p, before, after);
}

// EINTn on port G pin n when its PCONG field is 11; EXTINT holds 3 bits per
// line at bits 4n+2..4n: 000 low level, 001 high level, 01x falling edge,
// 10x rising edge, 11x both edges.
void Ports::eint_check(uint32_t before, uint32_t after)
{
    for (int n = 0; n < 8; n++) {
        if (function(Port::G, n) != 3) continue;
        bool was = (before >> n) & 1, is = (after >> n) & 1;
        if (was == is) continue;
        // For n = 5 the mode is bits 22..20 of EXTINT. Modes 0 and 1 fire nothing in this loop;
        // eint_levels() deals with them.
        unsigned mode = (extint_ >> (4 * n)) & 7;
        bool fire = false;
        if (mode >= 2 && mode <= 3) fire = was && !is;
        else if (mode >= 4 && mode <= 5) fire = !was && is;
        else if (mode >= 6) fire = true;
        if (!fire) continue;
        if (n < 4) {
            eint_[n].pulse();
        } else {
            // EINT4..7 share one request line, and the guest tells them apart by this bit: EINT6
            // sets bit 2.
            extintpnd_ |= 1u << (n - 4);
            eint_[4].pulse();
        }
    }
    eint_levels();
}

void Ports::eint_levels()
{
    uint32_t lv = levels(Port::G);
    bool shared = false;
    for (int n = 0; n < 8; n++) {
        unsigned mode = (extint_ >> (4 * n)) & 7;
        bool active = function(Port::G, n) == 3 && ((mode == 0 && !((lv >> n) & 1)) || (mode == 1 && ((lv >> n) & 1)));
        if (n < 4) {
            // In an edge mode the line is left to the pulses of eint_check().
            if (mode <= 1) eint_[n].set(active);
        } else if (active) {
            // The bit stays set after the level goes away, until the guest clears it through
            // EXTINTPND.
            extintpnd_ |= 1u << (n - 4);
            shared = true;
        }
    }
    bool any_level4 = false;
    for (int n = 4; n < 8; n++)
        if (((extint_ >> (4 * n)) & 7) <= 1 && function(Port::G, n) == 3) any_level4 = true;
    // The shared line is the OR of the active level-mode pins among EINT4..7. With no such pin it
    // is left alone, as the pulses of edge-mode pins use it too.
    if (any_level4) eint_[4].set(shared);
}

void Ports::set_input(Port p, int pin, bool level)
{
    PortState& s = st_[int(p)];
    uint32_t before = levels(p);
    s.driven |= 1u << pin;
    // The level is stored even if the pin is an output now; levels() shows it once PCON makes the
    // pin something else.
    s.ext = level ? s.ext | (1u << pin) : s.ext & ~(1u << pin);
    changed(p, before);
}

void Ports::release_input(Port p, int pin)
{
    PortState& s = st_[int(p)];
    uint32_t before = levels(p);
    s.driven &= ~(1u << pin);
    changed(p, before);
}

uint32_t Ports::read(uint32_t offset, unsigned)
{
    if (!clock_on()) return 0;
    for (int i = 0; i < 7; i++) {
        const Layout& l = kLayout[i];
        const PortState& s = st_[i];
        if (offset == l.pcon) return s.pcon;
        if (offset == l.pdat) {
            // Ports A and B give back the data latch, not the pin levels.
            if (i <= int(Port::B)) return s.pdat & pin_mask(kPins[i]);
            tell_floating(Port(i), pin_mask(kPins[i]));
            return levels(Port(i));
        }
        if (l.pup >= 0 && offset == uint32_t(l.pup)) return s.pup;
    }
    switch (offset) {
    case kSpucr: return spucr_;
    case kExtint: return extint_;
    case kExtintpnd: return extintpnd_;
    }
    return unknown_read(offset);
}

void Ports::write(uint32_t offset, uint32_t value, unsigned)
{
    if (!clock_on()) return;
    for (int i = 0; i < 7; i++) {
        const Layout& l = kLayout[i];
        PortState& s = st_[i];
        Port p = Port(i);
        // Has to be read before the register changes, as levels() depends on PCON, PDAT and PUP
        // alike.
        uint32_t before = levels(p);
        if (offset == l.pcon) {
            s.pcon = value;
            changed(p, before);
            return;
        }
        if (offset == l.pdat) {
            s.pdat = value & pin_mask(kPins[i]);
            changed(p, before);
            return;
        }
        if (l.pup >= 0 && offset == uint32_t(l.pup)) {
            s.pup = value & pin_mask(kPins[i]);
            changed(p, before);
            return;
        }
    }
    switch (offset) {
    case kSpucr: spucr_ = value & 7; return;
    case kExtint:
        extint_ = value & 0x77777777;
        // A new mode can make a level that is already present active, with no pin change to reveal
        // it.
        eint_levels();
        return;
    // Writing 1 clears a bit: 0x3 drops the requests of EINT4 and EINT5 and keeps the other two.
    case kExtintpnd: extintpnd_ &= ~(value & 0xf); return;
    }
    unknown_write(offset, value);
}

template <class State, class Io>
void Ports::port_fields(State& s, Io& io)
{
    io.fields(s.pcon, s.pdat, s.pup, s.ext, s.driven, s.told, s.floating, s.held, s.held_level, s.decay);
}

template <class Self, class Io>
void Ports::fields(Self& s, Io& io)
{
    io.fields(s.spucr_, s.extint_, s.extintpnd_);
}

void Ports::save(StateWriter& w) const
{
    for (const PortState& s : st_) {
        port_fields(s, w);
        w.event(s.decay_event);
    }
    fields(*this, w);
    for (const IrqLine& l : eint_) w.put(l.level());
}

void Ports::load(StateReader& r)
{
    for (int i = 0; i < 7; i++) {
        PortState& s = st_[size_t(i)];
        port_fields(s, r);
        const Port p = Port(i);
        // The callback cannot be stored, so it is built again here and must do the same as the one
        // in update_floating().
        r.event(s.decay_event, [this, p](Picos) { decay(p); });
    }
    fields(*this, r);
    // Loading does not go through changed(), so observers are not told of the restored levels.
    for (IrqLine& l : eint_) l.restore_level(r.get<bool>());
}

}  // namespace kavio
