// PWM timers: the register model (counts computed from virtual time, double
// buffering, manual update, one-shot and auto-reload, clock changes, the
// interrupt's pending bit in the controller), and the firmware's timers
// module on the board: calibrated software delays, timer-3 delays, the
// stopwatch and the time-out.
#include <gtest/gtest.h>

#include "core/device.h"
#include "firmware_fixture.h"
#include "soc/intc.h"
#include "soc/timers.h"

namespace kavio {
namespace {

using namespace pwm;

// ---- the model, register by register ----

class TimerModel : public ::testing::Test {
protected:
    Scheduler sched;
    SystemClock clock;
    Diagnostics diag;
    BoardContext ctx{sched, clock, diag};
    InterruptController ic{ctx};
    bool clock_on = true;
    PwmTimers timers{ctx,
                     {ic.line(intc::kTimer0), ic.line(intc::kTimer1), ic.line(intc::kTimer2), ic.line(intc::kTimer3),
                      ic.line(intc::kTimer4), ic.line(intc::kTimer5)},
                     [this] { return clock_on; }};

    void SetUp() override { clock.set_mclk(64'000'000); }

    static int source(int n) { return intc::kTimer0 - n; }
    bool pending(int n) const { return ic.pending() & (1u << source(n)); }
    void clear(int n) { ic.write(intc::kIIspc, 1u << source(n), 4); }
    uint32_t counter(int n) { return timers.read(tcnto(n), 4); }
    void tcon_field(int n, uint32_t bits)
    {
        uint32_t tcon = timers.read(kTcon, 4) & ~(0xfu << tcon_shift(n));
        timers.write(kTcon, tcon | (bits << tcon_shift(n)), 4);
    }
    // Loads timer n with `count` by a manual update, then starts it.
    void start(int n, uint32_t count, bool auto_reload = false)
    {
        timers.write(tcntb(n), count, 4);
        uint32_t reload = auto_reload ? reload_bit(n) : 0;
        tcon_field(n, kManualUpdate | reload);
        tcon_field(n, kStart | reload);
    }
    // Runs the scheduler event by event up to `t`.
    void run_to(Picos t)
    {
        while (sched.next_event_time() <= t) {
            sched.advance_to(sched.next_event_time());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(Picos d) { run_to(sched.now() + d); }
    size_t reports(Severity s) const { return diag.count(s); }
};

TEST_F(TimerModel, BuffersReachTheCounterOnlyByManualUpdate)
{
    EXPECT_EQ(counter(3), 0u) << "counter after reset";
    timers.write(tcntb(3), 1234, 4);
    timers.write(tcmpb(3), 99, 4);
    EXPECT_EQ(counter(3), 0u) << "a buffer write alone does not load";
    EXPECT_EQ(timers.read(tcntb(3), 4), 1234u);
    EXPECT_EQ(timers.read(tcmpb(3), 4), 99u);
    tcon_field(3, kManualUpdate);
    EXPECT_EQ(counter(3), 1234u) << "manual update, not started";
    run_for(ms(5));
    EXPECT_EQ(counter(3), 1234u) << "not started: no counting";

    // Held manual update keeps the counter at the buffer, even with start.
    tcon_field(3, kManualUpdate | kStart);
    run_for(ms(5));
    EXPECT_EQ(counter(3), 1234u);
    timers.write(tcntb(3), 77, 4);
    EXPECT_EQ(counter(3), 77u);
    EXPECT_EQ(timers.read(tcntb(5), 4), 0u) << "the other timers are untouched";
}

// One-shot counts, per timer, prescaler and divider: the count falls once
// per tick, the interrupt pends exactly when it reaches 0, and it stays there.
TEST_F(TimerModel, OneShotCountsDownAtItsClockAndInterruptsOnceAtZero)
{
    struct Case {
        int timer;
        uint32_t prescaler, mux;
        uint32_t count;
        uint64_t cycles_per_tick;   // of MCLK
    };
    const Case cases[] = {
        {0, 0, 0, 100, 2},        {1, 0, 1, 50, 4},        {2, 3, 2, 40, 32},     {3, 199, 4, 10, 6400},
        {3, 199, 7, 10, 6400},    {2, 63, 4, 31250, 2048}, {4, 255, 3, 7, 4096},  {5, 9, 0, 0xffff, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("timer " + std::to_string(c.timer) + " prescaler " + std::to_string(c.prescaler) + " mux " +
                     std::to_string(c.mux));
        timers.reset();
        ic.write(intc::kIIspc, intc::kSourceMask, 4);
        uint32_t shift = 8 * (c.timer / 2);
        timers.write(kTcfg0, c.prescaler << shift, 4);
        timers.write(kTcfg1, c.mux << (4 * c.timer), 4);
        Picos tick = clock.cycles(c.cycles_per_tick);
        EXPECT_EQ(timers.tick_of(c.timer), tick);

        start(c.timer, c.count);
        Picos t0 = sched.now();
        EXPECT_EQ(counter(c.timer), c.count);
        run_to(t0 + tick - 1);
        EXPECT_EQ(counter(c.timer), c.count) << "within the first tick";
        run_to(t0 + tick);
        EXPECT_EQ(counter(c.timer), c.count - 1);
        run_to(t0 + tick * (c.count / 2) + tick / 2);
        EXPECT_EQ(counter(c.timer), c.count - c.count / 2);
        run_to(t0 + tick * c.count - 1);
        EXPECT_EQ(counter(c.timer), 1u);
        EXPECT_FALSE(pending(c.timer));
        run_to(t0 + tick * c.count);
        EXPECT_EQ(counter(c.timer), 0u);
        EXPECT_TRUE(pending(c.timer));
        EXPECT_EQ(ic.pending() & ~(1u << source(c.timer)), 0u) << "only its own source";
        clear(c.timer);
        run_for(tick * (c.count + 10));
        EXPECT_EQ(counter(c.timer), 0u) << "one-shot stays at 0";
        EXPECT_FALSE(pending(c.timer)) << "and interrupts once";
    }
    EXPECT_EQ(reports(Severity::GuestError), 0u);
}

TEST_F(TimerModel, AutoReloadRepeatsWithTheBufferOfTheMoment)
{
    timers.write(kTcfg1, 0, 4);   // timer 1: 1/2, a tick of 2 cycles
    Picos tick = clock.cycles(2);
    start(1, 9, true);
    Picos t0 = sched.now();
    // The first period: 9 ticks down to 0, one tick at 0, then reload.
    run_to(t0 + 9 * tick);
    EXPECT_TRUE(pending(1));
    clear(1);
    EXPECT_EQ(counter(1), 0u);
    run_to(t0 + 10 * tick);
    EXPECT_EQ(counter(1), 9u);
    // A new count written while running waits for the next reload.
    timers.write(tcntb(1), 4, 4);
    run_to(t0 + 11 * tick);
    EXPECT_EQ(counter(1), 8u);
    run_to(t0 + 19 * tick);
    EXPECT_TRUE(pending(1));
    clear(1);
    run_to(t0 + 20 * tick);
    EXPECT_EQ(counter(1), 4u);
    // Periods of 5 ticks from here: count the interrupts over 10 of them.
    int interrupts = 0;
    for (int i = 1; i <= 50; i++) {
        run_to(t0 + (20 + i) * tick);
        if (pending(1)) {
            interrupts++;
            clear(1);
        }
    }
    EXPECT_EQ(interrupts, 10);

    // Clearing auto-reload turns it one-shot: it stops at the next 0.
    tcon_field(1, kStart);
    run_for(20 * tick);
    EXPECT_EQ(counter(1), 0u);
    clear(1);
    run_for(20 * tick);
    EXPECT_FALSE(pending(1));
}

TEST_F(TimerModel, StopFreezesTheCountAndStartResumesIt)
{
    timers.write(kTcfg0, 199 << 8, 4);
    timers.write(kTcfg1, 4 << 12, 4);   // timer 3 at 10 kHz
    start(3, 1000);
    run_for(us(100) * 300);
    EXPECT_EQ(counter(3), 700u);
    tcon_field(3, 0);
    run_for(seconds(1));
    EXPECT_EQ(counter(3), 700u) << "stopped";
    EXPECT_FALSE(pending(3));
    tcon_field(3, kStart);
    run_for(us(100) * 699);
    EXPECT_EQ(counter(3), 1u);
    run_for(us(100));
    EXPECT_TRUE(pending(3));
}

// A poll of TCNTOn may be jumped over only until the count next changes.
TEST_F(TimerModel, CountSaysWhenItNextChanges)
{
    timers.write(kTcfg0, 199 << 8, 4);
    timers.write(kTcfg1, 4 << 12, 4);   // timer 3 at 10 kHz
    EXPECT_EQ(timers.value_stable_until(tcnto(3)), kNever) << "stopped";
    start(3, 3);
    Picos t0 = sched.now();
    EXPECT_EQ(timers.value_stable_until(tcnto(3)), t0 + us(100));
    run_to(t0 + us(250));
    EXPECT_EQ(timers.value_stable_until(tcnto(3)), t0 + us(300));
    EXPECT_EQ(timers.value_stable_until(tcntb(3)), kNever) << "buffers change only by writes";
    run_to(t0 + us(300));
    EXPECT_EQ(counter(3), 0u);
    EXPECT_EQ(timers.value_stable_until(tcnto(3)), kNever) << "one-shot at 0";
}

// Prescaler, divider and MCLK changes take effect from the moment they
// happen, for a timer already counting.
TEST_F(TimerModel, ClockChangesApplyFromTheirMoment)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        uint64_t new_cycles_per_tick;
    };
    const Case cases[] = {
        {"prescaler", [this] { timers.write(kTcfg0, 3 << 8, 4); }, 8},
        {"divider", [this] { timers.write(kTcfg1, 2 << 12, 4); }, 8},
        {"MCLK", [this] { clock.set_mclk(32'000'000); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set_mclk(64'000'000);
        timers.reset();
        ic.write(intc::kIIspc, intc::kSourceMask, 4);
        timers.write(kTcfg0, 0, 4);
        timers.write(kTcfg1, 0, 4);   // timer 3: 2 cycles of 64 MHz per tick
        Picos old_tick = clock.cycles(2);
        start(3, 1000);
        run_for(old_tick * 400);
        EXPECT_EQ(counter(3), 600u);
        c.change();
        Picos new_tick = clock.cycles(c.new_cycles_per_tick);
        run_for(new_tick * 100);
        EXPECT_EQ(counter(3), 500u);
        run_for(new_tick * 500 - 1);
        EXPECT_FALSE(pending(3));
        run_for(1);
        EXPECT_TRUE(pending(3));
        EXPECT_EQ(counter(3), 0u);
    }
}

// The part of a tick already counted is not lost when the clock changes.
TEST_F(TimerModel, ClockChangeMidTickKeepsThePartCounted)
{
    timers.write(kTcfg1, 0, 4);
    start(3, 10);
    Picos tick = clock.cycles(2);
    run_for(tick / 2);
    timers.write(kTcfg0, 1 << 8, 4);   // twice as long
    run_for(tick - 1);
    EXPECT_EQ(counter(3), 10u);
    run_for(1);
    EXPECT_EQ(counter(3), 9u);
}

TEST_F(TimerModel, ReportsWhatItCannotTake)
{
    struct Case {
        const char* what;
        uint32_t offset, value;
        Severity severity;
    };
    const Case cases[] = {
        {"TCNTO3 is read-only", tcnto(3), 5, Severity::GuestError},
        {"beyond the last register", kSize, 1, Severity::GuestError},
        {"reserved TCON bits", kTcon, 1u << 5, Severity::GuestError},
        {"reserved divider code", kTcfg1, 8u << 4, Severity::GuestError},
        {"dead zone", kTcon, kDeadZone, Severity::NotModelled},
        {"DMA mode", kTcfg1, 1u << 24, Severity::NotModelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        diag.clear();
        timers.write(c.offset, c.value, 4);
        EXPECT_EQ(reports(c.severity), 1u);
    }
    // Timer 4 on its external clock: reported and held, never a crash.
    diag.clear();
    timers.reset();
    timers.write(kTcfg1, 4u << 16, 4);
    start(4, 100);
    EXPECT_EQ(reports(Severity::NotModelled), 1u);
    run_for(ms(10));
    EXPECT_EQ(counter(4), 100u);

    diag.clear();
    clock_on = false;
    timers.write(tcntb(0), 1, 4);
    EXPECT_EQ(reports(Severity::GuestError), 1u) << "written while CLKCON has the timer clock off";
}

// ---- the firmware's timers module on the board ----

using test::LibraryImage;

class TimerFirmware : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
    }
    // Virtual time a call takes.
    Picos timed(const char* fn, std::initializer_list<uint32_t> args = {}, Picos limit = seconds(120))
    {
        Picos t0 = board.now();
        board.call(fn, args, limit);
        return board.now() - t0;
    }
    uint32_t loop_ms() { return board.peek32(board.symbol("loop_ms")); }
    uint32_t loop_s() { return board.peek32(board.symbol("loop_s")); }
};

TEST_F(TimerFirmware, SoftwareDelaysReturnAtOnceBeforeCalibration)
{
    EXPECT_EQ(loop_ms(), 0u);
    EXPECT_EQ(loop_s(), 0u);
    EXPECT_LT(timed("sw_delay_ms", {1000}), us(10));
    EXPECT_LT(timed("sw_delay_s", {3}), us(10));
}

TEST_F(TimerFirmware, DelaysLastTheirTime)
{
    size_t errors = board.diag().count(Severity::GuestError);
    board.call("timers_init");
    EXPECT_EQ(board.diag().count(Severity::GuestError), errors) << "timers written with their clock off?";
    ASSERT_GT(loop_s(), 0u);
    struct Case {
        const char* fn;
        uint32_t n;
        Picos expected;
    };
    const Case cases[] = {
        {"sw_delay_ms", 500, ms(500)},     {"sw_delay_s", 1, seconds(1)},  {"timer3_delay_ms", 500, ms(500)},
        {"timer3_delay_s", 1, seconds(1)}, {"sw_delay_ms", 0, 0},          {"sw_delay_s", 0, 0},
        {"timer3_delay_ms", 0, 0},         {"timer3_delay_s", 0, 0},
        // loop_s * 1700 passes 32 bits: the delay must not wrap short.
        {"sw_delay_s", 1700, seconds(1700)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + "(" + std::to_string(c.n) + ")");
        double took = double(timed(c.fn, {c.n}, 2 * c.expected + seconds(1)));
        if (c.expected == 0)
            EXPECT_LT(took, double(us(10)));
        else
            EXPECT_NEAR(took, double(c.expected), 0.01 * double(c.expected));
    }
}

// The calibration stops the stopwatch after its million passes: loop_s is
// 10^10 over the ticks it counted, a quotient past 32 bits' dividend, and
// loop_ms a thousandth of it, truncated.
TEST_F(TimerFirmware, CalibrationDividesByTheTicksCounted)
{
    board.call("timers_init");
    uint64_t ticks = 0xffff - board.timers().count(3);
    ASSERT_GT(ticks, 1000u) << "the million passes take some 0.1 s";
    ASSERT_NE(10'000'000 % ticks, 0u) << "a count that leaves a remainder shows its part of the quotient";
    EXPECT_EQ(loop_s(), 10'000'000'000 / ticks);
    EXPECT_EQ(loop_ms(), loop_s() / 1000);
}

// loop_ms is loop_s / 1000 truncated: 1000 ms of delay fall short of a
// second by the truncated remainder, iteration for iteration. Each function's
// own cost, the time of a delay of 0, is taken off: the two need not cost
// the same, since where the code lies moves the cycle model's figures.
TEST_F(TimerFirmware, MillisecondsFallShortOfTheSecondByTheRemainder)
{
    board.call("timers_init");
    // One iteration's time: the difference of 2 and 1 ms is loop_ms of them.
    Picos one = timed("sw_delay_ms", {1}), two = timed("sw_delay_ms", {2});
    ASSERT_GT(two, one);
    ASSERT_EQ((two - one) % loop_ms(), 0u);
    Picos iteration = (two - one) / loop_ms();

    Picos second = timed("sw_delay_s", {1}) - timed("sw_delay_s", {0});
    Picos thousand = timed("sw_delay_ms", {1000}) - timed("sw_delay_ms", {0});
    uint32_t remainder = loop_s() - 1000 * loop_ms();
    EXPECT_LE(remainder, 999u);
    EXPECT_EQ(second - thousand, Picos(remainder) * iteration);
}

TEST_F(TimerFirmware, StopwatchCountsTenthsOfMillisecondsAndSaturates)
{
    board.call("timers_init");
    struct Case {
        Picos wait;
        uint32_t expected;
    };
    const Case cases[] = {{seconds(1), 10000}, {ms(250) + us(50), 2500}, {seconds(7), 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(to_ms(c.wait));
        board.call("timer3_start");
        board.run_for(c.wait);
        EXPECT_EQ(board.call("timer3_stop"), c.expected);
    }
    EXPECT_EQ(board.timers().count(3), 0u) << "stopped at 0 after saturating";
}

TEST_F(TimerFirmware, TimeoutExpiresAfterItsTicks)
{
    board.call("timers_init");
    for (uint32_t n : {1u, 25u, 5000u}) {
        SCOPED_TRACE(n);
        board.call("timer3_start_timeout", {n});
        Picos t0 = board.now();
        Picos end = t0 + us(100) * n;
        EXPECT_EQ(board.call("timer3_timeout"), 0u);
        board.run_until(end - us(5));
        EXPECT_EQ(board.call("timer3_timeout"), 0u) << "just before its ticks have passed";
        board.run_until(end + us(5));
        EXPECT_EQ(board.call("timer3_timeout"), 1u);
        board.run_for(ms(20));
        EXPECT_EQ(board.call("timer3_timeout"), 1u) << "and stays expired";
    }
    Picos t0 = board.now();
    board.call("timer3_start_timeout", {0});
    EXPECT_LT(board.now() - t0, us(10)) << "a time-out of 0 does not wait";
    EXPECT_EQ(board.call("timer3_timeout"), 1u) << "and is expired at once";
}

}  // namespace
}  // namespace kavio
