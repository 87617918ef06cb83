// The L3 bus driver of the real image, seen on the codec's pins: the levels
// of L3DATA, L3MODE and L3CLOCK, the bytes the codec decodes, and the LED
// pins that share port B. Then the codec model's timing checks, driven from
// the host with chosen timings.
#include <algorithm>
#include <cmath>

#include "audio_fixture.h"

namespace kavio::test {
namespace {

using L3Bus = AudioBoard;

TEST_F(L3Bus, InitRaisesModeAndClockAndKeepsTheLedLevels)
{
    struct Case {
        const char* leds;
        uint32_t lit;
        uint32_t pdatb;
    };
    const Case cases[] = {
        {"both dark", 0, 0x630}, {"left lit", 1, 0x430}, {"right lit", 2, 0x230}, {"both lit", 3, 0x030}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leds);
        board.call("led_off", {3});
        if (c.lit) board.call("led_on", {c.lit});
        auto trace = register_accesses_of([&] { board.call("L3_init"); });
        EXPECT_EQ(writes_to(trace, kPdatb), std::vector<uint32_t>{c.pdatb});
        EXPECT_TRUE(writes_to(trace, kPdata).empty()) << "L3DATA keeps its level";
        EXPECT_TRUE(board.ports().is_output(Port::A, 9));
        EXPECT_TRUE(board.ports().is_output(Port::B, 4));
        EXPECT_TRUE(board.ports().is_output(Port::B, 5));
        EXPECT_EQ(board.leds().left(), bool(c.lit & 1));
        EXPECT_EQ(board.leds().right(), bool(c.lit & 2));
        EXPECT_EQ(board.clkpow().clkcon() & 0x480, 0x480u);
    }
}

TEST_F(L3Bus, ByteGoesOutLeastSignificantBitFirstInItsMode)
{
    struct Case {
        uint8_t byte;
        uint32_t mode;
    };
    const Case cases[] = {{0x16, kAddrMode}, {0xa5, kDataMode}, {0x81, kAddrMode}, {0x7e, kDataMode}};
    board.call("L3_init");
    L3Recorder pins(board);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "byte " << hex32(c.byte) << (c.mode ? " data" : " address"));
        pins.clear();
        board.codec().clear_l3_log();
        auto trace = register_accesses_of([&] { board.call("L3_putByte", {c.byte, c.mode}); });

        auto edges = pins.rising_edges();
        ASSERT_EQ(edges.size(), 8u);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(edges[size_t(i)].data, bool((c.byte >> i) & 1)) << "bit " << i;
            EXPECT_EQ(edges[size_t(i)].mode, c.mode == kDataMode) << "bit " << i;
        }
        // L3MODE holds the mode from the first change of the byte until
        // after its last rising edge; in data mode it never moves.
        const auto& ch = pins.changes();
        size_t last_rise = 0;
        for (size_t i = 1; i < ch.size(); i++)
            if (ch[i].clock && !ch[i - 1].clock) last_rise = i;
        for (size_t i = 0; i <= last_rise; i++) EXPECT_EQ(ch[i].mode, c.mode == kDataMode) << "change " << i;
        if (c.mode == kAddrMode) {
            EXPECT_TRUE(ch.front().clock) << "L3MODE falls while L3CLOCK is high";
        } else {
            for (const auto& l : ch) EXPECT_TRUE(l.mode);
        }
        EXPECT_TRUE(ch.back().mode);
        EXPECT_TRUE(ch.back().clock);
        EXPECT_EQ(ch.back().data, bool(c.byte & 0x80));

        EXPECT_EQ(writes_to(trace, kPdatb).size(), 18u);
        EXPECT_EQ(writes_to(trace, kPdata).size(), 8u);
        ASSERT_EQ(board.codec().l3_log().size(), 1u);
        EXPECT_EQ(board.codec().l3_log()[0].value, c.byte);
        EXPECT_EQ(board.codec().l3_log()[0].address, c.mode == kAddrMode);
    }
    EXPECT_TRUE(board.codec().violations().empty()) << reports();
}

TEST_F(L3Bus, EveryPdatbWriteCarriesTheLedLevelsFromTheLedModule)
{
    board.call("L3_init");
    for (uint32_t lit = 0; lit < 4; lit++) {
        SCOPED_TRACE(::testing::Message() << "LEDs lit: " << lit);
        board.call("led_off", {3});
        if (lit) board.call("led_on", {lit});
        size_t changes = board.leds().history().size();
        auto trace = register_accesses_of([&] {
            board.call("L3_putByte", {0x14, kAddrMode});
            board.call("L3_putByte", {0x1f, kDataMode});
        });
        auto writes = writes_to(trace, kPdatb);
        ASSERT_EQ(writes.size(), 36u);
        for (uint32_t w : writes) {
            EXPECT_EQ((w >> 9) & 1, (lit & 1) ? 0u : 1u) << hex32(w);
            EXPECT_EQ((w >> 10) & 1, (lit & 2) ? 0u : 1u) << hex32(w);
            EXPECT_EQ(w & ~0x630u, 0u) << hex32(w);
        }
        EXPECT_EQ(board.leds().history().size(), changes) << "no LED flickers during the transfer";
        EXPECT_EQ(board.call("led_status", {1}), lit & 1);
        EXPECT_EQ(board.call("led_status", {2}), lit >> 1);
    }
}

