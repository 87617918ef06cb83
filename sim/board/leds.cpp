/*
 * Works out both LEDs again whenever the ports report a change on port B, and logs each change of
 * the pair with its time.
 */
#include "leds.h"
#include "core/state_io.h"

namespace kavio {

namespace {
constexpr int kLeftPin = 9;
constexpr int kRightPin = 10;
constexpr size_t kHistoryLimit = 4096;
}  // namespace

Leds::Leds(Scheduler& sched, Ports& ports) : sched_(sched), ports_(ports)
{
    ports_.observe([this](Port p, uint32_t, uint32_t) {
        if (p == Port::B) update();
    });
    // The observer runs on later changes, so the state at construction is taken here.
    update();
}

void Leds::update()
{
    bool l = ports_.is_output(Port::B, kLeftPin) && !ports_.level(Port::B, kLeftPin);
    bool r = ports_.is_output(Port::B, kRightPin) && !ports_.level(Port::B, kRightPin);
    // Port B activity that leaves both LEDs as they were adds no entry.
    if (l == left_ && r == right_) return;
    left_ = l;
    right_ = r;
    // Once the log is full, left_ and right_ still follow the pins.
    if (history_.size() < kHistoryLimit) history_.push_back(Change{sched_.now(), l, r});
}

template <class Self, class Io>
void Leds::fields(Self& s, Io& io)
{
    io.fields(s.left_, s.right_);
}

void Leds::save(StateWriter& w) const
{
    fields(*this, w);
    w.put(uint64_t(history_.size()));
}

void Leds::load(StateReader& r)
{
    fields(*this, r);
    // A length can shorten the log but not rebuild entries, so a shorter log stays as it is.
    if (size_t n = size_t(r.get<uint64_t>()); n < history_.size()) history_.resize(n);
}

}  // namespace kavio
