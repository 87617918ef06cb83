// The keypad: the simulated matrix and key-down line, and the firmware's
// keypad driver reading it on the board: scan order, debouncing, press
// times, time-outs, waiting for one key, and the interrupt hook.
#include <gtest/gtest.h>

#include <vector>

#include "board/keypad.h"
#include "board/loader.h"
#include "firmware_fixture.h"
#include "soc/intc.h"

namespace kavio {
namespace {

// ---- the matrix model ----

class KeypadMatrix : public ::testing::Test {
protected:
    Scheduler sched;
    SystemClock clock;
    Diagnostics diag;
    BoardContext ctx{sched, clock, diag};
    Ports ports{ctx, {}};
    Keypad keypad{ctx, ports};

    // Moves from event to event so that run_due finds the clock at each event's own time, then
    // goes on to t. Events due exactly at t are run too, which is why tests stop at ms(10) - 1 or
    // ms(101) - 1 to look just before a key changes.
    void run_to(Picos t)
    {
        while (sched.next_event_time() <= t) {
            sched.advance_to(sched.next_event_time());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    uint8_t row(uint32_t offset) { return uint8_t(keypad.read(offset, 1)); }
    bool line() const { return ports.level(Port::G, keypad::kLinePin); }
};

TEST_F(KeypadMatrix, RowsReadTheirColumnsAndTheLineFollowsTheKeys)
{
    EXPECT_TRUE(line()) << "no key held";
    // Each offset has one of address bits 1 to 4 low and so drives one row: 0xfd row 0, 0xfb row
    // 1, 0xf7 row 2, 0xef row 3.
    for (uint32_t off : {0xfdu, 0xfbu, 0xf7u, 0xefu}) EXPECT_EQ(row(off), 0xff);

    struct Case {
        std::vector<int> keys;
        uint8_t fd, fb, f7, ef;   // the four row reads
        uint8_t e1;               // rows 0 to 3 driven at once: offset 0xe1
    };
    // Key k sits in row k / 4 and pulls down column bit 3 - k % 4. Key 0x5 is thus row 1, bit 2,
    // and reads 0xfb. Rows driven together combine their low bits: keys 0x1, 0xc and 0xe give 0xfb
    // & 0xf5 = 0xf1 at offset 0xe1.
    const Case cases[] = {
        {{0x0}, 0xf7, 0xff, 0xff, 0xff, 0xf7},
        {{0x3}, 0xfe, 0xff, 0xff, 0xff, 0xfe},
        {{0x5}, 0xff, 0xfb, 0xff, 0xff, 0xfb},
        {{0xa}, 0xff, 0xff, 0xfd, 0xff, 0xfd},
        {{0xf}, 0xff, 0xff, 0xff, 0xfe, 0xfe},
        {{0x4, 0x6}, 0xff, 0xf5, 0xff, 0xff, 0xf5},
        {{0x1, 0xc, 0xe}, 0xfb, 0xff, 0xff, 0xf5, 0xf1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        for (int k : c.keys) keypad.press(k, sched.now());
        // Lets the scheduler run the presses set for the current time before the line and the rows
        // are read.
        run_to(sched.now() + us(1));
        EXPECT_FALSE(line());
        EXPECT_EQ(row(0xfd), c.fd);
        EXPECT_EQ(row(0xfb), c.fb);
        EXPECT_EQ(row(0xf7), c.f7);
        EXPECT_EQ(row(0xef), c.ef);
        EXPECT_EQ(row(0xe1), c.e1);
        // 0x1e holds address bits 1 to 4 high and the other low-byte bits low, so a model that
        // decoded any of those others would show here.
        EXPECT_EQ(row(0x1e), 0xff) << "no row driven";
        EXPECT_EQ(row(0xffd), c.fd) << "only address bits 1 to 4 choose";
        for (int k : c.keys) keypad.release(k, sched.now());
        run_to(sched.now() + us(1));
        EXPECT_TRUE(line());
    }
    EXPECT_EQ(diag.count(Severity::GuestError), 0u);
}

TEST_F(KeypadMatrix, KeysActAtTheirTimes)
{
    // Key 9 is down from 10 to 60 ms and the chord of 2 and 7 from 20 to 30 ms within it, so
    // releasing the chord must not raise the line.
    keypad.tap(9, ms(10), ms(50));
    keypad.tap({2, 7}, ms(20), ms(10));
    run_to(ms(10) - 1);
    EXPECT_EQ(keypad.held(), 0);
    run_to(ms(10));
    EXPECT_EQ(keypad.held(), 1 << 9);
    run_to(ms(25));
    EXPECT_EQ(keypad.held(), (1 << 9) | (1 << 2) | (1 << 7));
    run_to(ms(30));
    EXPECT_EQ(keypad.held(), 1 << 9);
    EXPECT_FALSE(line());
    run_to(ms(60));
    EXPECT_EQ(keypad.held(), 0);
    EXPECT_TRUE(line());
    EXPECT_EQ(keypad.line_falls(), 1u) << "the line stayed low from 10 to 60 ms";
}

TEST_F(KeypadMatrix, BouncingContactOpensAndClosesBeforeItSettles)
{
    keypad.bouncing_tap(0xb, ms(1), ms(100), 3, us(500));
    std::vector<bool> seen;
    // Samples twice in each 500 us contact interval. The contact is closed from 1 ms, open from
    // 1.5 ms, closed from 2 ms and so on through three bounces, then stays closed from 4 ms. That
    // makes four falls of the line: the first contact and one after each bounce.
    for (Picos t = ms(1); t < ms(5); t += us(250)) {
        run_to(t);
        seen.push_back(keypad.held(0xb));
    }
    const std::vector<bool> expected = {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(keypad.line_falls(), 4u);
    // The hold counts from the first contact, not from the end of the bouncing: 1 ms + 100 ms =
    // 101 ms.
    run_to(ms(101) - 1);
    EXPECT_TRUE(keypad.held(0xb));
    run_to(ms(101));
    EXPECT_FALSE(keypad.held(0xb));
}

TEST_F(KeypadMatrix, BadInputIsRefusedWithItsReason)
{
    EXPECT_THROW(keypad.press(16, 0), std::invalid_argument);
    EXPECT_THROW(keypad.release(-1, 0), std::invalid_argument);
    // Key 1 is valid and 20 is not, so the whole chord has to be checked before any of it is
    // scheduled. The run to 10 ms below would bring out a key 1 left in the queue.
    EXPECT_THROW(keypad.tap({1, 20}, 0, ms(1)), std::invalid_argument);
    EXPECT_THROW(keypad.bouncing_tap(1, 0, ms(1), 3, ms(1)), std::invalid_argument) << "bounces outlast the press";
    try {
        keypad.press(42, 0);
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("42"), std::string::npos) << e.what();
    }
    EXPECT_EQ(keypad.held(), 0) << "a refused chord presses nothing";
    run_to(ms(10));
    EXPECT_EQ(keypad.held(), 0);

    keypad.write(0xfd, 0, 1);
    keypad.read(0xfd, 4);
    EXPECT_EQ(diag.count(Severity::GuestError), 2u) << "writes and wide reads of the matrix";

    keypad.press(0, sched.now());
    run_to(sched.now() + us(1));
    // 0x6ff has bit 8 clear, which takes PB8 away from the bank select. Key 0 is held and would
    // read 0xf7 in row 0, but the read now returns 0xff and counts a third guest error.
    ports.write(0x08, 0x6ff, 4);   // PCONB: PB8 an output, not nGCS3
    EXPECT_EQ(row(0xfd), 0xff) << "the bank is never selected";
    EXPECT_EQ(diag.count(Severity::GuestError), 3u);
}

TEST_F(KeypadMatrix, ResetDropsHeldAndScheduledKeys)
{
    // At the reset, key 3 is held and the tap of key 4 is still 4 ms away, so both held state and
    // queued events have to go.
    keypad.press(3, 0);
    keypad.tap(4, ms(5), ms(5));
    run_to(ms(1));
    keypad.reset();
    EXPECT_EQ(keypad.held(), 0);
    EXPECT_TRUE(line());
    run_to(ms(20));
    EXPECT_EQ(keypad.held(), 0);
    // kNever means that the scheduler has no event left.
    EXPECT_EQ(sched.next_event_time(), kNever);
}

// ---- the firmware's keypad driver on the board ----

using test::LibraryImage;

// Both results lie above the key codes 0x0 to 0xf, so neither can be taken for a key.
constexpr uint32_t kFailure = 0xff, kTimeout = 0xfe;
constexpr uint32_t kBitKeypad = 1u << 24, kBitGlobal = 1u << 26;

// Calls the driver's functions on the simulated board while key events play out in board time.
// SetUp initialises the system and then the keypad, in that order, before each test. The
// key_count, key and key_ms helpers read what the test interrupt handler recorded in guest memory,
// one byte per code and two per press time.
class KeypadFirmware : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
        board.call("keypad_init");
    }
    Keypad& keys() { return board.keypad(); }
    Picos now() { return board.now(); }
    // Entries are 4 bytes wide, so this is entry 32, the one that keypad_open and keypad_close
    // change.
    uint32_t slot() { return board.peek32(loader::kHandlerTable + 4 * 32); }
    uint32_t intmsk() { return board.intc().mask(); }
    uint32_t key_count() { return board.peek32(board.symbol("test_key_count")); }
    uint8_t key(int i) { return board.peek8(board.symbol("test_keys") + i); }
    uint16_t key_ms(int i) { return board.peek16(board.symbol("test_key_ms") + 2 * i); }
    // Where keypad_getchartime is to store the press time.
    uint32_t scratch() { return board.symbol("test_press_ms"); }
};

TEST_F(KeypadFirmware, ScanFindsTheKeyOfTheFirstRowAndHighestBit)
{
    struct Case {
        std::vector<int> held;
        uint32_t expected;
    };
    // The lowest row with a key wins, and in that row the highest low column bit, which is the
    // lowest key code. Keys 0x7, 0x4 and 0x6 pull row 1 to 0xf4; bit 3 is the highest one low, so
    // the scan gives 0x4. The order of the list has no effect.
    std::vector<Case> cases = {
        {{}, kFailure},   {{0x9, 0x5}, 0x5}, {{0xe, 0x3}, 0x3}, {{0x7, 0x4, 0x6}, 0x4},
        {{0xf, 0xd}, 0xd}, {{0xc, 0x8}, 0x8}, {{0x2, 0x1, 0xb}, 0x1},
    };
    for (int k = 0; k < 16; k++) cases.push_back({{k}, uint32_t(k)});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held));
        for (int k : c.held) keys().press(k, now());
        EXPECT_EQ(board.call("keypad_scan"), c.expected);
        for (int k : c.held) keys().release(k, now());
    }
}

