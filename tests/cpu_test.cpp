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

// Blocks count their instructions and time in the engine's translated code;
// with a data watch set, every block is counted by the block hook instead.
// Both must come to the same instruction count and virtual time, to the
// picosecond, in the cycle model and in the flat one; and code that
// computes must run with far fewer hook calls than blocks.
struct CountingCase {
    const char* name;
    const char* function;
    uint32_t arg;
    unsigned cpi;
    bool few_hooks;   // the blocks of its loop count themselves
};

class Counting : public ::testing::TestWithParam<CountingCase> {};

TEST_P(Counting, EngineCountsAsTheBlockHookDoes)
{
    const CountingCase& c = GetParam();
    BoardConfig cfg;
    cfg.cycles_per_insn = c.cpi;
    Board fast(cfg), hooked(cfg);
    for (Board* b : {&fast, &hooked}) b->load(firmware_path("cpu-checks.elf"));
    // A write watch on a word nothing writes: every block goes through the hook.
    hooked.cpu().set_data_watches({{0x0c7f0000, 0x0c7f0003}}, [](const Cpu::DataAccess&) { return false; }, false);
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
    ::testing::Values(CountingCase{"Computing_CycleModel", "crunch", 20000, 0, false},
                      CountingCase{"Computing_Flat", "crunch", 20000, 3, true},
                      CountingCase{"Multiplying_CycleModel", "multiply_accumulate", 50000, 0, true},
                      CountingCase{"Multiplying_Flat", "multiply_accumulate", 50000, 2, true},
                      CountingCase{"ReadingRegisters_CycleModel", "crunch_reading_registers", 20000, 0, true},
                      CountingCase{"ReadingRegisters_Flat", "crunch_reading_registers", 20000, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavio::test
