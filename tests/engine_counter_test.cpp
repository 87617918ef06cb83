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

// A block left by each kind of exit is charged once, with the cost the block
// after it chooses (taken at its target, else its landing class's, in the
// variant its site left): a conditional jump's two direct exits, one of them
// to the block's target, a computed jump, and a jump to the block where the
// run stops; with the landing classes told for the exits or not, looked at by
// the hook at every block start or only at the last, and both unchained (the
// first pass through each exit) and chained (the second run).
class CountedExits {
public:
    // X: subs r0, r0, #1; addne r4, r4, #1 (a site); beq Z. Y: add r1, r1, #1;
    // mov pc, r2 (to X). Z: add r3, r3, #1; b W. W: nop, where the hook stops.
    static constexpr uint32_t kX = 0x10000, kY = 0x1000c, kZ = 0x10014, kW = 0x1001c;
    struct Block {
        uint32_t addr;
        uc_block_cost cost[2];   // the variant a passed site moves to comes second
    };
    Block x{kX,
            {{1000, {2001, 2002, 2003, 2004}, 11, kZ, 3, 1000000, 1, 0, 0},
             {1500, {2501, 2502, 2503, 2504}, 11, kZ, 3, 1000000, 1, 1, 0}}};
    Block y{kY, {{3000, {4001, 4002, 4003, 4004}, 13, 0xffffffff, 2, 1000000, 2, 0, 0}}};
    Block z{kZ, {{5000, {6001, 6002, 6003, 6004}, 17, kW, 2, 1000000, 3, 0, 0}}};
    Block w{kW, {{7000, {8001, 8002, 8003, 8004}, 19, 0xffffffff, 1, 1, 0, 0, 0}}};
    uc_block_cost none{0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 0, 0};
    bool tell = true;
    std::vector<std::pair<uint32_t, uint64_t>> looks;   // the hook's: where, and the time then

    CountedExits()
    {
        const uint32_t code[] = {0xe2500001, 0x12844001, 0x0a000001, 0xe2811001,
                                 0xe1a0f002, 0xe2833001, 0xeaffffff, 0xe1a00000};
        std::copy(reinterpret_cast<const uint8_t*>(code), reinterpret_cast<const uint8_t*>(code) + sizeof code,
                  ram.begin());
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
        EXPECT_EQ(uc_mem_map_ptr(uc, kBase, ram.size(), UC_PROT_ALL, ram.data()), UC_ERR_OK);
        words = uc_block_words_of(uc);
        words->counter.pending = &none;
        words->counter.flags = 0;
        uc_hook h;
        EXPECT_EQ(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CountedExits::on_block), this, 1, 0),
                  UC_ERR_OK);
        EXPECT_EQ(uc_set_block_counter(uc, words, &CountedExits::on_translate, &CountedExits::on_countdown, this),
                  UC_ERR_OK);
    }
    ~CountedExits() { uc_close(uc); }

    Block& at(uint32_t addr) { return addr == kX ? x : addr == kY ? y : addr == kZ ? z : w; }
    uint32_t reg(int id)
    {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }

    // Runs X with r0 = n, looked at every block (limit 0) or only at W (its
    // countdown); the time and the instructions it added.
    std::pair<uint64_t, uint64_t> run(uint32_t n, bool every)
    {
        uint32_t pc = kX;
        uc_reg_write(uc, UC_ARM_REG_R0, &n);
        uc_reg_write(uc, UC_ARM_REG_R2, &pc);
        w.cost[0].countdown = 1;
        words->counter.pending = &none;
        words->limit = every ? 0 : ~0ull;
        const uint64_t time = words->time, insns = words->counter.insns;
        EXPECT_EQ(uc_emu_start(uc, kX, 0xffffffff, 0, 0), UC_ERR_OK);
        return {words->time - time, words->counter.insns - insns};
    }

    // The same by the rules: each block's start, instructions, and the cost
    // of the block before chosen by where it starts; and the time at each
    // block start after its counting (what the hook sees).
    std::pair<uint64_t, uint64_t> expected(uint32_t n, uint64_t time, std::vector<std::pair<uint32_t, uint64_t>>* at_starts)
    {
        uint64_t t = 0, insns = 0;
        const uc_block_cost* before = nullptr;
        auto enter = [&](Block& b, unsigned variant) {
            if (before) t += before->target == b.addr ? before->taken : before->fail[b.cost[0].landing];
            t += b.cost[0].start;
            insns += b.cost[0].insns;
            at_starts->push_back({b.addr, time + t});
            before = &b.cost[variant];
        };
        for (;;) {
            n--;
            enter(x, n != 0);
            if (n == 0) break;
            enter(y, 0);
        }
        enter(z, 0);
        enter(w, 0);
        return {t, insns};
    }

private:
    static const uc_block_cost* on_translate(uc_engine*, uint64_t addr, uint32_t, int, void* self)
    {
        auto* e = static_cast<CountedExits*>(self);
        uc_block_counter& ctr = e->words->counter;
        if (ctr.sites) ctr.site_step[0] = int32_t(sizeof(uc_block_cost));
        const uc_block_cost& cost = e->at(uint32_t(addr)).cost[0];
        for (uint32_t k = 0; k < ctr.exits && e->tell; k++)
            ctr.exit_cost[k] = ctr.exit_addr[k] == cost.target ? UC_BLOCK_EXIT_TAKEN
                                                               : e->at(ctr.exit_addr[k]).cost[0].landing;
        return &cost;
    }
    static int on_countdown(uc_engine*, const uc_block_cost*, void*) { return 0; }
    // Sees the block start, lets it run on counted, stops at W.
    static void on_block(uc_engine* uc, uint64_t addr, uint32_t, void* self)
    {
        auto* e = static_cast<CountedExits*>(self);
        e->looks.push_back({uint32_t(addr), e->words->time});
        e->words->counter.pending = e->words->counter.current;
        if (addr == kW) uc_emu_stop(uc);
    }

public:
    uc_engine* uc = nullptr;
    uc_block_words* words = nullptr;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
};

TEST(EngineCounter, EachKindOfExitChargesItsBlockOnce)
{
    struct Case {
        bool tell, every;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "landing told " << c.tell << ", looked at every block " << c.every);
        CountedExits e;
        e.tell = c.tell;
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "unchained first" : "chained");
            e.looks.clear();
            std::vector<std::pair<uint32_t, uint64_t>> starts;
            auto want = e.expected(4, e.words->time, &starts);
            auto got = e.run(4, c.every);
            EXPECT_EQ(got.first, want.first) << "time";
            EXPECT_EQ(got.second, want.second) << "instructions";
            if (c.every) {
                EXPECT_EQ(e.looks, starts);
            } else {
                ASSERT_EQ(e.looks.size(), 1u);
                EXPECT_EQ(e.looks[0], starts.back());
            }
            EXPECT_EQ(e.reg(UC_ARM_REG_R4), 3u * (pass + 1)) << "the site passed in every X but the last";
        }
    }
}

}  // namespace
}  // namespace kavio::test
