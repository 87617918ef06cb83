#include "history.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kavio {

namespace {

bool before_or_at(const History::Point& a, const History::Point& b)
{
    return a.insns != b.insns ? a.insns < b.insns : a.time <= b.time;
}

}  // namespace

namespace {
// Snapshots cost the run at most 1/kCostShare of its host time, and are
// at least kMinSpacing of host time and kMinInterval of virtual time apart.
constexpr double kCostShare = 20;
constexpr double kMinSpacing = 0.02;
constexpr Picos kMinInterval = ms(10);
// What the snapshots may hold (of their own): a program that rewrites much
// of SDRAM all the time gets a shorter history instead of the host's memory.
constexpr size_t kMaxBytes = size_t(200) << 20;
}  // namespace

History::History(Board& board, std::unique_ptr<Store> store, Picos length)
    : board_(board), store_(std::move(store)), length_(length)
{
    board_.on_input([this](const BoardInput& in) { on_input(in); });
}

History::~History() { board_.on_input(nullptr); }

size_t History::bytes() const
{
    size_t n = log_.size() * sizeof(Entry);
    for (const Entry& e : log_) n += e.input.text.size();
    return n + snapshot_bytes_;
}

History::Point History::begin() const { return snapshots_.empty() ? now() : snapshots_.front().at; }

void History::start()
{
    snapshots_.clear();
    snapshot_bytes_ = 0;
    log_.clear();
    log_base_ = 0;
    end_ = now();
    take_snapshot();
}

void History::take_snapshot()
{
    const void* previous = snapshots_.empty() ? nullptr : snapshots_.back().state.get();
    const auto t0 = std::chrono::steady_clock::now();
    snapshots_.push_back(Snapshot{now(), log_base_ + log_.size(), store_->take(previous)});
    snapshot_bytes_ += store_->bytes(snapshots_.back().state.get());
    snapshot_cost_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    running_ = 0;
}

// The oldest snapshots go once the next one is old enough to begin a
// history of the length asked for; the log before the first goes with them.
void History::thin()
{
    while (snapshots_.size() > 1 &&
           (end_.time - snapshots_[1].at.time >= length_ || (snapshot_bytes_ > kMaxBytes && snapshots_.size() > 2)))
        drop_first();
    while (!log_.empty() && log_base_ < snapshots_.front().log_index) {
        log_.pop_front();
        log_base_++;
    }
}

void History::drop_first()
{
    snapshot_bytes_ -= std::min(snapshot_bytes_, store_->bytes(snapshots_.front().state.get()));
    snapshots_.pop_front();
}

void History::ran(bool stop, Board::Arrival how, bool waited, double host)
{
    if (snapshots_.empty() || replaying_) return;
    end_ = now();
    if (stop) log_.push_back(Entry{Entry::Kind::Stop, end_, end_, waited, {}, 0, how});
    waited_ = waited;
    running_ += host;
    if (running_ >= std::max(kMinSpacing, kCostShare * snapshot_cost_) &&
        end_.time - snapshots_.back().at.time >= kMinInterval) {
        take_snapshot();
        thin();
    }
}

void History::stepping(Picos until)
{
    if (snapshots_.empty() || replaying_) return;
    log_.push_back(Entry{Entry::Kind::StepSlice, now(), now(), false, {}, until, Board::Arrival::Step});
}

void History::stepped()
{
    if (snapshots_.empty() || replaying_ || log_.empty()) return;
    log_.back().after = end_ = now();
}

void History::on_input(const BoardInput& in)
{
    // An input an event of the run gives is given again by the run again.
    if (snapshots_.empty() || replaying_ || board_.running()) return;
    if (in_past()) truncate_future();
    log_.push_back(Entry{Entry::Kind::Input, now(), now(), waited_, in, 0, Board::Arrival::Step});
}

// The run recorded after the board's point is dropped: the run goes on from
// here anew. The point itself is kept as a stop, as the board came here.
void History::truncate_future()
{
    const Point here = now();
    size_t keep = std::max(replayed_, log_base_) - log_base_;
    log_.resize(std::min(keep, log_.size()));
    while (snapshots_.size() > 1 && !before_or_at(snapshots_.back().at, here)) {
        snapshot_bytes_ -= std::min(snapshot_bytes_, store_->bytes(snapshots_.back().state.get()));
        snapshots_.pop_back();
    }
    end_ = here;
    log_.push_back(Entry{Entry::Kind::Stop, here, here, false, {}, 0, arrival_});
    waited_ = false;
}

size_t History::snapshot_for(uint64_t insns, std::optional<Picos> time) const
{
    for (size_t i = snapshots_.size(); i-- > 0;) {
        const Point& p = snapshots_[i].at;
        if (time ? before_or_at(p, Point{insns, *time}) : p.insns <= insns) return i;
    }
    return snapshots_.size();
}

void History::arrive(uint64_t insns, Board::Arrival how, std::optional<Picos> wait)
{
    if (board_.cpu().instructions() == insns && (!wait || board_.now() >= *wait)) return;
    if (board_.cpu().instructions() > insns) return;   // cannot be: a run again is the same run
    board_.run_to_position(insns, how, wait);
}

