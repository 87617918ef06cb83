// The CPU as the simulator runs it on its engine: code the program writes is
// what runs, and every kind of unaligned access is caught with its address,
// direction and the instruction that made it.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

class CpuImage : public ::testing::Test {
protected:
    void SetUp() override { board.load(firmware_path("cpu-checks.elf")); }
    Board board;
};

TEST_F(CpuImage, WrittenCodeRunsAsWritten)
{
    // Each call rewrites the code that the previous call ran.
    for (uint32_t v : {1u, 2u, 3u, 200u}) EXPECT_EQ(board.call("written_code_at_once", {v}), v);
    // A page whose stores took the fast path while it held data only.
    for (uint32_t v : {5u, 6u, 7u}) EXPECT_EQ(board.call("written_code_after_data", {v}), v);
    // And the same for both again, alternating, so that neither keeps stale code.
    EXPECT_EQ(board.call("written_code_at_once", {9}), 9u);
    EXPECT_EQ(board.call("written_code_after_data", {10}), 10u);
    EXPECT_EQ(board.call("written_code_at_once", {11}), 11u);
}

struct UnalignedCase {
    const char* name;
    uint32_t kind;      // the image's access() kinds
    uint32_t addr;
    const char* says;   // empty: the access is fine
};

// With strict alignment, which stops at the access instead of doing it as
// the ARM7TDMI does.
class Unaligned : public ::testing::TestWithParam<UnalignedCase> {
protected:
    static BoardConfig strict()
    {
        BoardConfig cfg;
        cfg.strict_alignment = true;
        return cfg;
    }
    void SetUp() override { board.load(firmware_path("cpu-checks.elf")); }
    Board board{strict()};
};

