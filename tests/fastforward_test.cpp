// Skipping idle loops changes nothing that can be observed: the console, its
// timing, the register trace and the instruction count are the same with and
// without it.
#include "audio_fixture.h"
#include "firmware_fixture.h"
#include "frontend/media_loader.h"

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
    EXPECT_GT(fast.skipped, 0u) << "the console waits and the calibration are skipped";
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

// Playback by polling waits for room in the FIFO before every sample: the
// waits are jumped, from a pass recorded there or from one proven before
// (the same registers, the same values read), and every register access, each
// sample's write above all, keeps its time.
TEST(IdleSkip, PollingPlaybackKeepsEveryRegisterAccessAtItsTime)
{
    constexpr uint32_t kBytes = 4 * 100;
    std::vector<std::unique_ptr<Board>> boards;   // alive while their traces are compared
    auto run = [&](bool skip) {
        BoardConfig cfg;
        cfg.idle_skip = skip;
        Board& board = *boards.emplace_back(std::make_unique<Board>(cfg));
        board.load(firmware_path("kavio-lib.elf"));
        board.call("sys_init");
        board.call("uda1341ts_init");
        board.call("iis_init", {kIisPolling});
        for (uint32_t i = 0; i < kBytes; i++) board.poke8(kBlock + i, uint8_t(i * 37 + 5));
        board.bus().set_trace(true);
        board.call("iis_playwav", {kBlock, kBytes, 0}, ms(100));
        return Observed{"", {board.now()}, board.bus().trace(), board.cpu().instructions(),
                        board.cpu().skipped_instructions()};
    };
    Observed slow = run(false), fast = run(true);
    EXPECT_GT(fast.skipped, fast.instructions / 2);
    EXPECT_EQ(fast.times, slow.times) << "the call returned at another time";
    EXPECT_EQ(fast.instructions, slow.instructions);
    ASSERT_EQ(fast.trace.size(), slow.trace.size());
    for (size_t i = 0; i < fast.trace.size(); i++) {
        const auto &a = fast.trace[i], &b = slow.trace[i];
        ASSERT_TRUE(a.time == b.time && a.pc == b.pc && a.addr == b.addr && a.value == b.value &&
                    a.write == b.write && a.device && b.device && a.device->name() == b.device->name())
            << "access " << i << " at " << hex32(a.addr) << ", " << a.time << " ps against " << b.time;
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

// A counted delay loop that the program rewrites in place (its step becomes
// 2, through a shift by a register, which costs a cycle more) is jumped and
// timed as the code now is, not as it was: what was learnt of the old code
// goes with its translation.
//   add r1, pc, #0x78; adr r6, patch; ldr r7, newinsn; mov r11, #0; mov r5, #1
//   round: mov r0, #0x2000; str r0, [r1]
//   loop: ldr r0, [r1]; patch: subs r0, r0, #1; str r0, [r1]; bne loop
//   str r7, [r6]; add r11, r11, #1; cmp r11, #2; blt round; done: b done
//   newinsn: subs r0, r0, r5, lsl r5
TEST(IdleSkip, ALoopTheProgramRewroteIsJumpedAndTimedAsItNowIs)
{
    const std::vector<uint32_t> program = {0xe28f1078, 0xe28f6014, 0xe59f7030, 0xe3a0b000, 0xe3a05001, 0xe3a00a02,
                                     0xe5810000, 0xe5910000, 0xe2500001, 0xe5810000, 0x1afffffb, 0xe5867000,
                                     0xe28bb001, 0xe35b0002, 0xbafffff5, 0xeafffffe, 0xe0500515};
    constexpr uint32_t kProg = 0x0c400000, kRound = kProg + 0x14, kDone = kProg + 0x3c, kCounter = kProg + 0x80;
    // `written` starts from the new code, which the rewrite then leaves as it
    // is; `hooked`: the hook sees every block, and looks at loops its own way.
    auto start = [&](Board& board, bool hooked, bool written) {
        board.load(firmware_path("kavio-lib.elf"));
        for (size_t i = 0; i < program.size(); i++) board.poke32(kProg + 4 * uint32_t(i), program[i]);
        if (written) board.poke32(kProg + 0x20, program.back());
        Cpu& cpu = board.cpu();
        cpu.flush_code_cache(kProg, 4 * uint32_t(program.size()));
        cpu.set_hook_every_block(hooked);
        cpu.set_cpsr(psr::kSvc | psr::kIrqDisable | psr::kFiqDisable);
        cpu.set_pc(kProg);
    };
    struct Result {
        Picos done;
        uint64_t instructions, skipped;
        uint32_t counter, rounds;
    };
    auto run = [&](bool skip, bool hooked) {
        BoardConfig cfg;
        cfg.idle_skip = skip;
        Board board(cfg);
        start(board, hooked, false);
        Cpu& cpu = board.cpu();
        board.run_until([&] { return cpu.pc() == kDone; }, seconds(2));
        return Result{board.now(), cpu.instructions(), cpu.skipped_instructions(), board.peek32(kCounter),
                      cpu.reg(11)};
    };
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "every block hooked" : "blocks counting themselves");
        Result slow = run(false, hooked), fast = run(true, hooked);
        ASSERT_EQ(slow.rounds, 2u);
        EXPECT_GT(fast.skipped, 0u) << "the first loop is a counted delay loop";
        EXPECT_EQ(fast.rounds, slow.rounds);
        EXPECT_EQ(fast.counter, slow.counter);
        EXPECT_EQ(fast.instructions, slow.instructions);
        EXPECT_EQ(fast.done, slow.done);
    }
    // The second round's time, from breakpoints at its start and at the end
    // (blocks the hook counts are costed by the cycle model as they start).
    auto second_round = [&](bool written) {
        Board board;
        start(board, true, written);
        Cpu& cpu = board.cpu();
        cpu.add_breakpoint(kRound);
        board.run_for(seconds(1));
        board.run_for(seconds(1));
        EXPECT_EQ(cpu.pc(), kRound);
        EXPECT_EQ(cpu.reg(11), 1u);
        const Picos from = board.now();
        cpu.remove_breakpoint(kRound);
        cpu.add_breakpoint(kDone);
        board.run_for(seconds(1));
        EXPECT_EQ(cpu.pc(), kDone);
        return board.now() - from;
    };
    EXPECT_EQ(second_round(false), second_round(true)) << "the rewritten loop is timed as the code it now is";
}

