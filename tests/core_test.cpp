// The ARM7TDMI core and its system block as a guest sees them: no system
// control coprocessor, unaligned accesses as the core does them, the cache
// and write buffer settings taken by the timing model.
#include "firmware_fixture.h"

#include <set>

namespace kavio::test {
namespace {

// The probe image with its undefined-instruction handler installed.
class CoreProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.load(firmware_path("probe-core.elf"));
        board.run_for(ms(1));
    }
    uint32_t var(const char* name) { return board.peek32(board.symbol(name)); }
    Board board;
};

TEST_F(CoreProbe, AbsentCoprocessorsTakeTheUndefinedInstructionException)
{
    struct Case {
        const char* probe;
        unsigned undefined;    // entries of the firmware's handler
        uint32_t last_insn;    // the instruction the handler returned past
        bool cp15;             // told as a CP15 access
        uint32_t r0;           // the probe's result, when it has one (else 0)
    } cases[] = {
        {"probe_cp15_id", 1, 0xee100f10, true, 0x5ca1ab1e},   // mrc p15, 0, r0, c0, c0, 0: no ID answers
        {"probe_cp15_mmu_on", 2, 0xee010f10, true, 0x600d},   // mcr p15, 0, r0, c1, c0, 0: the code runs on
        {"probe_cp15_cache", 1, 0xee070f17, true, 0},         // mcr p15, 0, r0, c7, c7, 0
        {"probe_cp15_condition_fails", 0, 0, false, 0},
        {"probe_cp_absent", 3, 0xee100710, false, 0},         // cdp p5, ldc p3, mrc p7
        {"probe_cp14", 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        board.poke32(board.symbol("undef_count"), 0);
        board.poke32(board.symbol("undef_insn"), 0);
        board.diag().clear();
        uint32_t r0 = board.call(c.probe);
        EXPECT_EQ(var("undef_count"), c.undefined);
        EXPECT_EQ(var("undef_insn"), c.last_insn);
        EXPECT_TRUE(!c.undefined || (var("undef_cpsr") & 0x9f) == 0x9b) << "UND mode, IRQ masked";
        EXPECT_EQ(board.diag().count(Severity::GuestError), c.cp15 ? c.undefined : 0u);
        EXPECT_TRUE(!c.r0 || r0 == c.r0) << hex32(r0);
        // A second run takes the same way and is not told again.
        board.call(c.probe);
        EXPECT_EQ(var("undef_count"), 2 * c.undefined);
        EXPECT_EQ(board.diag().count(Severity::GuestError), c.cp15 ? c.undefined : 0u);
    }
}

TEST_F(CoreProbe, SteppingOntoACp15TransferEntersTheUndefinedMode)
{
    uint32_t at = board.symbol("probe_cp15_id") + 4;
    ASSERT_EQ(board.peek32(at), 0xee100f10u);
    board.cpu().set_pc(at);
    RunResult r = board.step_instruction(board.now() + ms(1));
    EXPECT_EQ(r.reason, StopReason::Stepped) << r.message;
    EXPECT_EQ(board.cpu().pc(), 0x04u) << "at the undefined-instruction vector";
    EXPECT_EQ(board.cpu().cpsr() & 0x1f, 0x1bu);
    EXPECT_EQ(board.cpu().reg(14), at + 4);
}

TEST_F(CoreProbe, UnalignedAccessesAreDoneAsTheArm7tdmiDoesThem)
{
    constexpr uint32_t kBuf = 0x0c300000, kPage = kBuf + 0x3fc;   // the emulator's pages are 1 KB
    constexpr uint32_t kIntmsk = 0x01e0000c;
    struct Case {
        const char* probe;
        uint32_t addr, arg;
        uint32_t r0;                      // the probe's result (loads)
        std::vector<uint32_t> words;      // the words at kBuf (or kPage) after it, when checked
        uint32_t at = 0;                  // offset of the access in the probe
    } cases[] = {
        {"probe_ldr", kBuf + 1, 0, 0x00030201, {}},      // the aligned word rotated right by 8
        {"probe_ldr", kBuf + 2, 0, 0x01000302, {}},
        {"probe_ldr", kBuf + 3, 0, 0x02010003, {}},
        {"probe_ldrh", kBuf + 1, 0, 0x0100, {}},         // bit 0 ignored
        {"probe_ldrh", kBuf + 3, 0, 0x0302, {}},
        {"probe_ldrsh", kBuf + 9, 0, 0xffff8908, {}},
        {"probe_ldr_offset", kBuf, 5, 0x04070605, {}},
        {"probe_ldr_post", kBuf + 6, 0, 0x05040706, {}},
        {"probe_ldm", kBuf + 2, 0, 0x03020100, {}},      // no rotation; the second word follows
        {"probe_str", kBuf + 6, 0xdeadbeef, 0, {0x03020100, 0xdeadbeef, 0x8b0a8908}},
        {"probe_strh", kBuf + 3, 0xbeef, 0, {0xbeef0100, 0x07060504, 0x8b0a8908}},
        {"probe_stm", kBuf + 1, 0x11223344, 0, {0x11223344, 0xeeddccbb, 0x8b0a8908}, 4},
        // The ^ forms: the user bank from SVC mode, and an exception return.
        {"probe_stm_user", kBuf + 2, 0x5566aa55, 0, {0x5566aa55, 0xaa9955aa, 0x8b0a8908}, 24},
        {"probe_ldm_user", kBuf + 3, 0, 0x03020100, {}},
        {"probe_ldm_return", kBuf + 1, 0, 8, {}, 20},
        {"probe_thumb_ldr", kBuf + 1, 0, 0x00030201, {}},
        {"probe_thumb_ldrh", kBuf + 3, 0, 0x0302, {}},
        {"probe_thumb_str", kBuf + 6, 0xdeadbeef, 0, {0x03020100, 0xdeadbeef, 0x8b0a8908}},
        {"probe_ldr", kPage + 2, 0, 0x01000302, {}},     // across a page of the emulator
        {"probe_str", kPage + 3, 0xcafef00d, 0, {0xcafef00d, 0x07060504}},
    };
    std::set<std::string> told;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " at " + hex32(c.addr));
        for (uint32_t base : {kBuf, kPage}) {
            board.poke32(base, 0x03020100);
            board.poke32(base + 4, 0x07060504);
            board.poke32(base + 8, 0x8b0a8908);
        }
        if (std::string(c.probe) == "probe_ldm_return") board.poke32(kBuf + 4, board.symbol("ldm_return_to"));
        board.diag().clear();
        uint32_t r0 = board.call(c.probe, {c.addr, c.arg});
        EXPECT_TRUE(!c.words.empty() || r0 == c.r0) << hex32(r0);
        uint32_t base = c.addr >= kPage ? kPage : kBuf;
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(board.peek32(base + 4 * uint32_t(i)), c.words[i]) << "word " << i;
        if (std::string(c.probe) == "probe_ldm" || std::string(c.probe) == "probe_ldm_user") {
            EXPECT_EQ(board.peek32(board.symbol("ldm_second")), 0x07060504u);
        }
        if (std::string(c.probe) == "probe_ldm_return") {
            EXPECT_EQ(board.peek32(board.symbol("ldm_second")), 0x03020100u) << "r1 loaded";
            EXPECT_EQ(board.cpu().cpsr() & psr::kModeMask, psr::kSvc);
        }
        // Told once per instruction.
        if (!told.insert(c.probe).second) {
            EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);
            continue;
        }
        std::string at = "by the instruction at " + hex32((board.symbol(c.probe) & ~1u) + c.at);
        ASSERT_EQ(board.diag().count(Severity::GuestError), 1u);
        EXPECT_NE(board.diag().reports().back().message.find(at), std::string::npos)
            << board.diag().reports().back().message;
    }

    // Device registers: one aligned access, as the core makes it.
    board.bus().io_write(kIntmsk, 0x0123abcd, 4);
    EXPECT_EQ(board.call("probe_ldr", {kIntmsk + 1}), 0xcd0123abu);
    EXPECT_EQ(board.call("probe_ldrh", {kIntmsk + 1}), 0xabcdu);
    board.call("probe_str", {kIntmsk + 2, 0x07654321});
    EXPECT_EQ(board.bus().io_read(kIntmsk, 4), 0x07654321u);
}