TEST_F(KeypadFirmware, PressEndedWithinTheSettleTimeFails)
{
    // The key closes at 5 ms and opens again at 15 ms, before the driver has finished letting the
    // contact settle, so there is no key left to find.
    keys().tap(6, now() + ms(5), ms(10));
    Picos release = now() + ms(15);
    EXPECT_EQ(board.call("keypad_getchar"), kFailure);
    EXPECT_GE(now(), release + ms(100)) << "the release wait and its pause still run";
}

TEST_F(KeypadFirmware, GetcharReturnsAfterReleaseAndPause)
{
    // The key opens at 5 + 200 = 205 ms and the call returns about 100 ms after that, so a caller
    // gets the code well after the key went down.
    keys().tap(0xa, now() + ms(5), ms(200));
    Picos release = now() + ms(205);
    EXPECT_EQ(board.call("keypad_getchar"), 0xau);
    EXPECT_NEAR(to_ms(now() - release), 100.0, 1.0);
}

TEST_F(KeypadFirmware, GetchartimeReportsThePressTime)
{
    keys().tap(7, now() + ms(5), ms(500));
    EXPECT_EQ(board.call("keypad_getchartime", {scratch()}), 7u);
    // The stored time is the 500 ms hold alone; neither the 5 ms before the press nor the pause
    // after the release is counted.
    EXPECT_NEAR(board.peek16(scratch()), 500, 1);
}

