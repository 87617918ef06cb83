// The console primitives on the simulated UART0: what reaches the console,
// what is echoed, and what the line readers store and return.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

constexpr uint32_t kText = 0x0c700000;   // scratch SDRAM for strings and buffers

class Console : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
        settle_console(board);
        board.clear_console();
    }
    // Output of one console call, once it has left the transmitter.
    std::string sent_by(const std::string& fn, uint32_t arg)
    {
        board.clear_console();
        board.call(fn, {arg});
        settle_console(board);
        return board.console();
    }
    void put_string(uint32_t addr, const std::string& s)
    {
        for (size_t i = 0; i <= s.size(); i++) board.poke8(addr + uint32_t(i), i < s.size() ? uint8_t(s[i]) : 0);
    }
};

TEST_F(Console, NumbersAtBothEndsOfTheirRange)
{
    struct Case {
        const char* fn;
        uint32_t arg;
        const char* text;
    } cases[] = {
        {"uart0_putint", 0, "0"},
        {"uart0_putint", uint32_t(-7), "-7"},
        {"uart0_putint", 2147483647u, "2147483647"},
        {"uart0_putint", 0x80000000u, "-2147483648"},
        {"uart0_puthex", 0, "0"},
        {"uart0_puthex", 0x0c100000, "c100000"},
        {"uart0_puthex", 0xffffffff, "ffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent_by(c.fn, c.arg), c.text) << c.fn << " " << c.arg;
}

TEST_F(Console, NewlineLeavesAsCarriageReturnAndLineFeed)
{
    put_string(kText, "a\nb\rc");
    EXPECT_EQ(sent_by("uart0_puts", kText), "a\r\nb\rc");
}

TEST_F(Console, LineInputEchoesAndStoresBackspace)
{
    board.type("12\b3\r");
    board.call("uart0_gets", {kText, 256});
    settle_console(board);
    EXPECT_EQ(board.console(), "12\b \b3\r");
    const uint8_t stored[] = {'1', '2', 0x08, '3', 0};
    for (size_t i = 0; i < sizeof stored; i++) EXPECT_EQ(board.peek8(kText + uint32_t(i)), stored[i]) << i;
}

TEST_F(Console, LineLongerThanTheBufferIsCutWithoutOverrun)
{
    const uint32_t size = 16;
    for (uint32_t i = 0; i < 64; i++) board.poke8(kText + i, 0xaa);
    board.type(std::string(40, 'x') + "\r");
    board.call("uart0_gets", {kText, size});
    EXPECT_EQ(board.peek_string(kText), std::string(size - 1, 'x'));
    for (uint32_t i = size; i < 64; i++) ASSERT_EQ(board.peek8(kText + i), 0xaa) << "byte " << i << " past the buffer";
    // The rest of the long line was read, so the next line starts afresh.
    board.type("ok\r");
    board.call("uart0_gets", {kText, size});
    EXPECT_EQ(board.peek_string(kText), "ok");
}

TEST_F(Console, NumberInput)
{
    struct Case {
        const char* fn;
        const char* line;
        uint32_t value;
    } cases[] = {
        {"uart0_getint", "-45", uint32_t(-45)}, {"uart0_getint", "", 0},      {"uart0_getint", "-", 0},
        {"uart0_getint", "12a", 169},           {"uart0_gethex", "1F", 31},   {"uart0_gethex", "1f", 31},
        {"uart0_gethex", "001f", 31},           {"uart0_gethex", "0x1F", 18463},
    };
    for (const auto& c : cases) {
        board.type(std::string(c.line) + "\r");
        EXPECT_EQ(board.call(c.fn), c.value) << c.fn << " \"" << c.line << "\"";
    }
}

// A full receive FIFO reads a count of 0 with only its full flag set; the
// reader still finds the sixteen characters waiting.
TEST_F(Console, FullReceiveFifoStillReads)
{
    board.type("abcdefghijklmnop");
    board.run_for(ms(5));
    EXPECT_EQ(board.io_read(0x01d00018) & 0x10f, 0x100u);
    for (char c : std::string("abcdefghijklmnop")) EXPECT_EQ(char(board.call("uart0_getchar")), c);
}

}  // namespace
}  // namespace kavio::test
