// The CPU engine's counting in translated code (our engine patch,
// uc_set_block_counter), driven through its own interface: what a block
// adds as it starts, and an exit asked for while code runs, which a block
// that counts itself with the block hook present takes at its start
// without an exit check of its own.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace kavio::test {
namespace {

constexpr uint64_t kBase = 0x10000;
constexpr uint32_t kA = 0x10000, kB = 0x10008;
// A: add r0, r0, #1; b B. B: add r1, r1, #1; b A.
const uint32_t kCode[] = {0xe2800001, 0xeaffffff, 0xe2811001, 0xeafffffb};

struct Engine {
    uc_engine* uc = nullptr;
    uc_block_words* words = nullptr;
    uc_block_cost none{0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 0, 0};
    uc_block_cost a{1000, {2000, 2000, 2000, 2000}, 10, kB, 2, 3, 0, 0, 0};
    uc_block_cost b{3000, {4000, 4000, 4000, 4000}, 100, kA, 2, 1000000, 0, 0, 0};
    unsigned countdowns = 0, hooks = 0;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);

    Engine()
    {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
        std::copy(reinterpret_cast<const uint8_t*>(kCode), reinterpret_cast<const uint8_t*>(kCode) + sizeof kCode,
                  ram.begin());
        EXPECT_EQ(uc_mem_map_ptr(uc, kBase, ram.size(), UC_PROT_ALL, ram.data()), UC_ERR_OK);
        words = uc_block_words_of(uc);
        words->counter.pending = &none;
        words->counter.flags = 0;
        uc_hook h;
        EXPECT_EQ(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Engine::on_block), this, 1, 0), UC_ERR_OK);
        EXPECT_EQ(uc_set_block_counter(uc, words, &Engine::on_translate, &Engine::on_countdown, this), UC_ERR_OK);
    }
    ~Engine() { uc_close(uc); }

    static const uc_block_cost* on_translate(uc_engine*, uint64_t addr, uint32_t, int, void* self)
    {
        auto* e = static_cast<Engine*>(self);
        // A countdown's end goes to on_countdown() while the time is below the limit.
        e->words->counter.light = 1;
        return addr == kA ? &e->a : &e->b;
    }
    // Takes the block, which runs on counted as its start counted it, and
    // asks for a stop.
    static int on_countdown(uc_engine* uc, const uc_block_cost* cost, void* self)
    {
        auto* e = static_cast<Engine*>(self);
        e->countdowns++;
        e->words->counter.pending = cost;
        uc_emu_stop(uc);
        return 1;
    }
    static void on_block(uc_engine*, uint64_t, uint32_t, void* self) { static_cast<Engine*>(self)->hooks++; }

    uint32_t reg(int id)
    {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
};

// A stop asked for while A runs (from its countdown's callback, which lets
// A run on, at its third start, when A jumps to B and B to A without
// leaving the translated code) is taken as B starts: B leaves before its
// code with its counting taken back (its instructions, its start, the end
// of A it charged, its countdown), A's end left pending. The next run counts
// B from there, and leaves at A's start so (A's countdown, run out before,
// wraps and comes back).
TEST(EngineCounter, AnExitAskedForWhileABlockRunsLeavesAtTheNextStartUncounted)
{
    Engine e;
    e.words->limit = ~0ull;
    ASSERT_EQ(uc_emu_start(e.uc, kA, 0xffffffff, 0, 0), UC_ERR_OK);
    EXPECT_EQ(e.countdowns, 1u);
    EXPECT_EQ(e.hooks, 0u) << "the hook is not called for the block that leaves";
    EXPECT_EQ(e.reg(UC_ARM_REG_PC), kB);
    EXPECT_EQ(e.reg(UC_ARM_REG_R0), 3u);
    EXPECT_EQ(e.reg(UC_ARM_REG_R1), 2u);
    EXPECT_EQ(e.words->counter.insns, 10u) << "A, B, A, B, A";
    // A's start, then each block's start and the end of the one before.
    const uint64_t time = 10 + 2 * (1000 + 100 + 3000 + 10);
    EXPECT_EQ(e.words->time, time);
    EXPECT_EQ(e.words->counter.pending, &e.a);
    EXPECT_EQ(e.a.countdown, 0u);
    EXPECT_EQ(e.b.countdown, 1000000u - 2);

    e.b.countdown = 1;
    e.words->limit = ~0ull;
    ASSERT_EQ(uc_emu_start(e.uc, kB, 0xffffffff, 0, 0), UC_ERR_OK);
    EXPECT_EQ(e.countdowns, 2u);
    EXPECT_EQ(e.reg(UC_ARM_REG_PC), kA);
    EXPECT_EQ(e.reg(UC_ARM_REG_R0), 3u);
    EXPECT_EQ(e.reg(UC_ARM_REG_R1), 3u);
    EXPECT_EQ(e.words->counter.insns, 12u);
    EXPECT_EQ(e.words->time, time + 1000 + 100);
    EXPECT_EQ(e.words->counter.pending, &e.b);
    EXPECT_EQ(e.a.countdown, 0u);
    EXPECT_EQ(e.b.countdown, 0u);
    EXPECT_EQ(e.hooks, 0u);
}

}  // namespace
}  // namespace kavio::test
