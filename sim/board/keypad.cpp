/*
 * Presses and releases are scheduler events that change the bit mask held_, and a read of the bank
 * turns that mask into column bits at that moment. press(), release() and the taps all go through
 * schedule(), whose callback drops its own entry from events_ and calls set_key(), which also
 * drives the key-down line. events_ mirrors what is pending, so that reset, destruction and saving
 * can find it.
 */
#include "keypad.h"
#include "core/state_io.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace kavio {

using namespace keypad;

Keypad::Keypad(BoardContext& ctx, Ports& ports) : Device(ctx, "KEYPAD"), ports_(ports) { reset(); }

Keypad::~Keypad()
{
    for (const auto& e : events_) ctx_.scheduler.cancel(e.first);
}

void Keypad::reset()
{
    for (const auto& e : events_) ctx_.scheduler.cancel(e.first);
    events_.clear();
    held_ = 0;
    line_falls_ = 0;
    ports_.release_input(Port::G, kLinePin);
}

void Keypad::board_reset()
{
    // A key held across the reset pulls the line low again without counting as a fall, since the
    // counting is done in set_key().
    line_falls_ = 0;
    if (held_)
        ports_.set_input(Port::G, kLinePin, false);
    else
        ports_.release_input(Port::G, kLinePin);
}

// Returns the key so that the check can sit inside an expression, ahead of a shift by it.
int Keypad::check(int key)
{
    if (key < 0 || key >= kKeys)
        throw std::invalid_argument("keypad: no key " + std::to_string(key) + "; scan codes are 0 to 15");
    return key;
}

// Rows are selected by a low address bit 1..4; the columns of every selected
// row are wired together, so their pressed keys combine.
uint8_t Keypad::columns(uint32_t offset) const
{
    // With keys 0 and 5 held (held_ = 0x21), offset 0 selects all rows and clears bits 3 and 2,
    // giving 0xf3. Offset 0x1c leaves just row 0 selected and gives 0xf7.
    uint8_t cols = 0x0f;
    for (int row = 0; row < kRows; row++) {
        if (offset & (2u << row)) continue;
        for (int col = 0; col < 4; col++)
            if ((held_ >> (4 * row + col)) & 1) cols &= uint8_t(~(8u >> col));
    }
    return uint8_t(0xf0 | cols);
}

uint32_t Keypad::read(uint32_t offset, unsigned size)
{
    // A wrong size is reported, but the read still goes on.
    if (size != 1) guest_error("keypad read of " + std::to_string(size) + " bytes; the matrix is byte-wide");
    // Without nGCS3 on its pin the bank is never selected: nothing drives the bus.
    if (ports_.function(Port::B, kChipSelectPin) != 1) {
        guest_error("keypad read while port B pin 8 is not nGCS3");
        // The same value as a matrix with no key pressed.
        return 0xff;
    }
    return columns(offset);
}

void Keypad::write(uint32_t offset, uint32_t value, unsigned)
{
    guest_error("write of " + hex32(value) + " to the keypad matrix at offset " + hex32(offset) + "; it only reads");
}

void Keypad::set_key(int key, bool down)
{
    // The line falls when the first key goes down; a second key pressed meanwhile adds no fall.
    bool was_up = held_ == 0;
    held_ = down ? uint16_t(held_ | (1u << key)) : uint16_t(held_ & ~(1u << key));
    if (was_up && held_) line_falls_++;
    // A held key pulls the line low; released, it is left to its pull-up.
    if (held_)
        ports_.set_input(Port::G, kLinePin, false);
    else
        ports_.release_input(Port::G, kLinePin);
}

void Keypad::schedule(Picos at, int key, bool down)
{
    // The callback needs its own event id, which is known once schedule_at() has returned, so both
    // share a cell that is filled afterwards. The callback must not run before that.
    auto id = std::make_shared<Scheduler::EventId>(Scheduler::kNoEvent);
    *id = ctx_.scheduler.schedule_at(at, change_event(key, down, id));
    events_.emplace(*id, Change{key, down});
}

Scheduler::Callback Keypad::change_event(int key, bool down, std::shared_ptr<Scheduler::EventId> id)
{
    return [this, key, down, id](Picos) {
        events_.erase(*id);
        set_key(key, down);
    };
}

void Keypad::press(int key, Picos at) { schedule(at, check(key), true); }

void Keypad::release(int key, Picos at) { schedule(at, check(key), false); }

void Keypad::tap(int key, Picos at, Picos duration)
{
    check(key);
    press(key, at);
    release(key, at + duration);
}

void Keypad::tap(std::initializer_list<int> keys, Picos at, Picos duration)
{
    // All keys are checked before any is scheduled, so a bad one late in the list leaves no half
    // of a chord behind.
    for (int k : keys) check(k);
    for (int k : keys) tap(k, at, duration);
}

void Keypad::bouncing_tap(int key, Picos at, Picos duration, int bounces, Picos step)
{
    check(key);
    if (bounces < 0) throw std::invalid_argument("keypad: a negative number of bounces");
    // The last closing comes at 2 * bounces * step and must precede the final release. With 3
    // bounces of 500 us that is 3000 us, so the press must last longer; with no other key held,
    // the line falls four times.
    if (Picos(2 * bounces) * step >= duration)
        throw std::invalid_argument("keypad: the bounces outlast the press of key " + std::to_string(key));
    press(key, at);
    for (int b = 0; b < bounces; b++) {
        release(key, at + (2 * b + 1) * step);
        press(key, at + (2 * b + 2) * step);
    }
    release(key, at + duration);
}

template <class Self, class Io>
void Keypad::fields(Self& s, Io& io)
{
    io.fields(s.held_, s.line_falls_);
}

void Keypad::save(StateWriter& w) const
{
    fields(*this, w);
    w.put(uint64_t(events_.size()));
    for (const auto& [id, c] : events_) {
        w.event(id);
        w.put(uint8_t(c.key));
        w.put(c.down);
    }
}

void Keypad::load(StateReader& r)
{
    fields(*this, r);
    events_.clear();
    size_t n = r.length(10);
    for (size_t i = 0; i < n; i++) {
        auto id = std::make_shared<Scheduler::EventId>(r.event_id());
        // Braces evaluate from left to right, so the key is read before the direction, as save()
        // wrote them.
        Change c{r.in_range<uint8_t>(0, kKeys - 1, "key"), r.get<bool>()};
        r.reinstate(*id, change_event(c.key, c.down, id));
        if (*id != Scheduler::kNoEvent) events_.emplace(*id, c);
    }
}

}  // namespace kavio
