// The cycle model on the board: instruction sequences against their cycles
// counted by hand from the data sheet's rules, the memory controller's and
// SYSCFG's settings, the bus time other masters take, and the firmware's
// delays under it.
#include <gtest/gtest.h>

#include "board/board.h"
#include "firmware_fixture.h"
#include "timing_sequences.h"

namespace kavio::test {
namespace {

using namespace timing;

TEST(Timing, SequencesCostTheirDataSheetCycles)
{
    Board board;
    for (const Sequence& s : sequences()) {
        SCOPED_TRACE(s.name);
        unsigned want = s.model ? s.model : s.hand;
        EXPECT_EQ(run_sequence(board, s), want) << s.rule << (s.model ? std::string("; ") + s.why : "");
    }
}

TEST(Timing, FlatModelChargesTheSameForEveryInstruction)
{
    Board board(BoardConfig{4});
    for (const Sequence& s : sequences()) {
        if (s.stop_at || s.thumb) continue;
        SCOPED_TRACE(s.name);
        // A jump's target is the end, so every instruction but a skipped one runs.
        unsigned skipped = std::string(s.name).find("over one") != std::string::npos ? 1 : 0;
        EXPECT_EQ(run_sequence(board, s), 4 * (s.code.size() - skipped));
    }
}

// Every multiply's m = 1..4 internal cycles by the top bytes of its
// multiplier as the instruction runs: all zeros, or for the signed forms
// (MUL and MLA among them) all ones, end it early.
TEST(Timing, MultipliesTakeTheirMultipliersCycles)
{
    struct Form {
        const char* name;
        uint32_t code;
        int rs;              // the multiplier's register
        bool sign, thumb;
        unsigned others;     // the cycles but m: the fetch, other internal cycles
    } forms[] = {
        {"mul r0, r1, r2", 0xe0000291, 2, true, false, 2},
        {"mla r0, r1, r2, r3", 0xe0203291, 2, true, false, 2 + 1},
        {"umull r0, r1, r2, r3", 0xe0810392, 3, false, false, 2 + 1},
        {"umlal r0, r1, r2, r3", 0xe0a10392, 3, false, false, 2 + 2},
        {"smull r0, r1, r2, r3", 0xe0c10392, 3, true, false, 2 + 1},
        {"smlal r0, r1, r2, r3", 0xe0e10392, 3, true, false, 2 + 2},
        {"Thumb: muls r2, r1; movs r0, r0", 0x0000434a, 2, true, true, 1 + 1},
    };
    struct Value {
        uint32_t rs;
        unsigned m, m_unsigned;
    } values[] = {   // (0xffffffff stands for the code's end in a sequence)
        {0, 1, 1},          {0xff, 1, 1},       {0x100, 2, 2},       {0xffff, 2, 2},
        {0x10000, 3, 3},    {0xffffff, 3, 3},   {0x1000000, 4, 4},   {0x7fffffff, 4, 4},
        {0xfffffffe, 1, 4}, {0xffffff00, 1, 4}, {0xfffffeff, 2, 4},  {0xffff0000, 2, 4},
        {0xfeffffff, 4, 4}, {0xff000000, 3, 4}, {0x80000000, 4, 4},  {0xff7fffff, 3, 4},
    };
    // At the clock the board starts with, then at half of it (CLKSLOW's
    // slow mode at Fin / 2): a multiply's cycles follow the clock that runs
    // it.
    Board board;
    for (bool halved : {false, true}) {
        if (halved) {
            const Picos before = board.clock().period();
            board.bus().io_write(0x01d80008, 0x11, 4);
            ASSERT_EQ(board.clock().period(), 2 * before);
        }
        for (const Form& f : forms)
            for (const Value& v : values) {
                const std::string name = std::string(f.name) + " with r" + std::to_string(f.rs) + " = " + hex32(v.rs) +
                                         (halved ? " at half the clock" : "");
                SCOPED_TRACE(name);
                const Sequence s{name.c_str(), {f.code}, 0, "", {{f.rs, v.rs}}, {}, kCacheOff, 1, f.thumb};
                EXPECT_EQ(run_sequence(board, s), f.others + (f.sign ? v.m : v.m_unsigned));
            }
    }
}

// What each setting of the memory controller changes, on a sequence with
// sequential fetches, a non-sequential fetch and reads and writes.
TEST(Timing, MemoryControllerSettingsPriceTheBus)
{
    // mov; ldr r0, [r1]; str r0, [r1]: 1S, then 1S + 1N + 1I, then 2N.
    const Sequence s{"mov; ldr; str", {0xe3a00001, 0xe5910000, 0xe5810000}, 0, ""};
    struct Case {
        const char* what;
        uint32_t offset, value;
        unsigned cycles;
    } cases[] = {
        {"as the boot code leaves it", 0, 0, 2 + (2 + 5 + 1) + (5 + 4)},
        {"RAS-to-CAS 4 clocks (BANKCON6 Trcd 10)", 0x1c, 0x18008, 2 + (2 + 7 + 1) + (7 + 6)},
        {"CAS latency 3 (MRSRB6)", 0x2c, 0x30, 2 + (2 + 6 + 1) + (6 + 4)},
        {"bank 6 32 bits wide (BWSCON DW6 10)", 0x00, 0x12110102, 1 + (1 + 4 + 1) + (4 + 3)},
        {"bank 6 8 bits wide (BWSCON DW6 00)", 0x00, 0x10110102, 4 + (4 + 7 + 1) + (7 + 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        if (c.offset || c.value) board.bus().io_write(0x01c80000 + c.offset, c.value, 4);
        EXPECT_EQ(run_sequence(board, s), c.cycles);
    }
}

// The SDRAM refresh and the LCD DMA hold the bus for a share of the time,
// and every bus cycle of the CPU takes that much longer.
TEST(Timing, OtherBusMastersStretchTheBusCycles)
{
    Board board;
    std::vector<uint32_t> movs(64, 0xe3a00001);   // 64 sequential fetches, 128 bus cycles
    const Sequence s{"64 x mov", movs, 0, ""};
    run_sequence(board, s);
    Picos period = board.clock().period();
    auto timed = [&] {
        board.poke32(kCode + 4 * 64, 0xeafffffe);
        board.cpu().add_breakpoint(kCode + 4 * 64);
        board.cpu().set_pc(kCode);
        Picos t0 = board.now();
        board.run_for(ms(1));
        board.cpu().remove_breakpoint(kCode + 4 * 64);
        return double(board.now() - t0) / double(period * 128);
    };
    // Refresh every 999 cycles for Trp + Trc = 6.
    board.bus().io_write(kRefresh, 0x0080041b, 4);
    EXPECT_NEAR(timed(), 1.0 / (1.0 - 6.0 / 999.0), 1e-5);
    // The panel as the firmware sets it: 160 bytes a line of 80 x 2 x 13 + 4
    // + 4 cycles, in 16-byte bursts of 5 + 3 x 2 cycles.
    const std::pair<uint32_t, uint32_t> lcd[] = {{0x04, 0x00013cef}, {0x08, 0x16000000}, {0x10, 0x50},
                                                 {0x00, 0xd021}};
    for (auto [off, v] : lcd) board.bus().io_write(0x01f00000 + off, v, 4);
    double lcd_share = 160.0 / 16 * 11 / (80 * 2 * 13 + 4 + 4);
    EXPECT_NEAR(timed(), 1.0 / (1.0 - 6.0 / 999.0 - lcd_share), 1e-4);
    board.bus().io_write(0x01f00000, 0xd020, 4);   // display off
    EXPECT_NEAR(timed(), 1.0 / (1.0 - 6.0 / 999.0), 1e-5);
}

class TimingFirmware : public LibraryImage {};

// The delays are calibrated with the display dark; once it scans, its DMA
// takes a share of the bus and each delay-loop pass waits for it.
TEST_F(TimingFirmware, DelaysRunLongWhileTheDisplayScans)
{
    board.call("sys_init");
    board.call("timers_init");
    board.call("lcd_init");
    auto delay_ms = [&](uint32_t n) {
        Picos t0 = board.now();
        board.call("sw_delay_ms", {n});
        return to_ms(board.now() - t0);
    };
    board.call("lcd_off");
    EXPECT_NEAR(delay_ms(200), 200, 1);
    board.call("lcd_on");
    double on = delay_ms(200);
    EXPECT_GT(on, 206) << "the display's DMA takes about 5% of the bus";
    EXPECT_LT(on, 214);
}

}  // namespace
}  // namespace kavio::test