// A scenario driven by keys, run twice with the speed-ups and once without:
// the panel at every 20 ms, the audio, the console with its timing and the
// instruction count are bit-identical.
TEST(Determinism, AScenarioGivesTheSameResultsEveryRunWithOrWithoutSpeedUps)
{
    struct Run {
        std::vector<std::vector<uint8_t>> panels;
        std::vector<int16_t> left, right;
        std::vector<Picos> audio_times;
        std::string console;
        std::vector<Picos> console_times;
        uint64_t instructions;
    };
    auto run = [](bool skip) {
        BoardConfig cfg;
        cfg.idle_skip = skip;
        Board board(cfg);
        board.load(firmware_path("kavio.elf"));
        load_media(board, default_media_dir());
        // Music, the song list, song 0, and a key during the song.
        const std::pair<double, int> keys[] = {{3.6, 1}, {4.2, 2}, {4.8, 0}, {5.6, 13}};
        for (auto [at, key] : keys) board.keypad().tap(key, Picos(at * 1e12), ms(120));
        Run r;
        while (board.now() < ms(6500)) {
            board.run_for(ms(20));
            r.panels.push_back(board.panel().levels());
        }
        r.left = board.audio_out().raw(0);
        r.right = board.audio_out().raw(1);
        for (const auto& smp : board.audio_out().samples()) r.audio_times.push_back(smp.time);
        r.console = board.console();
        r.console_times = board.console_times();
        r.instructions = board.cpu().instructions();
        return r;
    };
    Run a = run(true), b = run(true), c = run(false);
    for (const Run* other : {&b, &c}) {
        EXPECT_EQ(a.instructions, other->instructions);
        EXPECT_EQ(a.console, other->console);
        EXPECT_EQ(a.console_times, other->console_times);
        EXPECT_EQ(a.left, other->left);
        EXPECT_EQ(a.right, other->right);
        EXPECT_EQ(a.audio_times, other->audio_times);
        ASSERT_EQ(a.panels.size(), other->panels.size());
        for (size_t i = 0; i < a.panels.size(); i++) ASSERT_EQ(a.panels[i], other->panels[i]) << "panel at look " << i;
    }
    EXPECT_GT(a.left.size(), 15625u) << "the song played";
}

}  // namespace
}  // namespace kavio::test