TEST_F(KeypadFirmware, TimeoutOfZeroExpiresAtOnceEvenWithAKeyHeld)
{
    keys().press(3, now());
    Picos t0 = now();
    // The bound is checked before the key line counts, so a key already down does not win over a
    // bound of 0.
    EXPECT_EQ(board.call("keypad_timeout_getchar", {0}), kTimeout);
    EXPECT_LT(now() - t0, us(20));
}

TEST_F(KeypadFirmware, TimeoutBoundsEachWait)
{
    // The bound counts polls of the key line at the calibrated rate of the
    // delay loop; a poll costs as much as a delay pass only in the flat
    // model (on the board's timing it is cheaper, and the bound shorter), so
    // the delays are calibrated again there.
    board.cpu().set_cycles_per_insn(4);
    board.call("timers_init");
    struct Case {
        const char* what;
        Picos down, held;   // from the call; held 0: no press
        uint32_t expected;
        Picos min, max;     // time the call takes
    };
    // The tap ends at 300 + 200 = 500 ms, and the 100 ms pause brings the return to about 600 ms.
    // The long press is seen at 800 ms, and its release wait then runs a further full second,
    // giving 1.8 s plus the driver's own delays, while the key stays down until 3.8 s.
    const Case cases[] = {
        {"a tap within the bound", ms(300), ms(200), 0x2, ms(599), ms(610)},
        {"no key", 0, 0, kTimeout, seconds(1), ms(1300)},
        // The release wait has its own full bound, whatever the press wait used.
        {"held past the bound", ms(800), seconds(3), kTimeout, ms(1900), ms(2200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picos t0 = now();
        if (c.held) keys().tap(0x2, t0 + c.down, c.held);
        uint32_t r = board.call("keypad_timeout_getchar", {1});
        Picos took = now() - t0;
        EXPECT_EQ(r, c.expected);
        EXPECT_GE(took, c.min);
        EXPECT_LE(took, c.max);
        if (c.held > seconds(1)) {
            EXPECT_TRUE(keys().held(0x2)) << "returned without waiting for the release";
            // Lets the long press end, so that a case added after it would start with no key held.
            board.run_until([&] { return !keys().held(0x2); }, seconds(4));
        }
    }
}

TEST_F(KeypadFirmware, WaitKeydownIgnoresOtherKeys)
{
    // Key 0x2 is held long enough to be read but is the wrong one, and 0x6 is down for just 20 ms,
    // less than the 30 ms settle time. The call returns at 500 + 30 = 530 ms, without waiting for
    // 0x5 to be released.
    Picos t0 = now();
    keys().tap(0x2, t0 + ms(10), ms(100));
    keys().tap(0x6, t0 + ms(250), ms(20));
    keys().tap(0x5, t0 + ms(500), ms(1000));
    board.call("keypad_wait_keydown", {0x5});
    EXPECT_NEAR(to_ms(now() - (t0 + ms(500))), 30.0, 0.5);
    EXPECT_TRUE(keys().held(0x5));
}

TEST_F(KeypadFirmware, InitConfiguresTheKeyDownLineAndTheBank)
{
    Ports& p = board.ports();
    EXPECT_EQ(p.function(Port::G, 1), 3u) << "PG1 is EINT1";
    // A clear bit turns the pull-up on, so bit 1 must read 0.
    EXPECT_EQ(p.pup(Port::G) & 0x2, 0u) << "with its pull-up";
    EXPECT_EQ(board.io_read(0x01d20050), 0x22222222u) << "EINT1 on falling edges, the other lines untouched";
    EXPECT_EQ(p.function(Port::B, 8), 1u) << "PB8 is nGCS3";
    EXPECT_EQ(board.clkpow().clkcon() & 0x488, 0x488u) << "GPIO, BDMA and timer clocks";
}

TEST_F(KeypadFirmware, OpenAndCloseSetSlotAndMask)
{
    uint32_t isr = board.symbol("test_keypad_isr"), dummy = board.symbol("isr_KEYPAD_dummy");
    ASSERT_EQ(intmsk() & (kBitGlobal | kBitKeypad), kBitGlobal | kBitKeypad) << "all masked after sys_init";
    // Sources that never request here, unmasked as another driver might.
    constexpr uint32_t kAdcRtc = 0x3;
    board.bus().io_write(0x01e0000c, intmsk() & ~kAdcRtc, 4);
    // Has the two unmasked sources at 0 and the rest at 1, so a driver that wrote a fixed mask
    // instead of changing its own bits would fail the comparisons below.
    uint32_t others = intmsk() & ~(kBitGlobal | kBitKeypad);

    // A press while masked leaves the source pending; opening discards it.
    keys().tap(0x1, now(), ms(1));
    board.run_for(ms(2));
    ASSERT_TRUE(board.intc().pending() & kBitKeypad);
    // The second round starts from what keypad_close left, with the global bit already clear, and
    // must end the same way.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        board.call("keypad_open", {isr});
        EXPECT_EQ(slot(), isr);
        EXPECT_EQ(intmsk(), others) << "keypad and global unmasked, the rest kept";
        EXPECT_FALSE(board.intc().pending() & kBitKeypad);
        board.call("keypad_close");
        EXPECT_EQ(slot(), dummy);
        EXPECT_EQ(intmsk(), others | kBitKeypad) << "the global bit stays as it was";
    }
    board.run_for(ms(10));
    EXPECT_EQ(key_count(), 0u) << "no interrupt reached the handler";
    EXPECT_FALSE(board.fatal());
}

TEST_F(KeypadFirmware, InterruptHandlerReadsEachPressOnce)
{
    board.call("keypad_open", {board.symbol("test_keypad_isr")});
    Picos t0 = now();
    keys().tap(0x1, t0 + ms(50), ms(200));
    keys().bouncing_tap(0xa, t0 + ms(600), ms(120));
    keys().tap(0xf, t0 + ms(1000), ms(300));
    // The last key opens at 1300 ms, which leaves the handler 200 ms to finish with it.
    board.run_for(ms(1500));
    ASSERT_FALSE(board.fatal()) << board.fatal_message();
    // The plain taps give one fall each and the bouncing one four: 1 + 4 + 1 = 6. The handler must
    // still record three presses, so edges that arrive during a bounce may not count as new ones.
    EXPECT_EQ(keys().line_falls(), 6u) << "the bounce gave extra edges";
    // Stops the test here on a wrong count, since the loop below reads three entries.
    ASSERT_EQ(key_count(), 3u);
    const uint8_t codes[] = {0x1, 0xa, 0xf};
    const uint16_t times[] = {200, 120, 300};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(key(i), codes[i]);
        EXPECT_NEAR(key_ms(i), times[i], 1);
    }
    EXPECT_FALSE(board.intc().pending() & kBitKeypad);
}

TEST_F(KeypadFirmware, BouncingPressIsReadOnceByPolling)
{
    keys().bouncing_tap(0xd, now() + ms(5), ms(150));
    EXPECT_EQ(board.call("keypad_getchar"), 0xdu);
    // The first call returned after the release, so for this whole second the line is high and an
    // edge remembered from the bounce would show as a key.
    EXPECT_EQ(board.call("keypad_timeout_getchar", {1}), kTimeout) << "no second press left behind";
}

}  // namespace
}  // namespace kavio
