// The ARM7TDMI core and its system block as a guest sees them: no system
// control coprocessor, unaligned accesses as the core does them, the cache
// and write buffer settings taken by the timing model.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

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