TEST_P(Unaligned, IsCaughtWithAddressDirectionAndInstruction)
{
    const UnalignedCase& c = GetParam();
    uint32_t fn = board.symbol("access");
    try {
        board.call("access", {c.kind, c.addr});
        EXPECT_STREQ(c.says, "") << "no fault reported";
    } catch (const std::runtime_error& e) {
        std::string m = e.what();
        ASSERT_STRNE(c.says, "") << m;
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
        // The instruction named is the access itself, inside access().
        EXPECT_NE(m.find("(access+"), std::string::npos) << m;
        (void)fn;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Unaligned,
    ::testing::Values(UnalignedCase{"ldr", 0, 0x0c700002, "unaligned word read of 0x0c700002"},
                      UnalignedCase{"str", 1, 0x0c700001, "unaligned word write to 0x0c700001"},
                      UnalignedCase{"ldrh", 2, 0x0c700003, "unaligned half-word read of 0x0c700003"},
                      UnalignedCase{"strh", 3, 0x0c700005, "unaligned half-word write to 0x0c700005"},
                      UnalignedCase{"ldrsh", 4, 0x0c700001, "unaligned half-word read of 0x0c700001"},
                      UnalignedCase{"ldm", 5, 0x0c700006, "unaligned word read of 0x0c700006"},
                      UnalignedCase{"ldr_aligned", 0, 0x0c700004, ""},
                      UnalignedCase{"strh_aligned", 3, 0x0c700006, ""},
                      UnalignedCase{"ldrb_odd", 6, 0x0c700003, ""},
                      UnalignedCase{"strb_odd", 7, 0x0c700001, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuImage, UnalignedAccessesPassWithTheCheckOff)
{
    BoardConfig cfg;
    cfg.alignment_check = false;
    Board unchecked(cfg);
    unchecked.load(firmware_path("cpu-checks.elf"));
    unchecked.poke32(0x0c700000, 0x44332211);
    unchecked.poke32(0x0c700004, 0x88776655);
    // The engine's own unaligned load, unrotated: bytes 2..5.
    EXPECT_EQ(unchecked.call("access", {0, 0x0c700002}), 0x66554433u);
}

// Unaligned accesses, which the simulator carries out itself as the core
// does, reach the data watches and the store watchers with the aligned
// address the core puts on the bus, and a watch stops right after them.
struct WatchedUnalignedCase {
    const char* name;
    uint32_t kind;   // the image's access() kinds
    uint32_t addr;
    uint32_t watched;   // the word watched
    bool write;
    uint32_t seen_addr;
    unsigned seen_size;
    uint32_t seen_value;
    uint32_t seen_old = 0;   // for stores: what the bytes held
};

class WatchedUnaligned : public ::testing::TestWithParam<WatchedUnalignedCase> {};

TEST_P(WatchedUnaligned, ReachesTheWatchesAsTheCoreMakesIt)
{
    const WatchedUnalignedCase& c = GetParam();
    Board board;
    board.load(firmware_path("cpu-checks.elf"));
    board.poke32(0x0c700000, 0x44332211);
    board.poke32(0x0c700004, 0x88776655);
    board.poke32(0x0c700008, 0xccbbaa99);
    std::vector<Cpu::DataAccess> seen;
    std::vector<uint32_t> stores;
    board.cpu().set_data_watches({{c.watched, c.watched + 3}}, [&](const Cpu::DataAccess& a) {
        seen.push_back(a);
        return true;
    }, !c.write);
    board.cpu().watch_stores(c.watched, c.watched + 4, [&](uint32_t a) { stores.push_back(a); });
    EXPECT_THROW(board.call("access", {c.kind, c.addr}), std::runtime_error);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].addr, c.seen_addr);
    EXPECT_EQ(seen[0].size, c.seen_size);
    EXPECT_EQ(seen[0].write, c.write);
    EXPECT_EQ(seen[0].value, c.seen_value);
    if (c.write) {
        EXPECT_TRUE(seen[0].old_known);
        EXPECT_EQ(seen[0].old, c.seen_old);
        EXPECT_EQ(stores, std::vector<uint32_t>{c.seen_addr});
    } else {
        EXPECT_TRUE(stores.empty());
    }
    // Stopped right after the access, inside access(), which did not return.
    uint32_t fn = board.symbol("access");
    EXPECT_GT(board.cpu().pc(), fn);
    EXPECT_EQ(seen[0].pc + 4, board.cpu().pc());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WatchedUnaligned,
    ::testing::Values(WatchedUnalignedCase{"str", 1, 0x0c700001, 0x0c700000, true, 0x0c700000, 4, 0x12345678, 0x44332211},
                      WatchedUnalignedCase{"strh", 3, 0x0c700005, 0x0c700004, true, 0x0c700004, 2, 0x5678, 0x6655},
                      WatchedUnalignedCase{"ldr", 0, 0x0c700002, 0x0c700000, false, 0x0c700000, 4, 0x44332211},
                      WatchedUnalignedCase{"ldm_second_word", 5, 0x0c700006, 0x0c700008, false, 0x0c700008, 4,
                                           0xccbbaa99}),
    [](const auto& info) { return std::string(info.param.name); });

// A hit in the middle of a block stops right after its instruction: the
// instruction's register writes done, the rest of the block not run, and
// the instruction count and virtual time those of a stop there by a
// breakpoint. Loads from other pages and from the watched page outside the
// watched word do not stop. The block is translated before the watch is set
// and the run then goes on to the function's end as it would unwatched.
struct BlockHitCase {
    const char* name;
    uint32_t first, last;   // the watched bytes
    bool reads;
    uint32_t insn;          // the hit's instruction, from the function's start
    bool write;
    uint32_t value, old;
};

class BlockHit : public ::testing::TestWithParam<BlockHitCase> {};

TEST_P(BlockHit, StopsRightAfterItsInstruction)
{
    const BlockHitCase& c = GetParam();
    constexpr uint32_t kWord = 0x0c700000, kOther = 0x0c702000;
    for (unsigned cpi : {0u, 2u}) {
        SCOPED_TRACE(cpi ? "flat model" : "cycle model");
        BoardConfig cfg;
        cfg.cycles_per_insn = cpi;
        Board watched(cfg), stepped(cfg);
        for (Board* b : {&watched, &stepped}) {
            b->load(firmware_path("cpu-checks.elf"));
            b->poke32(kWord, 0x100);
            b->poke32(kWord + 4, 0x20);
            b->poke32(kOther, 0x3000);
        }
        const uint64_t first_insns = watched.cpu().instructions();
        const Picos first_start = watched.now();
        const uint32_t unwatched = watched.call("accesses_in_block", {kWord, kOther});
        const uint64_t call_insns = watched.cpu().instructions() - first_insns;
        const Picos call_time = watched.now() - first_start;
        EXPECT_EQ(unwatched, 0x3000u + 0x100u + 0x20u + 5u);
        EXPECT_EQ(stepped.call("accesses_in_block", {kWord, kOther}), unwatched);
        const uint32_t fn = watched.symbol("accesses_in_block");
        std::vector<Cpu::DataAccess> seen;
        watched.cpu().set_data_watches({{c.first, c.last}}, [&](const Cpu::DataAccess& a) {
            seen.push_back(a);
            return true;
        }, c.reads);
        stepped.cpu().add_breakpoint(fn + c.insn + 4);
        for (Board* b : {&watched, &stepped}) b->poke32(kWord + 4, 0x20);
        const uint64_t insns = watched.cpu().instructions(), stepped_insns = stepped.cpu().instructions();
        const Picos start = watched.now(), stepped_start = stepped.now();
        EXPECT_THROW(watched.call("accesses_in_block", {kWord, kOther}), std::runtime_error);
        EXPECT_THROW(stepped.call("accesses_in_block", {kWord, kOther}), std::runtime_error);

        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].addr, c.first);
        EXPECT_EQ(seen[0].write, c.write);
        EXPECT_EQ(seen[0].value, c.value);
        if (c.write) {
            EXPECT_EQ(seen[0].old, c.old);
        }
        EXPECT_EQ(seen[0].pc, fn + c.insn);
        EXPECT_EQ(watched.cpu().pc(), fn + c.insn + 4);
        EXPECT_EQ(stepped.cpu().pc(), fn + c.insn + 4);
        for (int r : {0, 1, 2, 3, 12}) EXPECT_EQ(watched.cpu().reg(r), stepped.cpu().reg(r)) << "r" << r;
        EXPECT_EQ(watched.peek32(kWord + 4), stepped.peek32(kWord + 4));
        EXPECT_EQ(watched.cpu().instructions() - insns, stepped.cpu().instructions() - stepped_insns);
        EXPECT_EQ(watched.now() - start, stepped.now() - stepped_start);

        // Resumed with the watch removed, it ends as the unwatched run did,
        // the block's rest charged once.
        watched.cpu().set_data_watches({}, nullptr);
        EXPECT_EQ(watched.run_for(ms(1)).reason, StopReason::CallReturned);
        EXPECT_EQ(watched.cpu().reg(0), unwatched);
        EXPECT_EQ(watched.cpu().instructions() - insns, call_insns);
        EXPECT_EQ(watched.now() - start, call_time);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, BlockHit,
    ::testing::Values(BlockHitCase{"load", 0x0c700000, 0x0c700003, true, 20, false, 0x100, 0},
                      BlockHitCase{"store", 0x0c700004, 0x0c700007, false, 28, true, 4, 0x20},
                      BlockHitCase{"load_of_the_stored_word", 0x0c700004, 0x0c700007, true, 12, false, 0x20, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An LDM whose first word is watched and whose second is unmapped: the
// fault is told, and the hit, made by the same instruction, stops nothing
// once the board is reset (the watch still set), neither a run nor a step.
TEST(WatchHit, MadeByAFaultingInstructionStopsNothingAfterAReset)
{
    for (bool step : {false, true}) {
        Board b;
        b.load(firmware_path("cpu-checks.elf"));
        const uint32_t fn = b.symbol("access");
        size_t hits = 0;
        b.cpu().set_data_watches({{0x0c7ffffc, 0x0c7fffff}}, [&](const Cpu::DataAccess& a) {
            const bool in_access = a.pc >= fn && a.pc < fn + 0x100;
            hits += in_access;
            return in_access;
        });
        try {
            b.call("access", {5, 0x0c7ffffc});
            ADD_FAILURE() << "no fault";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("read of unmapped address 0x0c800000"), std::string::npos) << e.what();
        }
        EXPECT_EQ(hits, 1u);
        b.reset();
        const RunResult r = step ? b.step_instruction(b.now() + ms(5)) : b.run_for(ms(5));
        EXPECT_NE(r.reason, StopReason::Watchpoint) << (step ? "step" : "run");
        EXPECT_EQ(hits, 1u);
    }
}

// A watcher that only notes its hits (as a debugger does searching the
// history) is told where the accessing instruction runs: the count of
// instructions before it, as a breakpoint there stops with, in a block
// that counted itself in the translated code.
TEST(WatchHit, NotedAtThePositionOfItsInstruction)
{
    constexpr uint32_t kWord = 0x0c700000, kOther = 0x0c702000;
    Board noted, stopped;
    for (Board* b : {&noted, &stopped}) {
        b->load(firmware_path("cpu-checks.elf"));
        b->call("accesses_in_block", {kWord, kOther});
    }
    const uint32_t fn = noted.symbol("accesses_in_block");
    std::vector<uint64_t> positions;
    noted.cpu().set_data_watches({{kWord, kWord + 3}}, [&](const Cpu::DataAccess& a) {
        positions.push_back(noted.cpu().position_of(a.pc));
        return false;
    });
    stopped.cpu().add_breakpoint(fn + 20);
    ASSERT_EQ(noted.cpu().instructions(), stopped.cpu().instructions());
    noted.call("accesses_in_block", {kWord, kOther});
    EXPECT_THROW(stopped.call("accesses_in_block", {kWord, kOther}), std::runtime_error);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0], stopped.cpu().instructions());
}

