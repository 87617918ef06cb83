// The run's history, for going back in it: snapshots of the whole board
// taken every so often as it runs forward, and a log of what changed the run
// from outside between them (inputs, the debugger's single steps and the
// places where it stopped the board), so that any earlier point can be
// reached again exactly, by restoring the nearest snapshot before it and
// running forward from there. The board is deterministic: the same state
// and the same inputs at the same points give the same run.
//
// A point of the run is its instruction count (loops jumped over counted as
// run) with the virtual time (which goes on while an idle CPU waits). The
// history reaches from its beginning (the oldest snapshot kept) to its end,
// the furthest point the run has reached; while the board is at an earlier
// point it is in the past, and going forward is done by running forward
// again along the recorded run up to the end, from where the run goes on.
//
// What the log cannot replay cuts the history: a debugger's write to memory
// or registers, or a reset, drops all of it before that moment, and the
// history begins again there. An input given in the past drops the recorded
// run after that point instead: the run goes on from there anew.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/board.h"
#include "watchpoints.h"

namespace kavio {

class History {
public:
    struct Point {
        uint64_t insns = 0;
        Picos time = 0;
        bool operator==(const Point&) const = default;
    };

    // The board's state as a whole, kept and brought back.
    class Store {
    public:
        virtual ~Store() = default;
        // `previous` (or null) is the last one taken, to share what is unchanged.
        virtual std::shared_ptr<const void> take(const void* previous) = 0;
        virtual void restore(const void* state) = 0;
        // What a state holds that the one taken before it does not share.
        virtual size_t bytes(const void* state) const = 0;
    };

    // Keeps `length` of virtual time (at least; less when the snapshots would
    // hold more than 200 MB of their own). Snapshots are spaced by the
    // host's time spent running: 20 times what the last one took, at least
    // 20 ms, so that they cost the run about 5 % and going back an
    // instruction runs again about as long as the run took since the
    // snapshot before it. Where they are changes nothing of the run.
    History(Board& board, std::unique_ptr<Store> store, Picos length);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    Point now() const { return {board_.cpu().instructions(), board_.now()}; }
    Point begin() const;
    Point end() const { return end_; }
    bool empty() const { return snapshots_.empty(); }
    bool in_past() const { return !snapshots_.empty() && now() != end_; }
    // The debugger is told the number of snapshots and what they take.
    size_t snapshots() const { return snapshots_.size(); }
    size_t log_entries() const { return log_.size(); }
    // Memory the history holds: its snapshots' own bytes and the log.
    size_t bytes() const;

    // ---- the run going forward (the debugger lets the board run) ----
    // Called after every piece of the live run (Board::run_until): a
    // snapshot is taken when one is due, old ones are dropped. `stop`: the
    // run stopped there for the debugger, as `how` tells (a breakpoint, a
    // watchpoint, a fault); a run again must stop there too. `waited`: it
    // ended by its time (and the debugger's interrupt stopped it there).
    // `host`: the wall time the piece took.
    void ran(bool stop, Board::Arrival how, bool waited, double host = 0);
    // Around a piece of a single step of the live run
    // (Board::step_instruction(until)).
    void stepping(Picos until);
    void stepped();
    // Starts recording from the board as it is now; again after the
    // debugger changed memory or registers, or reset the board: what was
    // before is no longer the run's past.
    void start();
    void cut() { start(); }

    // ---- going back ----
    // Hits of the debugger's breakpoints and watchpoints as the run went, found
    // by running it again with notes instead of stops.
    struct Hit {
        uint64_t position = 0;   // a breakpoint: before its instruction; a watchpoint: after the access
        bool watch = false;
        uint32_t addr = 0;       // the breakpoint's
        Watchpoints::Hit access; // a watchpoint's
    };
    // Notes hits: `arm(note)` is called before a run again, with what to call
    // at each hit, `disarm()` after it (the stub sets notes for its breakpoints
    // and watchpoints).
    struct Noting {
        std::function<void(std::function<void(const Hit&)>)> arm;
        std::function<void()> disarm;
    };
    // Brings the board to `target` (a point or a position) along the
    // recorded run: the state is then the one the run had there (for a
    // bare position, the one just before its instruction runs). Nothing is
    // noted. False when the target lies before the history's beginning
    // (the board is then at the beginning).
    bool go_to(uint64_t position, Board::Arrival how);
    bool go_to(const Point& target);
    // The last hit before the board's position, if any, going back through
    // the history; the board is left where it was.
    std::optional<Hit> last_hit_before(const Noting& noting);
    // The first hit after the board's position up to the end, if any.
    std::optional<Hit> first_hit_after(const Noting& noting);
    // Asked between the pieces (snapshot to snapshot) a search runs again:
    // true ends it early, with no hit (the debugger's interrupt).
    void set_interrupt_check(std::function<bool()> fn) { interrupted_ = std::move(fn); }
    // After a search that found no hit: where it gave up, if it was
    // interrupted; no hit lies between there and where it began.
    std::optional<Point> gave_up_at() const { return gave_up_at_; }

private:
    struct Snapshot {
        Point at;
        size_t log_index;   // log entries before it are in its state
        std::shared_ptr<const void> state;
    };
    struct Entry {
        enum class Kind { Stop, StepSlice, Input };
        Kind kind;
        Point at;
        Point after;           // a step: where its piece ended
        bool waited = false;   // time went on to `at.time` as the run's end time
        BoardInput input;
        Picos until = 0;       // a step's piece: its end time
        Board::Arrival how = Board::Arrival::Breakpoint;
    };
    void on_input(const BoardInput& in);
    void truncate_future();
    void take_snapshot();
    void thin();
    void drop_first();
    void leave_end();
    size_t snapshot_for(uint64_t insns, std::optional<Picos> time) const;
    // Restores snapshot `i` and runs to the position (with the entries at
    // it that are not steps) or to the point; true when it got there.
    bool replay(size_t i, uint64_t insns, std::optional<Picos> time, Board::Arrival how);
    void arrive(uint64_t insns, Board::Arrival how, std::optional<Picos> wait);
    // Runs again from snapshot `i` to the point `to`, showing every hit to `see`.
    void scan(size_t i, const Point& to, const Noting& noting, const std::function<void(const Hit&)>& see);
    Point snapshot_end(size_t i) const;

    Board& board_;
    std::unique_ptr<Store> store_;
    Picos length_;
    double running_ = 0;          // host seconds run since the last snapshot
    double snapshot_cost_ = 0;    // host seconds the last snapshot took
    size_t snapshot_bytes_ = 0;   // what the snapshots hold of their own
    std::deque<Snapshot> snapshots_;
    std::deque<Entry> log_;
    size_t log_base_ = 0;   // index of log_.front() since the start
    Point end_;
    bool replaying_ = false;
    bool waited_ = false;                            // how the live run's last piece ended
    size_t replayed_ = 0;                            // log entries the last run again went through
    Board::Arrival arrival_ = Board::Arrival::Step;  // how it arrived
    std::function<bool()> interrupted_;
    std::optional<Point> gave_up_at_;
    bool interrupted() const { return interrupted_ && interrupted_(); }
};

// The store of the board's own snapshots (Board::snapshot, Board::restore).
std::unique_ptr<History::Store> board_snapshots(Board& board);

}  // namespace kavio
