/*
 * Keeps pending events in two structures that must change together: a map ordered by due time and
 * then sequence number, which run_due() takes from the front, and a vector sorted by id, which
 * leads from an id to its map key. The cached next event time is refreshed after the queue
 * changes. Events read by load() wait apart until reinstate() queues them.
 */
#include "scheduler.h"

#include <algorithm>

#include "state_io.h"

namespace kavio {

Scheduler::EventId Scheduler::schedule_at(Picos when, Callback cb)
{
    Key key{when, next_seq_++};
    EventId id = key.seq;
    queue_.emplace(key, std::make_pair(id, std::move(cb)));
    index_.push_back(key);
    update_next();
    return id;
}

std::vector<Scheduler::Key>::const_iterator Scheduler::find(EventId id) const
{
    auto it = std::lower_bound(index_.begin(), index_.end(), id, [](const Key& k, EventId i) { return k.seq < i; });
    return it != index_.end() && it->seq == id ? it : index_.end();
}

void Scheduler::cancel(EventId id)
{
    auto it = find(id);
    if (it == index_.end()) return;
    queue_.erase(*it);
    index_.erase(it);
    update_next();
}

Scheduler::EventId Scheduler::reschedule(EventId id, Picos when)
{
    auto it = find(id);
    if (it == index_.end()) return kNoEvent;
    // The map node is reused with its callback, and the push_back below fills the room the erase
    // left, so nothing is allocated.
    auto node = queue_.extract(*it);
    index_.erase(it);
    Key key{when, next_seq_++};
    node.key() = key;
    node.mapped().first = key.seq;
    queue_.insert(std::move(node));
    index_.push_back(key);
    update_next();
    return key.seq;
}

void Scheduler::run_due()
{
    while (!queue_.empty() && queue_.begin()->first.when <= *now_) {
        auto node = queue_.extract(queue_.begin());
        index_.erase(find(node.mapped().first));
        // The event has left both structures before its callback runs, so the callback may
        // schedule or cancel freely. Due at 900 with the clock at 1000, it is told 100.
        update_next();
        node.mapped().second(*now_ - node.key().when);
    }
}

void Scheduler::clear()
{
    queue_.clear();
    index_.clear();
    expected_.clear();
    update_next();
}

void Scheduler::save(StateWriter& w) const
{
    w.put(*now_);
    w.put(next_seq_);
    w.put(uint64_t(queue_.size()));
    for (const auto& [key, ev] : queue_) {
        w.put(ev.first);
        w.put(key.when);
    }
}

void Scheduler::load(StateReader& r)
{
    clear();
    r.get(*now_);
    r.get(next_seq_);
    // Each event takes 16 bytes: an 8-byte id and an 8-byte time.
    size_t n = r.length(16);
    for (size_t i = 0; i < n; i++) {
        EventId id = r.get<uint64_t>();
        Picos when = r.get<uint64_t>();
        // An id is the order of its scheduling, so it is below the next one.
        if (id == kNoEvent || id >= next_seq_ || !expected_.emplace(id, when).second)
            r.fail("an event id out of order");
    }
}

bool Scheduler::reinstate(EventId id, Callback cb)
{
    auto it = expected_.find(id);
    if (it == expected_.end()) return false;
    // The saved id is the sequence number again, which restores the order among events due
    // together.
    Key key{it->second, id};
    expected_.erase(it);
    queue_.emplace(key, std::make_pair(id, std::move(cb)));
    // Events come back in any order; the index keeps id order.
    index_.insert(std::upper_bound(index_.begin(), index_.end(), key,
                                   [](const Key& a, const Key& b) { return a.seq < b.seq; }),
                  key);
    update_next();
    return true;
}

}  // namespace kavio
