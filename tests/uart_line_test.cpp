// UART0 as the chip behaves on its line: what a terminal on the console
// cable reads of what small console programs send, what they receive of
// what is typed, with their clock, pins, receive mode, rate and frame set
// right and wrong.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

constexpr uint32_t kUerstat = 0x01d00014, kUfstat = 0x01d00018;

struct Echo {
    std::unique_ptr<Board> board;
    std::string console() const { return board->console(); }
    size_t reports_with(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& r : board->diag().reports()) n += r.message.find(text) != std::string::npos;
        return n;
    }
};

// Boots a console image, lets it set up for 5 ms, types `typed` and runs
// 20 ms more.
Echo run_echo(const std::string& image, const std::string& typed, const std::string& host_line = "115200,8N1")
{
    BoardConfig cfg;
    cfg.console_line = parse_serial_format(host_line);
    Echo e{std::make_unique<Board>(cfg)};
    e.board->load(firmware_path(("console-" + image + ".elf").c_str()));
    e.board->run_for(ms(5));
    e.board->type(typed);
    e.board->run_for(ms(20));
    return e;
}

TEST(UartLine, EchoComesBackPacedAtTheLineRate)
{
    Echo e = run_echo("echo", "hello\r");
    EXPECT_EQ(e.console(), "echo ready\r\nhello\r");
    EXPECT_EQ(e.board->diag().count(Severity::GuestError), 0u);
    // Each echoed byte can only leave once its own frame has arrived: the
    // echoes are at least a frame time apart and start a frame after typing.
    const auto& t = e.board->console_times();
    const Picos frame = parse_serial_format("115200,8N1").frame_time();
    size_t first = std::string("echo ready\r\n").size();
    ASSERT_EQ(t.size(), first + 6);
    EXPECT_GE(t[first], ms(5) + frame);
    for (size_t i = first + 1; i < t.size(); i++) EXPECT_GE(t[i] - t[i - 1], frame * 99 / 100) << i;
}

struct Misset {
    const char* image;
    const char* host_line;
    const char* console;   // nullptr: garbled, neither the greeting nor the echo
    const char* report;    // once, or nullptr for none
};

class UartSettings : public ::testing::TestWithParam<Misset> {};