// A hit by a load into the PC that ends its block stops where the jump
// lands, here the start of the same block, once the block has run: every
// stop one pass (3 instructions) after the one before, and the whole run
// the instructions and time of the unwatched one.
class PcLoadHit : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PcLoadHit, StopsWhereTheJumpLandsWithTheBlockCounted)
{
    const uint32_t ldm = GetParam();
    constexpr uint32_t kWord = 0x0c700000, kPasses = 4;
    Board plain, watched;
    for (Board* b : {&plain, &watched}) b->load(firmware_path("cpu-checks.elf"));
    const uint64_t plain_insns = plain.cpu().instructions();
    const Picos plain_start = plain.now();
    ASSERT_EQ(plain.call("pc_loads_in_loop", {kWord, kPasses, ldm}), kPasses);
    std::vector<Cpu::DataAccess> seen;
    // The stores that set the words up do not stop.
    watched.cpu().set_data_watches({{kWord, kWord + 7}}, [&](const Cpu::DataAccess& a) {
        seen.push_back(a);
        return !a.write;
    });
    const uint64_t start_insns = watched.cpu().instructions();
    const Picos start = watched.now();
    EXPECT_THROW(watched.call("pc_loads_in_loop", {kWord, kPasses, ldm}), std::runtime_error);
    std::vector<uint64_t> stops{watched.cpu().instructions()};
    std::vector<uint32_t> pcs{watched.cpu().pc()};
    RunResult r;
    while ((r = watched.run_for(ms(1))).reason == StopReason::Watchpoint) {
        stops.push_back(watched.cpu().instructions());
        pcs.push_back(watched.cpu().pc());
    }
    EXPECT_EQ(r.reason, StopReason::CallReturned);
    EXPECT_EQ(watched.cpu().reg(0), kPasses);
    ASSERT_EQ(stops.size(), kPasses - 1);
    const uint32_t head = pcs[0];
    for (size_t i = 0; i < stops.size(); i++) {
        EXPECT_EQ(pcs[i], head) << "stop " << i;
        EXPECT_EQ(seen[2 + i * (1 + ldm)].pc, head + 8) << "stop " << i;
        if (i) {
            EXPECT_EQ(stops[i] - stops[i - 1], 3u) << "stop " << i;
        }
    }
    EXPECT_EQ(watched.cpu().instructions() - start_insns, plain.cpu().instructions() - plain_insns);
    EXPECT_EQ(watched.now() - start, plain.now() - plain_start);
}

INSTANTIATE_TEST_SUITE_P(Cpu, PcLoadHit, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param ? "ldm" : "ldr"; });

// Blocks count their instructions and time in the engine's translated code,
// or every block in the block hook (the reference).
// Both must come to the same instruction count and virtual time, to the
// picosecond, in the cycle model and in the flat one; and code that
// computes must run with far fewer hook calls than blocks. Register
// accesses, which the engine hands straight to the register window unless a
// memory hook covers them, must give the same values and times as when a
// watch on the registers sends them through its generic path.
struct CountingCase {
    const char* name;
    const char* function;
    uint32_t arg;
    unsigned cpi;
    bool few_hooks;        // the blocks of its loop count themselves
    uint32_t syscfg = 0;   // written to SYSCFG first (the cache and the write buffer, which hook memory accesses)
};

class Counting : public ::testing::TestWithParam<CountingCase> {};

TEST_P(Counting, EngineCountsAsTheBlockHookDoes)
{
    const CountingCase& c = GetParam();
    BoardConfig cfg;
    cfg.cycles_per_insn = c.cpi;
    Board fast(cfg), hooked(cfg);
    for (Board* b : {&fast, &hooked}) {
        b->load(firmware_path("cpu-checks.elf"));
        if (c.syscfg) b->bus().io_write(0x01c00000, c.syscfg, 4);
    }
    // A watch on a word nothing writes and on the watchdog's registers, which
    // hits nothing: every block goes through the hook.
    hooked.cpu().set_hook_every_block(true);
    hooked.cpu().set_data_watches({{0x0c7f0000, 0x0c7f0003}, {0x01d30000, 0x01d3000b}},
                                  [](const Cpu::DataAccess&) { return false; });
    uint64_t fast_calls = fast.cpu().block_hook_calls(), hooked_calls = hooked.cpu().block_hook_calls();
    uint64_t fast_insns = fast.cpu().instructions();
    Picos fast_start = fast.now(), hooked_start = hooked.now();
    uint32_t r = fast.call(c.function, {c.arg});
    EXPECT_EQ(r, hooked.call(c.function, {c.arg}));
    EXPECT_EQ(fast.cpu().instructions(), hooked.cpu().instructions());
    EXPECT_EQ(fast.now() - fast_start, hooked.now() - hooked_start);
    EXPECT_GT(fast.cpu().instructions() - fast_insns, 100000u);
    fast_calls = fast.cpu().block_hook_calls() - fast_calls;
    hooked_calls = hooked.cpu().block_hook_calls() - hooked_calls;
    if (c.few_hooks) {
        EXPECT_LT(fast_calls * 20, hooked_calls)
            << fast_calls << " hook calls counting in the engine, " << hooked_calls << " with every block hooked";
    }
}

