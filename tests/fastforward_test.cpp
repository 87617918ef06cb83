// Skipping idle loops changes nothing that can be observed: the console, its
// timing, the register trace and the instruction count are the same with and
// without it.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

struct Observed {
    std::string console;
    std::vector<Picos> times;
    std::vector<Bus::Access> trace;
    uint64_t instructions;
    uint64_t skipped;
};

Observed run_player(bool skip, Picos how_long)
{
    BoardConfig cfg;
    cfg.idle_skip = skip;
    Board board(cfg);
    board.load(firmware_path("kavio.elf"));
    board.bus().set_trace(true);
    board.run_for(how_long);
    return {board.console(), board.console_times(), board.bus().trace(), board.cpu().instructions(),
            board.cpu().skipped_instructions()};
}

TEST(IdleSkip, LeavesEveryObservableResultAsItWas)
{
    Observed slow = run_player(false, ms(400));
    Observed fast = run_player(true, ms(400));
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_GT(fast.skipped, fast.instructions / 2) << "the console waits and the final loop are idle";
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.times, slow.times);
    EXPECT_EQ(fast.instructions, slow.instructions);
    ASSERT_EQ(fast.trace.size(), slow.trace.size());
    for (size_t i = 0; i < fast.trace.size(); i++) {
        const auto &a = fast.trace[i], &b = slow.trace[i];
        ASSERT_TRUE(a.time == b.time && a.pc == b.pc && a.addr == b.addr && a.value == b.value && a.write == b.write)
            << "access " << i << " at " << hex32(a.addr);
    }
}

// The calibrated delay loops jump forward in one step; the time they take,
// the instruction count and the counter left in memory are unchanged.
TEST(IdleSkip, CountedDelayLoopsEndAsIfTheyHadRun)
{
    struct Result {
        Picos calibrated, ms, s;
        uint64_t instructions, skipped;
        std::vector<uint8_t> stack;
        uint32_t loop_s;
    };
    auto run = [](bool skip) {
        BoardConfig cfg;
        cfg.idle_skip = skip;
        Board board(cfg);
        board.load(firmware_path("kavio-lib.elf"));
        board.call("sys_init");
        board.call("timers_init");
        Result r{};
        r.calibrated = board.now();
        board.call("sw_delay_ms", {30});
        r.ms = board.now();
        board.call("sw_delay_s", {1});
        r.s = board.now();
        r.instructions = board.cpu().instructions();
        r.skipped = board.cpu().skipped_instructions();
        uint32_t top = 0x0c7ff200;
        for (uint32_t a = top - 256; a < top; a++) r.stack.push_back(board.peek8(a));
        r.loop_s = board.peek32(board.symbol("loop_s"));
        return r;
    };
    Result slow = run(false), fast = run(true);
    EXPECT_GT(fast.skipped, fast.instructions / 2);
    EXPECT_EQ(fast.loop_s, slow.loop_s);
    EXPECT_EQ(fast.calibrated, slow.calibrated);
    EXPECT_EQ(fast.ms, slow.ms);
    EXPECT_EQ(fast.s, slow.s);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.stack, slow.stack);
}

}  // namespace
}  // namespace kavio::test