TEST_P(UartSettings, GiveWhatATerminalWouldShowAndOneReport)
{
    const Misset& m = GetParam();
    Echo e = run_echo(m.image, "hi\r", m.host_line);
    if (m.console) {
        EXPECT_EQ(e.console(), m.console);
    } else {
        EXPECT_EQ(e.console().find("echo"), std::string::npos) << e.console();
        EXPECT_EQ(e.console().find("hi"), std::string::npos) << e.console();
        // The same settings garble the same way every time.
        EXPECT_EQ(run_echo(m.image, "hi\r", m.host_line).console(), e.console());
    }
    if (m.report) {
        EXPECT_EQ(e.reports_with(m.report), 1u) << "'" << m.report << "'";
    } else {
        EXPECT_EQ(e.board->diag().count(Severity::GuestError), 0u) << Diagnostics::format(e.board->diag().reports()[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, UartSettings,
    ::testing::Values(
        Misset{"echo", "112000", "echo ready\r\nhi\r", nullptr},   // 2 % apart
        Misset{"echo", "125000", nullptr,
               "UART0's line is 114285 baud 8N1 (UBRDIV 34, MCLK 64 MHz), the console's 125000 baud 8N1"},
        Misset{"echo-9600", "115200,8N1", nullptr, "UART0's line is 9592 baud 8N1 (UBRDIV 416, MCLK 64 MHz), the console's 115200 baud 8N1"},
        Misset{"echo-9600", "9600", "echo ready\r\nhi\r", nullptr},
        Misset{"echo-5n1", "115200,8N1", nullptr, "UART0's line is 114285 baud 5N1"},
        Misset{"echo-7e1", "115200,8N1", nullptr, "UART0's line is 114285 baud 7E1"},
        Misset{"echo-7e1", "115200,7E1", "echo ready\r\nhi\r", nullptr},
        Misset{"echo-clock-off", "115200,8N1", "", "data waits in the transmit FIFO: the UART's clock is off (CLKCON bit 8)"},
        Misset{"echo-txd-input", "115200,8N1", "", "PE1 (TxD0) is not set to its UART function in PCONE"},
        Misset{"echo-rx-off", "115200,8N1", "echo ready\r\n", "console input lost: the receiver is off"}),
    [](const auto& info) {
        std::string n = std::string(info.param.image) + "_" + info.param.host_line;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(UartLine, FiveDataBitsAreReadWithWhatFollowsThem)
{
    // The terminal reads the five data bits of 'e', then as its upper three
    // the stop bit (1), the start bit of 'c' sent right after (0) and the
    // first data bit of 'c' (1).
    Echo e = run_echo("echo-5n1", "");
    ASSERT_FALSE(e.console().empty());
    EXPECT_EQ(static_cast<unsigned char>(e.console()[0]), uint8_t(('e' & 0x1f) | 0xa0));
}

// A frame the receiver does not expect sets the error flags of UERSTAT the
// way the chip does, and reading the register clears them.
TEST(UartLine, ReceiveErrorsSetUerstat)
{
    struct Case {
        const char* host_line;
        std::string typed;
        uint32_t flags;
    } cases[] = {
        {"115200,8N1", "A", 0},
        // Odd parity: 'A' (two ones) sends a parity bit of 1 where the
        // chip looks for its stop bit, 'C' (three ones) a 0.
        {"115200,8O1", "A", 0},
        {"115200,8O1", "C", uart::kUerstatFrame},
        {"115200,8N1", std::string(1, '\0'), 0},
    };
    for (const auto& c : cases) {
        Echo e = run_echo("noread", c.typed, c.host_line);
        EXPECT_EQ(e.board->io_read(kUerstat), c.flags) << c.host_line << " '" << c.typed << "'";
        EXPECT_EQ(e.board->io_read(kUerstat), 0u) << "cleared by the read";
    }
}

TEST(UartLine, BreakSetsBreakAndFramingFlags)
{
    // A 0 sent at half the rate stays low for longer than the chip's whole
    // frame: every sample it takes, the stop bit's too, reads 0.
    Echo e = run_echo("noread", std::string(1, '\0'), "57600,8N1");
    EXPECT_EQ(e.board->io_read(kUerstat) & (uart::kUerstatBreak | uart::kUerstatFrame),
              uart::kUerstatBreak | uart::kUerstatFrame);
}

TEST(UartLine, OverrunKeepsTheFifoSetsTheFlagAndIsToldOnce)
{
    Echo e = run_echo("noread", "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(e.board->io_read(kUfstat) & 0x10f, 0x100u) << "a full FIFO: count 0, full flag";
    EXPECT_EQ(e.board->io_read(kUerstat), uart::kUerstatOverrun);
    EXPECT_EQ(e.board->io_read(kUerstat), 0u);
    EXPECT_EQ(e.reports_with("receive FIFO overrun"), 1u);
    // The FIFO kept the first sixteen.
    std::string kept;
    for (int i = 0; i < 16; i++) kept += char(e.board->io_read(0x01d00024));
    EXPECT_EQ(kept, "abcdefghijklmnop");
}

TEST(UartLine, PreparedInputWaitsForTheReceiver)
{
    Board board;
    board.load(firmware_path("console-echo.elf"));
    board.type_when_listening("early\r");
    board.run_for(ms(20));
    EXPECT_EQ(board.console(), "echo ready\r\nearly\r");
    EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);

    // Typed at once, the first byte starts before the UART is set up and is
    // lost; the rest arrive after.
    Board early;
    early.load(firmware_path("console-echo.elf"));
    early.type("early\r");
    early.run_for(ms(20));
    EXPECT_EQ(early.console(), "echo ready\r\narly\r");
}

TEST(UartLine, TypedAtAVirtualTime)
{
    Board board;
    board.load(firmware_path("console-echo.elf"));
    board.type_at(ms(8), "x");
    board.run_for(ms(7));
    EXPECT_EQ(board.console(), "echo ready\r\n");
    board.run_for(ms(3));
    EXPECT_EQ(board.console(), "echo ready\r\nx");
    EXPECT_GT(board.console_times().back(), ms(8));
}

}  // namespace
}  // namespace kavio::test