// With the cache (and the write buffer) on, the cycle model sees every
// memory access through a hook that needs no PC, which the engine calls
// from its fast path; a data watch needs the PC, so what it covers takes the
// generic path; against a board whose every block is counted by the hook.
// Blocks the engine counts have what the cache tells priced at their first
// access. Code that loads and stores must come to the same result,
// instructions and time to the picosecond either way, also in runs cut at
// deadlines in the middle of loops, and a watch hit must tell the
// instruction that made it.
class CachedAccesses : public ::testing::TestWithParam<uint32_t> {};

// Runs of `len` from `pc` on both boards end after the same instruction at
// the same time.
void expect_same_slices(Board& fast, Board& watched, uint32_t pc, Picos len, int slices)
{
    Picos fast_start = fast.now(), watched_start = watched.now();
    for (Board* b : {&fast, &watched}) b->cpu().set_pc(pc);
    for (int slice = 0; slice < slices; slice++) {
        fast.run_until(fast.now() + len);
        watched.run_until(watched.now() + len);
        ASSERT_EQ(fast.cpu().instructions(), watched.cpu().instructions()) << "slice " << slice;
        ASSERT_EQ(fast.now() - fast_start, watched.now() - watched_start) << "slice " << slice;
        ASSERT_EQ(fast.cpu().pc(), watched.cpu().pc()) << "slice " << slice;
    }
}

TEST_P(CachedAccesses, FastPathPricesAsTheGenericPathAndWatchesSeeThePc)
{
    const uint32_t syscfg = GetParam();
    Board fast, watched;
    for (Board* b : {&fast, &watched}) {
        b->load(firmware_path("cpu-checks.elf"));
        b->bus().io_write(0x01c00000, syscfg, 4);
    }
    // Over all of SDRAM, never stopping: every access there goes the generic way.
    watched.cpu().set_hook_every_block(true);
    watched.cpu().set_data_watches({{0x0c000000, 0x0c7fffff}}, [](const Cpu::DataAccess&) { return false; });
    Picos fast_start = fast.now(), watched_start = watched.now();
    EXPECT_EQ(fast.call("crunch", {20000}), watched.call("crunch", {20000}));
    EXPECT_EQ(fast.cpu().instructions(), watched.cpu().instructions());
    EXPECT_EQ(fast.now() - fast_start, watched.now() - watched_start);
    for (Board* b : {&fast, &watched}) b->cpu().set_reg(0, 20000);
    expect_same_slices(fast, watched, fast.symbol("crunch"), us(37), 40);

    struct Kind {
        uint32_t kind;
        bool write;
        uint32_t value;
    };
    fast.poke32(0x0c700004, 0x44332211);
    for (Kind k : {Kind{0, false, 0x44332211}, Kind{6, false, 0x11}, Kind{1, true, 0x12345678}, Kind{7, true, 0x78}}) {
        SCOPED_TRACE(k.kind);
        std::vector<Cpu::DataAccess> seen;
        fast.cpu().set_data_watches({{0x0c700004, 0x0c700007}}, [&](const Cpu::DataAccess& a) {
            seen.push_back(a);
            return true;
        });
        EXPECT_THROW(fast.call("access", {k.kind, 0x0c700004}), std::runtime_error);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].write, k.write);
        EXPECT_EQ(seen[0].value, k.value);
        EXPECT_EQ(seen[0].pc + 4, fast.cpu().pc());
        uint32_t insn = fast.peek32(seen[0].pc);
        EXPECT_EQ((insn >> 26) & 3, 1u) << std::hex << insn;   // a single load or store
        EXPECT_EQ(bool(insn & (1u << 20)), !k.write) << std::hex << insn;
        fast.cpu().set_data_watches({}, nullptr);
        fast.poke32(0x0c700004, 0x44332211);
    }
}

