// The ARM7TDMI core and its system block as a guest sees them: no system
// control coprocessor, unaligned accesses as the core does them, the cache
// and write buffer settings told as not modelled.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

size_t reports_with(Board& b, Severity s, const std::string& text)
{
    size_t n = 0;
    for (const auto& r : b.diag().reports())
        if (r.severity == s && r.message.find(text) != std::string::npos) n++;
    return n;
}

TEST(SystemConfiguration, CacheAndWriteBufferAreToldOnceAsNotModelled)
{
    constexpr uint32_t kSyscfg = 0x01c00000, kNcachbe0 = 0x01c00004;
    struct Case {
        uint32_t value;
        const char* told;   // nullptr: nothing to tell
    } cases[] = {
        {0x01, nullptr},              // the reset value: cache off
        {0x03, "the cache"},          // 4 KB cache + 4 KB SRAM
        {0x07, "the cache"},          // 8 KB cache
        {0x09, "the write buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex32(c.value));
        Board board;
        EXPECT_EQ(board.bus().io_read(kSyscfg, 4), 0x01u) << "reset value";
        board.bus().io_write(kSyscfg, c.value, 4);
        board.bus().io_write(kSyscfg, c.value, 4);
        EXPECT_EQ(board.bus().io_read(kSyscfg, 4), c.value);
        EXPECT_EQ(board.diag().count(Severity::NotModelled), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(reports_with(board, Severity::NotModelled, c.told), 1u);
        }
        board.bus().io_write(kNcachbe0, 0x20001000, 4);
        EXPECT_EQ(board.bus().io_read(kNcachbe0, 4), 0x20001000u);
        EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);
    }
}

}  // namespace
}  // namespace kavio::test