bool History::replay(size_t i, uint64_t insns, std::optional<Picos> time, Board::Arrival how)
{
    const Snapshot& s = snapshots_[i];
    replaying_ = true;
    store_->restore(s.state.get());
    size_t at = s.log_index - log_base_;
    for (; at < log_.size(); at++) {
        const Entry& e = log_[at];
        // A step belongs to the point it ends at, other entries to theirs.
        const Point& ends = e.kind == Entry::Kind::StepSlice ? e.after : e.at;
        if (time ? !before_or_at(ends, Point{insns, *time}) : ends.insns > insns) break;
        switch (e.kind) {
        case Entry::Kind::Stop: arrive(e.at.insns, e.how, e.waited ? std::optional<Picos>(e.at.time) : std::nullopt); break;
        case Entry::Kind::StepSlice:
            arrive(e.at.insns, Board::Arrival::Step, e.at.time);
            board_.step_instruction(e.until);
            break;
        case Entry::Kind::Input:
            arrive(e.at.insns, Board::Arrival::Step, e.waited ? std::optional<Picos>(e.at.time) : std::nullopt);
            board_.input(e.input);
            break;
        }
    }
    arrive(insns, how, time);
    arrival_ = how;
    replayed_ = log_base_ + at;
    replaying_ = false;
    return board_.cpu().instructions() == insns;
}

// Leaving the end for the past: a snapshot of it, so that coming back is a
// restore.
void History::leave_end()
{
    if (snapshots_.empty() || in_past()) return;
    if (!(snapshots_.back().at == end_)) take_snapshot();
}

bool History::go_to(uint64_t position, Board::Arrival how)
{
    if (snapshots_.empty()) return false;
    leave_end();
    size_t i = snapshot_for(position, std::nullopt);
    if (i == snapshots_.size()) {
        replay(0, snapshots_[0].at.insns, snapshots_[0].at.time, how);
        return false;
    }
    return replay(i, position, std::nullopt, how);
}

bool History::go_to(const Point& target)
{
    if (snapshots_.empty()) return false;
    leave_end();
    size_t i = snapshot_for(target.insns, target.time);
    if (i == snapshots_.size()) {
        replay(0, snapshots_[0].at.insns, snapshots_[0].at.time, Board::Arrival::Step);
        return false;
    }
    return replay(i, target.insns, target.time, Board::Arrival::Step);
}

History::Point History::snapshot_end(size_t i) const { return i + 1 < snapshots_.size() ? snapshots_[i + 1].at : end_; }

void History::scan(size_t i, const Point& to, const Noting& noting, const std::function<void(const Hit&)>& see)
{
    noting.arm(see);
    try {
        replay(i, to.insns, to.time, Board::Arrival::Step);
    } catch (...) {
        noting.disarm();
        replaying_ = false;
        throw;
    }
    noting.disarm();
}

std::optional<History::Hit> History::last_hit_before(const Noting& noting)
{
    gave_up_at_.reset();
    if (snapshots_.empty()) return std::nullopt;
    const Point here = now();
    leave_end();
    size_t i = snapshot_for(here.insns, here.time);
    if (i == snapshots_.size()) return std::nullopt;
    for (bool first = true;; i--, first = false) {
        // After a piece scanned (the first may be empty: the board at its
        // snapshot).
        if (!first && !(snapshots_[i + 1].at == here) && interrupted()) {
            gave_up_at_ = snapshots_[i + 1].at;
            return std::nullopt;
        }
        Point to = snapshot_end(i);
        if (!before_or_at(to, here)) to = here;
        std::optional<Hit> last;
        scan(i, to, noting, [&](const Hit& h) {
            if (h.position < here.insns) last = h;
        });
        if (last) return last;
        if (i == 0) return std::nullopt;
    }
}

std::optional<History::Hit> History::first_hit_after(const Noting& noting)
{
    gave_up_at_.reset();
    if (snapshots_.empty() || !in_past()) return std::nullopt;
    const Point here = now();
    const size_t from = snapshot_for(here.insns, here.time);
    for (size_t i = from; i < snapshots_.size(); i++) {
        if (i != from && interrupted()) {
            gave_up_at_ = snapshots_[i].at;
            return std::nullopt;
        }
        std::optional<Hit> first;
        scan(i, snapshot_end(i), noting, [&](const Hit& h) {
            if (!first && h.position > here.insns && h.position <= end_.insns) first = h;
        });
        if (first) return first;
    }
    return std::nullopt;
}

// ---- the board's own snapshots ----

namespace {

class BoardSnapshots : public History::Store {
public:
    explicit BoardSnapshots(Board& board) : board_(board) {}
    std::shared_ptr<const void> take(const void* previous) override
    {
        return board_.snapshot(static_cast<const BoardState*>(previous));
    }
    void restore(const void* state) override { board_.restore(*static_cast<const BoardState*>(state)); }
    size_t bytes(const void* state) const override { return static_cast<const BoardState*>(state)->own_bytes(); }

private:
    Board& board_;
};

}  // namespace

std::unique_ptr<History::Store> board_snapshots(Board& board) { return std::make_unique<BoardSnapshots>(board); }


}  // namespace kavio