// The speed benchmark's workloads, whose loops are blocks the engine counts
// one after the other, in runs cut at deadlines.
TEST_P(CachedAccesses, WorkloadsRunAsWithEveryBlockHooked)
{
    const uint32_t syscfg = GetParam();
    for (uint32_t mode : {0u, 3u}) {
        SCOPED_TRACE(mode);
        Board fast, watched;
        for (Board* b : {&fast, &watched}) {
            b->load(firmware_path("bench-cpu.elf"));
            b->poke32(b->symbol("mode"), mode);
            b->bus().io_write(0x01c00000, syscfg, 4);
        }
        watched.cpu().set_hook_every_block(true);
        watched.cpu().set_data_watches({{0x0c000000, 0x0c7fffff}}, [](const Cpu::DataAccess&) { return false; });
        // Through the set-up (the CRC table is made without a memory
        // access) into the loops, then in short runs.
        expect_same_slices(fast, watched, fast.cpu().pc(), us(500), 120);
        uint64_t fast_calls = fast.cpu().block_hook_calls(), watched_calls = watched.cpu().block_hook_calls();
        expect_same_slices(fast, watched, fast.cpu().pc(), us(23), 60);
        fast_calls = fast.cpu().block_hook_calls() - fast_calls;
        watched_calls = watched.cpu().block_hook_calls() - watched_calls;
        EXPECT_LT(fast_calls * 2, watched_calls) << fast_calls << " hook calls, " << watched_calls << " with every block hooked";
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, CachedAccesses, ::testing::Values(0x7u, 0xfu), [](const auto& info) {
    return info.param == 0x7u ? std::string("Cache") : std::string("CacheAndWriteBuffer");
});

// A block counted by the hook (here: every block, a debugger's breakpoints
// spanning the code) that a run stopped before must stop the next run too.
TEST_F(CpuImage, RunsInALoopEndAtTheirDeadlines)
{
    board.cpu().add_breakpoint(0x0c7f0000);
    board.cpu().add_breakpoint(0x00000010);
    for (int i = 0; i < 3; i++) {
        Picos end = board.now() + ms(1);
        board.run_until(end);
        EXPECT_GE(board.now(), end);
        EXPECT_LT(board.now(), end + us(1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, Counting,
    ::testing::Values(CountingCase{"Computing_CycleModel", "crunch", 20000, 0, true},
                      CountingCase{"Computing_Flat", "crunch", 20000, 3, true},
                      CountingCase{"Multiplying_CycleModel", "multiply_accumulate", 50000, 0, true},
                      CountingCase{"Multiplying_Flat", "multiply_accumulate", 50000, 2, true},
                      CountingCase{"ReadingRegisters_CycleModel", "crunch_reading_registers", 20000, 0, true},
                      CountingCase{"ReadingRegisters_Flat", "crunch_reading_registers", 20000, 1, true},
                      CountingCase{"RegisterThenUnaligned_CycleModel", "register_then_unaligned", 12000, 0, false},
                      CountingCase{"RegistersOfEachWidth_CycleModel", "registers_of_each_width", 20000, 0, true},
                      CountingCase{"RegistersOfEachWidth_Flat", "registers_of_each_width", 20000, 2, true},
                      CountingCase{"RegistersOfEachWidth_Cached", "registers_of_each_width", 20000, 0, false, 0x0e}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks that store are translated without a countdown (no loop of theirs
// is ever jumped). Once something has the hook count every block
// (breakpoints spanning the code, the tests' reference) their translations
// made before must call it too, and a data watch set later must leave the
// blocks counting themselves: the count goes on exact, as on a board
// without any of them.
struct HookedLaterCase {
    const char* name;
    void (*make_hooked)(Cpu&);
};

// The same long crunch on both boards: the same result, instructions and
// time from here on.
void expect_crunch_alike(Board& later, Board& plain)
{
    const uint64_t later_insns = later.cpu().instructions(), plain_insns = plain.cpu().instructions();
    const Picos later_start = later.now(), plain_start = plain.now();
    EXPECT_EQ(later.call("crunch", {20000}), plain.call("crunch", {20000}));
    EXPECT_EQ(later.cpu().instructions() - later_insns, plain.cpu().instructions() - plain_insns);
    EXPECT_EQ(later.now() - later_start, plain.now() - plain_start);
}

class HookedLater : public ::testing::TestWithParam<HookedLaterCase> {};

TEST_P(HookedLater, BlocksTranslatedBeforeCountAsTheHookDoes)
{
    Board later, plain;
    for (Board* b : {&later, &plain}) {
        b->load(firmware_path("cpu-checks.elf"));
        b->call("crunch", {2000});
    }
    GetParam().make_hooked(later.cpu());
    expect_crunch_alike(later, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, HookedLater,
    ::testing::Values(HookedLaterCase{"DataWatch",
                                      [](Cpu& cpu) {
                                          cpu.set_data_watches({{0x0c7f0000, 0x0c7f0003}},
                                                               [](const Cpu::DataAccess&) { return false; });
                                      }},
                      HookedLaterCase{"EveryBlock", [](Cpu& cpu) { cpu.set_hook_every_block(true); }},
                      HookedLaterCase{"BreakpointsSpanningTheCode",
                                      [](Cpu& cpu) {
                                          cpu.add_breakpoint(0x0c7f0000);
                                          cpu.add_breakpoint(0x00000010);
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The other way: blocks translated while the hook counted every one (their
// figures then nothing), which count themselves once it no longer does. The
// jumps to fixed addresses of those translations charge the figures the
// blocks have now, chosen as they were made: the count is exact.
struct CountedLaterCase {
    const char* name;
    void (*hook)(Cpu&);
    void (*unhook)(Cpu&);
};

class CountedLater : public ::testing::TestWithParam<CountedLaterCase> {};

TEST_P(CountedLater, BlocksTranslatedWhileHookedCountThemselvesExactly)
{
    Board later, plain;
    GetParam().hook(later.cpu());
    for (Board* b : {&later, &plain}) {
        b->load(firmware_path("cpu-checks.elf"));
        b->call("crunch", {2000});
    }
    GetParam().unhook(later.cpu());
    expect_crunch_alike(later, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CountedLater,
    ::testing::Values(CountedLaterCase{"EveryBlock", [](Cpu& cpu) { cpu.set_hook_every_block(true); },
                                       [](Cpu& cpu) { cpu.set_hook_every_block(false); }},
                      CountedLaterCase{"BreakpointsSpanningTheCode",
                                       [](Cpu& cpu) {
                                           cpu.add_breakpoint(0x0c7f0000);
                                           cpu.add_breakpoint(0x00000010);
                                       },
                                       [](Cpu& cpu) {
                                           cpu.remove_breakpoint(0x0c7f0000);
                                           cpu.remove_breakpoint(0x00000010);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// Hand-written code, placed at its addresses, run from `entry` (with the
// registers given) counted by the blocks and counted by the hook, in both
// models: the same instructions, time to the picosecond and registers, and
// the blocks counting themselves. BANKSIZE 2 MB puts bank 7, here slower
// than bank 6, at 0x0c200000.
using Code = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

// `max_calls`, when not 0: the most hook calls counting in the engine may
// take (in the cycle model).
void expect_counted_as_by_hook(const Code& code, uint32_t entry, const std::vector<std::pair<int, uint32_t>>& regs,
                               uint64_t min_insns, uint64_t max_calls = 0)
{
    for (unsigned cpi : {0u, 2u}) {
        SCOPED_TRACE(cpi ? "flat model" : "cycle model");
        BoardConfig cfg;
        cfg.cycles_per_insn = cpi;
        Board fast(cfg), hooked(cfg);
        for (Board* b : {&fast, &hooked}) {
            b->load(firmware_path("cpu-checks.elf"));
            b->bus().io_write(0x01c80020, 0x18008, 4);   // BANKCON7: RAS-to-CAS 4 clocks
            b->bus().io_write(0x01c80028, 0x04, 4);      // BANKSIZE: 2 MB
            for (const auto& [at, words] : code)
                for (size_t i = 0; i < words.size(); i++) b->poke32(at + 4 * uint32_t(i), words[i]);
            b->cpu().flush_code_cache();
            for (auto [n, v] : regs) b->cpu().set_reg(n, v);
        }
        hooked.cpu().set_hook_every_block(true);
        uint64_t fast_calls = fast.cpu().block_hook_calls(), hooked_calls = hooked.cpu().block_hook_calls();
        uint64_t insns = fast.cpu().instructions();
        Picos fast_start = fast.now(), hooked_start = hooked.now();
        EXPECT_EQ(fast.call_address(entry), hooked.call_address(entry));
        for (int n = 1; n < 13; n++) EXPECT_EQ(fast.cpu().reg(n), hooked.cpu().reg(n)) << "r" << n;
        EXPECT_EQ(fast.cpu().instructions(), hooked.cpu().instructions());
        EXPECT_GT(fast.cpu().instructions() - insns, min_insns);
        EXPECT_EQ(fast.now() - fast_start, hooked.now() - hooked_start);
        fast_calls = fast.cpu().block_hook_calls() - fast_calls;
        hooked_calls = hooked.cpu().block_hook_calls() - hooked_calls;
        EXPECT_LT(fast_calls * 20, hooked_calls)
            << fast_calls << " hook calls counting in the engine, " << hooked_calls << " with every block hooked";
        if (max_calls && !cpi) {
            EXPECT_LE(fast_calls, max_calls);
        }
    }
}

// Calls and returns through computed jumps between code in ROM and in
// SDRAM's parts, into a function with conditional instructions of two kinds
// that pass and fail by turns, and a conditional return taken or not (the
// watchdog's counter read before the other): the blocks count the refill
// from the bank each jump lands in, and the conditions, as the hook does.
struct Placement {
    const char* name;
    uint32_t caller, callee;
};

class Landing : public ::testing::TestWithParam<Placement> {};

TEST_P(Landing, BlocksCountJumpsAndConditionsAsTheHookDoes)
{
    const Placement& p = GetParam();
    // r4: the callee; r6: calls to make; r7: the step of r0.
    const std::vector<uint32_t> caller = {
        0xe92d4000,   // push {lr}
        0xe1a0e00f,   // 1: mov lr, pc
        0xe1a0f004,   //    mov pc, r4
        0xe2566001,   //    subs r6, r6, #1
        0x1afffffb,   //    bne 1b
        0xe8bd8000,   // pop {pc}: back to the trap in ROM
    };
    const std::vector<uint32_t> callee = {
        0xe0800007,   // add r0, r0, r7
        0xe20020ff,   // and r2, r0, #0xff
        0xe3520080,   // cmp r2, #0x80
        0xb3a03001,   // movlt r3, #1
        0xa5983000,   // ldrge r3, [r8]
        0x02811001,   // addeq r1, r1, #1
        0x812fff1e,   // bxhi lr
        0xe59a9000,   // ldr r9, [r10]: a device register
        0xe2811002,   // add r1, r1, #2
        0xe12fff1e,   // bx lr
    };
    expect_counted_as_by_hook({{p.caller, caller}, {p.callee, callee}}, p.caller,
                              {{0, 0}, {4, p.callee}, {6, 3000}, {7, 0x40}, {8, 0x0c7e0000}, {10, 0x01d30008}},
                              3000u * 12);
}

INSTANTIATE_TEST_SUITE_P(Cpu, Landing,
                         ::testing::Values(Placement{"Bank6ToBank6", 0x0c180000, 0x0c1c0000},
                                           Placement{"Bank6ToBank7", 0x0c180000, 0x0c380000},
                                           Placement{"Bank7ToBank6", 0x0c380000, 0x0c180000},
                                           Placement{"Bank7ToBank7Far", 0x0c380000, 0x0c580000},
                                           Placement{"Bank7FarToBank6", 0x0c580000, 0x0c1c0000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop of one block whose first register access reads by turns a device
// register on chip and the keypad in bank 3, whose accesses cost otherwise,
// and whose second reads the chip's again: each pass priced for the access
// it made, as the hook prices it.
TEST(RegisterAccessCost, FirstAccessOfABlockIsPricedForTheRegisterItReads)
{
    const std::vector<uint32_t> loop = {
        0xe7da900b,   // 1: ldrb r9, [r10, r11]
        0xe59a8000,   //    ldr r8, [r10]
        0xe02bb00c,   //    eor r11, r11, r12
        0xe2566001,   //    subs r6, r6, #1
        0x1afffffa,   //    bne 1b
        0xe12fff1e,   // bx lr
    };
    expect_counted_as_by_hook({{0x0c180000, loop}}, 0x0c180000,
                              {{6, 20000}, {10, 0x01d30008}, {11, 0}, {12, 0x06000000 - 0x01d30008}}, 20000u * 5);
}

// A loop of one block whose multiply's multiplier takes values of every
// size, both signs (times 5 and a changing bit at every pass), and changes
// after the multiply inside the block: each multiply costs the m cycles of
// its multiplier at the instruction, whether the blocks or the hook count
// them, without a hook call for it. Against the same loop with an
// instruction of 1S + 1I in its place, the loop takes the multiplies' m
// (and their other internal cycles) more, to the cycle.
struct MultiplyCase {
    const char* name;
    uint32_t insn;   // its multiplier is r3
    bool sign;       // leading ones end early too
    unsigned more;   // internal cycles besides m
};

class Multiplies : public ::testing::TestWithParam<MultiplyCase> {};

std::vector<uint32_t> multiply_loop(uint32_t insn)
{
    return {
        0xe0233006,   // 1: eor r3, r3, r6
        insn,         //    the multiply
        0xe0833103,   //    add r3, r3, r3, lsl #2
        0xe2566001,   //    subs r6, r6, #1
        0x1afffffa,   //    bne 1b
        0xe12fff1e,   // bx lr
    };
}

TEST_P(Multiplies, CostTheirMultiplierAtTheInstruction)
{
    const MultiplyCase& c = GetParam();
    const uint32_t passes = 20000;
    const std::vector<std::pair<int, uint32_t>> regs = {{1, 0x12345}, {3, 1}, {6, passes}};
    // A few dozen hook calls at most, none for the multiplies.
    expect_counted_as_by_hook({{0x0c180000, multiply_loop(c.insn)}}, 0x0c180000, regs, passes * 5, 40);

    // The cycles the multiplies take beyond 1S + 1I, by the data sheet.
    uint64_t more = 0;
    for (uint32_t r3 = 1, r6 = passes; r6; r6--) {
        r3 ^= r6;
        const uint32_t top = c.sign && (r3 >> 31) ? ~r3 : r3;
        const unsigned m = top < 0x100 ? 1 : top < 0x10000 ? 2 : top < 0x1000000 ? 3 : 4;
        more += m + c.more - 1;
        r3 *= 5;
    }
    auto took = [&](uint32_t insn) {
        Board b;
        b.load(firmware_path("cpu-checks.elf"));
        const std::vector<uint32_t> loop = multiply_loop(insn);
        for (size_t i = 0; i < loop.size(); i++) b.poke32(0x0c180000 + 4 * uint32_t(i), loop[i]);
        b.cpu().flush_code_cache();
        for (auto [n, v] : regs) b.cpu().set_reg(n, v);
        const Picos start = b.now();
        b.call_address(0x0c180000);
        return (b.now() - start) / b.clock().period();
    };
    EXPECT_EQ(took(c.insn), took(0xe0800211) + more);   // add r0, r0, r1, lsl r2
}

INSTANTIATE_TEST_SUITE_P(Cpu, Multiplies,
                         ::testing::Values(MultiplyCase{"Mul", 0xe0000391, true, 0},     // mul r0, r1, r3
                                           MultiplyCase{"Mla", 0xe0200391, true, 1},     // mla r0, r1, r3, r0
                                           MultiplyCase{"Umull", 0xe0854391, false, 1},  // umull r4, r5, r1, r3
                                           MultiplyCase{"Smlal", 0xe0e54391, true, 2}),  // smlal r4, r5, r1, r3
                         [](const auto& info) { return std::string(info.param.name); });


// Blocks that end in jumps to fixed addresses (B, BL, Thumb B and B<cond>)
// charge their cost at those exits and are chained: between banks of
// different timing, taken and not taken, in runs cut at deadlines that fall
// inside the chains, while a block rewrites the code of the block it jumps
// to, and while the clock, the cache and the memory timing change between
// the runs or from a store inside the chain. Against a board whose every
// block the hook counts: the same instructions, time to the picosecond, PC
// and registers after every run.
uint32_t arm_branch(uint32_t cond, uint32_t from, uint32_t to)
{
    return cond << 28 | 0x0a000000 | ((to - from - 8) >> 2 & 0xffffff);
}

std::vector<uint32_t> thumb_words(const std::vector<uint16_t>& h)
{
    std::vector<uint32_t> w;
    for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | (i + 1 < h.size() ? uint32_t(h[i + 1]) << 16 : 0));
    return w;
}

struct ChainCase {
    const char* name;
    Code code;
    uint32_t entry;   // bit 0: Thumb
    std::vector<std::pair<int, uint32_t>> regs;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DirectExits : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DirectExits, ChargeTheirBlocksAsTheHookDoesInRunsCutAnywhere)
{
    const ChainCase& c = GetParam();
    for (int len : {97, 1000, 3331}) {
        SCOPED_TRACE(testing::Message() << "runs of " << len << " ns");
        Board fast, hooked;
        for (Board* b : {&fast, &hooked}) {
            b->load(firmware_path("cpu-checks.elf"));
            b->bus().io_write(0x01c80020, 0x18008, 4);   // BANKCON7: RAS-to-CAS 4 clocks
            b->bus().io_write(0x01c80028, 0x04, 4);      // BANKSIZE: 2 MB, bank 7 at 0x0c200000
            for (const auto& [at, words] : c.code)
                for (size_t i = 0; i < words.size(); i++) b->poke32(at + 4 * uint32_t(i), words[i]);
            b->cpu().flush_code_cache();
            b->cpu().set_thumb_counting(c.entry & 1);
            for (auto [n, v] : c.regs) b->cpu().set_reg(n, v);
            b->cpu().set_cpsr(psr::kSvc | psr::kIrqDisable | psr::kFiqDisable | (c.entry & 1 ? psr::kThumb : 0));
            b->cpu().set_pc(c.entry);
        }
        hooked.cpu().set_hook_every_block(true);
        const uint64_t calls = fast.cpu().block_hook_calls();
        for (int run = 0; run < 300; run++) {
            for (Board* b : {&fast, &hooked}) {
                b->run_until(b->now() + ns(len + run % 7 * 13));
                if (run == 100) b->bus().io_write(0x01d80008, 0x11, 4);   // CLKSLOW: slow mode, Fin / 2
                if (run == 150) b->bus().io_write(0x01c00000, 0x7, 4);    // SYSCFG: the cache on
                if (run == 200) b->bus().io_write(0x01d80008, 0x0, 4);
                if (run == 250) b->bus().io_write(0x01c00000, 0x1, 4);
                if (run == 270) b->bus().io_write(0x01c80020, 0x18004, 4);
            }
            ASSERT_EQ(fast.cpu().instructions(), hooked.cpu().instructions()) << "run " << run;
            ASSERT_EQ(fast.now(), hooked.now()) << "run " << run;
            ASSERT_EQ(fast.cpu().pc(), hooked.cpu().pc()) << "run " << run;
            for (int n = 0; n < 13; n++) ASSERT_EQ(fast.cpu().reg(n), hooked.cpu().reg(n)) << "run " << run << ", r" << n;
        }
        EXPECT_LT(fast.cpu().block_hook_calls() - calls, hooked.cpu().block_hook_calls()) << "the blocks count themselves";
    }
}

// A (bank 6): add; tst r0, #3; addeq; mulne r5, r4, r3; beq C. D: add; b E.
// C (bank 7): add; mul r5, r4, r3; subs r6; bne A. E (bank 7): eor; subs; bne A.
constexpr uint32_t kChainA = 0x0c180000, kChainD = kChainA + 20, kChainC = 0x0c380000, kChainE = 0x0c380100;
const Code kArmChain = {
    {kChainA, {0xe2800001, 0xe3100003, 0x02811001, 0x10050394, arm_branch(0x0, kChainA + 16, kChainC)}},
    {kChainD, {0xe2811001, arm_branch(0xe, kChainD + 4, kChainE)}},
    {kChainC, {0xe2822001, 0xe0050394, 0xe2566001, arm_branch(0x1, kChainC + 12, kChainA), 0xeafffffe}},
    {kChainE, {0xe0233000, 0xe2566001, arm_branch(0x1, kChainE + 8, kChainA), 0xeafffffe}},
};
// D's way to E goes through F, which writes CLKSLOW (normal and slow mode
// by turns) and multiplies after it.
Code chain_writing_the_clock()
{
    constexpr uint32_t f = 0x0c380200;
    Code code = kArmChain;
    code[1].second[1] = arm_branch(0xe, kChainD + 4, f);
    code.push_back({f, {0xe2277011, 0xe5887000, 0xe0050394, 0xe2566001, arm_branch(0x1, f + 16, kChainA), 0xeafffffe}});
    return code;
}
// X flips the instruction in Y that it then jumps to (mov r0, r0 and
// mul r5, r4, r3 by turns), in a page of its own.
constexpr uint32_t kSelfX = 0x0c182000, kSelfY = 0x0c182800;
// Thumb: T0 (bank 6): adds r0, #1; muls r4, r3; tst r0, r7; beq T2. T1: adds
// r1, #1; b T0. T2 (bank 7): adds r2, #1; subs r6, #1; bne T0; b .
constexpr uint32_t kT0 = 0x0c181000, kT1 = kT0 + 8, kT2 = 0x0c381000;
constexpr uint16_t thumb_branch(uint32_t cond, uint32_t from, uint32_t to)
{
    return cond == 0xe ? uint16_t(0xe000 | ((to - from - 4) >> 1 & 0x7ff))
                       : uint16_t(0xd000 | cond << 8 | ((to - from - 4) >> 1 & 0xff));
}

// L0 sets up the LCD (LCDCON2, LCDSADDR3, LCDSADDR1: 320x240, 4-bit single
// scan, its frame in SDRAM) and jumps to L1, which turns it on and off by
// turns (its DMA taking a share of the bus from then on) and jumps back to
// itself through a register: the refill after that jump comes after the
// store, at the timing the store set.
constexpr uint32_t kLcd0 = 0x0c180100, kLcd1 = 0x0c180000;

INSTANTIATE_TEST_SUITE_P(
    Cpu, DirectExits,
    ::testing::Values(
        ChainCase{"ArmBetweenBanks", kArmChain, kChainA, {{6, 0x7fffffff}, {4, 7}, {3, 0x123456}}},
        ChainCase{"ArmWritingTheClock", chain_writing_the_clock(), kChainA,
                  {{6, 0x7fffffff}, {4, 7}, {3, 0x123456}, {7, 0}, {8, 0x01d80008}}},
        ChainCase{"ArmRewritingItsTarget",
                  {{kSelfX, {0xe02bb00a, 0xe589b000, arm_branch(0xe, kSelfX + 8, kSelfY)}},
                   {kSelfY, {0xe2811001, 0xe1a00000, 0xe2566001, arm_branch(0x1, kSelfY + 12, kSelfX), 0xeafffffe}}},
                  kSelfX,
                  {{6, 0x7fffffff}, {4, 7}, {3, 0x123456}, {9, kSelfY + 4}, {10, 0xe1a00000 ^ 0xe0050394},
                   {11, 0xe1a00000}}},
        ChainCase{"ThumbBetweenBanks",
                  {{kT0, thumb_words({0x3001, 0x435c, 0x4238, thumb_branch(0x0, kT0 + 6, kT2)})},
                   {kT1, thumb_words({0x3101, thumb_branch(0xe, kT1 + 2, kT0)})},
                   {kT2, thumb_words({0x3201, 0x3e01, thumb_branch(0x1, kT2 + 4, kT0), 0xe7fe})}},
                  kT0 | 1,
                  {{6, 0x7fffffff}, {4, 7}, {3, 0x12345}, {7, 3}}},
        ChainCase{"ArmTurningTheLcdOnAndOff",
                  {{kLcd0, {0xe5804004, 0xe5805010, 0xe5807008, arm_branch(0xe, kLcd0 + 12, kLcd1)}},
                   {kLcd1, {0xe5801000, 0xe2211001, 0xe12fff13}}},
                  kLcd0,
                  {{0, 0x01f00000}, {1, 10u << 12 | 1u << 5 | 1u}, {3, kLcd1}, {4, 239u | 79u << 10 | 10u << 21},
                   {5, 80}, {7, 0x30u << 21 | (0x0c300000u >> 1 & 0x1fffff)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The player's first turning on of the LCD, a store inside a block that
// counts itself, from a breakpoint before initSys calls lcd_on to one after
// it returns: the same instructions and time to the picosecond as on a board
// whose every block the hook counts.
TEST(DirectExits, PlayerTurningTheLcdOnChargesAsTheHookDoes)
{
    Board fast, hooked;
    hooked.cpu().set_hook_every_block(true);
    for (Board* b : {&fast, &hooked}) {
        b->load(firmware_path("kavio.elf"));
        for (uint32_t at : {0x0c100078u, 0x0c100088u}) {
            b->cpu().add_breakpoint(at);
            RunResult r = b->run_until(seconds(1));
            ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.message;
            ASSERT_EQ(b->cpu().pc(), at);
            b->cpu().remove_breakpoint(at);
        }
    }
    EXPECT_EQ(fast.cpu().instructions(), hooked.cpu().instructions());
    EXPECT_EQ(fast.now(), hooked.now());
}

}  // namespace
}  // namespace kavio::test