// ---- the codec's timing checks, with the pins driven from the host ----

class L3Timing : public AudioBoard {
protected:
    // One byte: [mode set-up] then per bit: clock falls, data after
    // `data_after_fall`, clock rises `low` after the fall, `high` until the
    // next fall; the mode returns high `mode_hold` after the last rise and
    // the bus rests for `gap`. With `data_hold` set, each next bit is put on
    // L3DATA that long after the rising edge instead.
    struct Shape {
        Picos mode_setup = us(2), low = us(2), data_after_fall = 0, high = us(2), mode_hold = us(2), gap = us(2);
        Picos data_hold = kNever;
    };

    void lines(bool mode, bool clock) { board.bus().io_write(kPdatb, 0x600 | (mode << 4) | (clock << 5), 4); }
    void data(bool d) { board.bus().io_write(kPdata, uint32_t(d) << 9, 4); }
    void wait(Picos t) { board.scheduler().advance_by(t); }

    void send(uint8_t byte, bool address, const Shape& s)
    {
        bool early = s.data_hold != kNever;
        if (address) {
            lines(false, true);
            wait(s.mode_setup);
        }
        for (int i = 0; i < 8; i++) {
            lines(!address, false);
            if (early && i > 0) {
                wait(s.low);
            } else {
                wait(s.data_after_fall);
                data((byte >> i) & 1);
                wait(s.low - s.data_after_fall);
            }
            lines(!address, true);
            if (i == 7) {
                wait(s.mode_hold);
            } else if (early) {
                wait(s.data_hold);
                data((byte >> (i + 1)) & 1);
                wait(s.high - s.data_hold);
            } else {
                wait(s.high);
            }
        }
        lines(true, true);
        wait(s.gap);
    }
};

TEST_F(L3Timing, EachMinimumIsCheckedAndAShortfallReported)
{
    using namespace uda1341;
    struct Case {
        const char* what;
        Shape shape;
        bool on_address;   // the shape is the address byte's, else the data bytes'
        bool clocked;      // the codec runs at 15625 fs, so 64 fs bounds the clock
        Timing timing;
        Picos measured;
        std::vector<Timing> also = {};   // shortfalls the shape causes as well
    };
    auto shape = [](auto change) {
        Shape s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"clock high", shape([](Shape& s) { s.high = ns(200); }), false, false, kClockHigh, ns(200)},
        {"clock low", shape([](Shape& s) { s.low = ns(220); }), false, false, kClockLow, ns(220)},
        {"data set-up", shape([](Shape& s) { s.data_after_fall = s.low - ns(100); }), false, false, kDataSetup, ns(100)},
        {"data hold", shape([](Shape& s) { s.data_hold = ns(10); }), false, false, kDataHold, ns(10)},
        {"mode set-up", shape([](Shape& s) { s.mode_setup = ns(100); }), true, false, kModeSetup, ns(100)},
        {"mode hold", shape([](Shape& s) { s.mode_hold = ns(150); }), true, false, kModeHold, ns(150)},
        // The clock is high between bytes, so a short halt is a short high time too.
        {"halt", shape([](Shape& s) { s.mode_hold = ns(100); s.gap = ns(80); }), false, false, kHalt, ns(180),
         {kClockHigh}},
        {"cycle at 64 fs", shape([](Shape& s) { s.low = s.high = ns(400); }), false, true, kClockCycle, ns(800)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.codec().reset();
        board.diag().clear();
        if (c.clocked) board.codec().set_clocks(15625, 4e6, false);
        send(0x14, true, c.on_address ? c.shape : Shape{});
        send(0x1f, false, c.on_address ? Shape{} : c.shape);
        send(0x20, false, c.on_address ? Shape{} : c.shape);
        const auto& log = board.codec().l3_log();
        ASSERT_EQ(log.size(), 3u) << "bytes are decoded in spite of the timing";
        EXPECT_EQ(log[1].value, 0x1f);
        bool found = false;
        for (const auto& v : board.codec().violations()) {
            bool expected =
                v.which == c.timing || std::find(c.also.begin(), c.also.end(), v.which) != c.also.end();
            EXPECT_TRUE(expected) << kTimingLimits[v.which].name << " " << v.measured;
            if (v.which == c.timing && v.measured == c.measured) found = true;
        }
        EXPECT_TRUE(found) << reports();
        Picos limit = board.codec().minimum(c.timing);
        std::string shortfall = std::to_string(std::lround(double(limit - c.measured) / 1000.0)) + ".0 ns";
        EXPECT_NE(reports().find(kTimingLimits[c.timing].name), std::string::npos) << reports();
        EXPECT_NE(reports().find("short by " + shortfall), std::string::npos) << reports();
    }
}

TEST_F(L3Timing, GenerousTimingRaisesNothing)
{
    Shape s;
    board.codec().set_clocks(15625, 4e6, false);
    send(0x14, true, s);
    send(0x1f, false, s);
    send(0x16, true, s);
    send(0xa3, false, s);
    EXPECT_TRUE(board.codec().violations().empty()) << reports();
    EXPECT_EQ(board.codec().state().volume, 0x1fu);
    EXPECT_EQ(board.codec().state().power, 3u);
}

}  // namespace
}  // namespace kavio::test
