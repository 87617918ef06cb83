// Event scheduler on the virtual clock. Devices schedule a callback for the
// moment something changes (a timer reaches 0, a FIFO slot drains); the CPU
// runs in slices up to the next event. Events due at the same time run in the
// order they were scheduled; a callback learns how late it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "time.h"

namespace kavio {

class Scheduler {
public:
    Scheduler() = default;
    // Its words may be bound elsewhere (bind_words).
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    using Callback = std::function<void(Picos late)>;
    using EventId = uint64_t;
    static constexpr EventId kNoEvent = 0;

    Picos now() const { return *now_; }

    // Moves the clock forward; never backward. Used by the CPU and the runner.
    void advance_to(Picos t) { if (t > *now_) *now_ = t; }
    void advance_by(Picos d) { *now_ += d; }
    // Takes back time counted for work that did not happen (instructions of
    // a block after a stop in its middle); no event ran in between.
    void take_back(Picos d) { *now_ = d < *now_ ? *now_ - d : 0; }

    // An event scheduled in the past runs at the next run_due(), late.
    EventId schedule_at(Picos when, Callback cb);
    EventId schedule_in(Picos delay, Callback cb) { return schedule_at(*now_ + delay, std::move(cb)); }
    // Cancelling an event that already ran (or kNoEvent) does nothing.
    void cancel(EventId id);
    // Moves a pending event to `when` as if it were cancelled and its
    // callback scheduled anew (among events due together it then runs
    // last) and returns its new id; kNoEvent when `id` is not pending. Costs
    // no allocation, for devices that move one event at every access.
    EventId reschedule(EventId id, Picos when);
    bool pending(EventId id) const { return find(id) != index_.end(); }

    // Read at every block the CPU runs, so it is kept rather than looked up.
    Picos next_event_time() const { return next_; }
    // The CPU's translated code adds the time of its blocks to the clock
    // and looks at the CPU when it reaches the next event or the CPU's cap,
    // whichever comes first. It keeps both words where it reaches them
    // best: the scheduler uses those (their values moved there) while they
    // are bound, its own again after bind_words(nullptr, nullptr).
    void bind_words(Picos* clock, Picos* limit)
    {
        Picos* c = clock ? clock : &own_[0];
        Picos* l = limit ? limit : &own_[1];
        *c = *now_;
        *l = *limit_;
        now_ = c;
        limit_ = l;
    }
    // `lead`: the CPU is looked at that much earlier (what it may still have
    // to charge for the block before when it is looked at).
    void set_cap(Picos t, Picos lead = 0)
    {
        cap_ = t;
        lead_ = lead;
        update_limit();
    }

    // Runs every event due at or before now, including ones scheduled by the
    // callbacks themselves while they run.
    void run_due();

    void clear();

    // Saving and restoring: save() writes the clock and the pending events'
    // ids and times; load() empties the queue and takes them back as
    // expected events, each of which its model then reinstates with its
    // callback (same time, same order among events due together).
    // unclaimed() tells how many expected events no model took back.
    void save(class StateWriter& w) const;
    void load(class StateReader& r);
    bool reinstate(EventId id, Callback cb);
    size_t unclaimed() const { return expected_.size(); }
    // When a pending event is due (kNever when it is not pending).
    Picos when(EventId id) const
    {
        auto it = find(id);
        return it == index_.end() ? kNever : it->when;
    }

private:
    struct Key {
        Picos when;
        uint64_t seq;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
    };
    void update_next()
    {
        next_ = queue_.empty() ? kNever : queue_.begin()->first.when;
        update_limit();
    }
    void update_limit()
    {
        Picos l = next_ < cap_ ? next_ : cap_;
        *limit_ = l > lead_ ? l - lead_ : 0;
    }
    // The pending event of an id (an id is its event's seq), or end().
    std::vector<Key>::const_iterator find(EventId id) const;

    Picos own_[2] = {0, kNever};
    Picos* now_ = &own_[0];
    Picos next_ = kNever;
    Picos cap_ = kNever;
    Picos lead_ = 0;
    Picos* limit_ = &own_[1];   // the earlier of next_ and cap_
    uint64_t next_seq_ = 1;
    std::map<Key, std::pair<EventId, Callback>> queue_;
    // The pending events in the order of their ids. New ids are the largest,
    // and the events moved or cancelled most are the newest ones, so the
    // vector changes at its end, without allocating or hashing.
    std::vector<Key> index_;
    std::unordered_map<EventId, Picos> expected_;   // loaded, not yet reinstated
};

}  // namespace kavio
