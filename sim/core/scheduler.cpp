#include "scheduler.h"

namespace kavio {

Scheduler::EventId Scheduler::schedule_at(Picos when, Callback cb)
{
    Key key{when, next_seq_++};
    EventId id = key.seq;
    queue_.emplace(key, std::make_pair(id, std::move(cb)));
    index_.emplace(id, key);
    update_next();
    return id;
}

void Scheduler::cancel(EventId id)
{
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
    update_next();
}

Scheduler::EventId Scheduler::reschedule(EventId id, Picos when)
{
    auto it = index_.find(id);
    if (it == index_.end()) return kNoEvent;
    auto node = queue_.extract(it->second);
    auto index_node = index_.extract(it);
    Key key{when, next_seq_++};
    node.key() = key;
    node.mapped().first = key.seq;
    index_node.key() = key.seq;
    index_node.mapped() = key;
    queue_.insert(std::move(node));
    index_.insert(std::move(index_node));
    update_next();
    return key.seq;
}

void Scheduler::run_due()
{
    while (!queue_.empty() && queue_.begin()->first.when <= now_) {
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.mapped().first);
        update_next();
        node.mapped().second(now_ - node.key().when);
    }
}

void Scheduler::clear()
{
    queue_.clear();
    index_.clear();
    update_next();
}

}  // namespace kavio