TEST(SystemConfiguration, CacheAndWriteBufferSettingsReachTheTimingModel)
{
    constexpr uint32_t kSyscfg = 0x01c00000, kNcachbe0 = 0x01c00004;
    struct Case {
        uint32_t value;
        bool cache, write_buffer;
    } cases[] = {
        {0x01, false, false},   // the reset value: cache off
        {0x03, true, false},    // 4 KB cache + 4 KB SRAM
        {0x07, true, false},    // 8 KB cache
        {0x09, false, true},    // the write buffer alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex32(c.value));
        Board board;
        EXPECT_EQ(board.bus().io_read(kSyscfg, 4), 0x01u) << "reset value";
        board.bus().io_write(kSyscfg, c.value, 4);
        EXPECT_EQ(board.bus().io_read(kSyscfg, 4), c.value);
        EXPECT_EQ(board.bus().timing().cache_on(), c.cache);
        EXPECT_EQ(board.bus().timing().write_buffer_on(), c.write_buffer);
        EXPECT_EQ(board.diag().count(Severity::NotModelled), 0u) << "modelled now";
        board.bus().io_write(kNcachbe0, 0x20001000, 4);
        EXPECT_EQ(board.bus().io_read(kNcachbe0, 4), 0x20001000u);
        EXPECT_FALSE(board.bus().timing().cacheable(0x01000000 + 0x10)) << "inside the non-cacheable range";
        EXPECT_EQ(board.bus().timing().cacheable(0x0c100000), c.cache);
        EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);
    }
}

}  // namespace
}  // namespace kavio::test
