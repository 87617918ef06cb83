// The event scheduler: order by time, same-time order, lateness,
// cancellation and scheduling into the past.
#include <gtest/gtest.h>

#include <string>

#include "core/scheduler.h"

namespace kavio {
namespace {

// The two events at 10 are added after the one at 30, so "abc" shows that time decides first and
// scheduling order breaks the tie. An event due exactly at the current time runs; the one at 40
// stays queued.
TEST(Scheduler, RunsDueEventsInTimeThenSchedulingOrder)
{
    Scheduler s;
    std::string order;
    s.schedule_at(30, [&](Picos) { order += 'c'; });
    s.schedule_at(10, [&](Picos) { order += 'a'; });
    s.schedule_at(10, [&](Picos) { order += 'b'; });
    s.schedule_at(40, [&](Picos) { order += 'd'; });
    EXPECT_EQ(s.next_event_time(), 10u);
    s.advance_to(30);
    s.run_due();
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(s.next_event_time(), 40u);
}

TEST(Scheduler, TellsLatenessAndRunsPastEventsAtOnce)
{
    Scheduler s;
    s.advance_to(100);
    Picos late_a = 0, late_b = 0;
    // The clock already stands at 100, so this event is accepted 30 late and its callback is told
    // 100 - 70 = 30.
    s.schedule_at(70, [&](Picos l) { late_a = l; });
    s.schedule_in(0, [&](Picos l) { late_b = l; });
    s.run_due();
    EXPECT_EQ(late_a, 30u);
    EXPECT_EQ(late_b, 0u);
}

TEST(Scheduler, CancelledEventsNeverRunAndCancelTwiceIsHarmless)
{
    Scheduler s;
    int runs = 0;
    auto id = s.schedule_at(5, [&](Picos) { runs++; });
    s.cancel(id);
    s.cancel(id);
    s.cancel(Scheduler::kNoEvent);
    s.advance_to(10);
    s.run_due();
    EXPECT_EQ(runs, 0);
    // An empty queue shows that the event was dropped, not merely skipped when its time came.
    EXPECT_EQ(s.next_event_time(), kNever);
}

// A moved event runs once, at its new time, after the events already due
// then; its old id no longer names it.
TEST(Scheduler, RescheduledEventsRunOnceAtTheirNewTimeAndOrder)
{
    struct Case {
        Picos from, to;
        const char* order;
    };
    // In the last case m was scheduled first and its time stays 20, yet it runs after a and b: a
    // move gives the event a new place among its equals.
    for (const Case& c : {Case{5, 20, "abm"}, Case{30, 20, "abm"}, Case{30, 10, "mab"}, Case{20, 20, "abm"}}) {
        Scheduler s;
        std::string order;
        auto id = s.schedule_at(c.from, [&](Picos) { order += 'm'; });
        s.schedule_at(20, [&](Picos) { order += 'a'; });
        s.schedule_at(20, [&](Picos) { order += 'b'; });
        auto moved = s.reschedule(id, c.to);
        ASSERT_NE(moved, Scheduler::kNoEvent);
        EXPECT_FALSE(s.pending(id));
        EXPECT_TRUE(s.pending(moved));
        EXPECT_EQ(s.next_event_time(), std::min<Picos>(c.to, 20));
        s.cancel(id);   // the old id names nothing now
        s.advance_to(40);
        s.run_due();
        EXPECT_EQ(order, c.order) << "from " << c.from << " to " << c.to;
        // Once run, the event cannot be moved, and the refused call queues nothing at 50.
        EXPECT_EQ(s.reschedule(moved, 50), Scheduler::kNoEvent);
        EXPECT_EQ(s.next_event_time(), kNever);
    }
}

TEST(Scheduler, EventsScheduledByCallbacksRunWhenDue)
{
    Scheduler s;
    std::string order;
    s.schedule_at(10, [&](Picos) {
        order += 'a';
        // This is due at 10 while run_due is still working, so the same call must run it; c, due
        // at 15, waits for the next.
        s.schedule_in(0, [&](Picos) { order += 'b'; });
        s.schedule_in(5, [&](Picos) { order += 'c'; });
    });
    s.advance_to(10);
    s.run_due();
    EXPECT_EQ(order, "ab");
    s.advance_to(15);
    s.run_due();
    EXPECT_EQ(order, "abc");
}

TEST(Scheduler, ClockNeverMovesBackward)
{
    Scheduler s;
    s.advance_to(50);
    // A target before the current time is ignored, leaving the clock at 50.
    s.advance_to(20);
    EXPECT_EQ(s.now(), 50u);
}

}  // namespace
}  // namespace kavio
