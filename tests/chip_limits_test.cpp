// Settings the chip does not work with, made by the device probe image as a
// user's firmware makes them, so that the simulator is not kinder than the
// board: a PLL outside the limits within which it locks, a UART divisor of
// 0 and UART interrupt modes the model does not follow are told; a codec whose system clock or input format does not match
// the stream the interface sends it plays nothing until STATUS matches; the
// timers, the IIS interface and BDMA stand still while CLKCON stops their
// clocks; the IIS transmit idle command holds LRCK.
#include "firmware_fixture.h"

namespace kavio::test {
namespace {

constexpr uint32_t kSamples = 0x0c400000;   // free SDRAM for a sample block
constexpr uint32_t kCount = 64;

// The probe image with the board set up by its main (64 MHz).
void start(Board& board)
{
    board.load(firmware_path("probe-devices.elf"));
    uint32_t ready = board.symbol("probe_ready");
    board.run_until([&] { return board.peek32(ready) != 0; }, seconds(2), us(100));
    ASSERT_EQ(board.peek32(ready), 1u);
    settle_console(board);
}

class DeviceProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        start(board);
        board.diag().clear();
    }
    // The guest errors told since the last clear that hold `words`.
    size_t told(const std::string& words)
    {
        size_t n = 0;
        for (const Report& r : board.diag().reports())
            n += r.severity == Severity::GuestError && r.message.find(words) != std::string::npos;
        return n;
    }
    Board board;
};

TEST_F(DeviceProbe, PllSettingsOutsideItsLockingLimitsAreTold)
{
    struct Case {
        const char* what;
        uint32_t locktime, pllcon;
        const char* told;   // nullptr: nothing is told
        uint32_t mclk;      // what the formula gives, which the simulator runs at
    } cases[] = {
        {"the board's 64 MHz: Fin / 4, VCO 128 MHz", 0xfff, 0x38021, nullptr, 64'000'000},
        {"Fin / 10 = 0.8 MHz", 0xfff, 0x38080, "Fin / 10 = 800000 Hz, outside 1-2 MHz", 51'200'000},
        {"Fin / 2 = 4 MHz", 0xfff, 0x18001, "Fin / 2 = 4000000 Hz, outside 1-2 MHz", 64'000'000},
        {"VCO 200 MHz", 0xfff, 0x5c022, "runs the VCO at 200000000 Hz", 50'000'000},
        {"output 80 MHz", 0xfff, 0x20020, "PLL output of 80000000 Hz lies outside 20..66 MHz", 80'000'000},
        {"lock time 256 us", 0x800, 0x38021, "LOCKTIME 2048 holds the clock off for 256 us", 64'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.diag().clear();
        board.call("probe_pll", {c.locktime, c.pllcon});
        EXPECT_EQ(board.clock().mclk_hz(), c.mclk);
        if (c.told)
            EXPECT_GE(told(c.told), 1u);
        else
            EXPECT_EQ(board.diag().count(Severity::GuestError), 0u);
    }
}

TEST_F(DeviceProbe, UartSettingsTheModelTakesOtherwiseThanTheChipAreTold)
{
    struct Case {
        const char* what;
        const char* probe;
        uint32_t a, b;
        Severity severity;
        const char* told;   // nullptr: nothing is told
    } cases[] = {
        {"UBRDIV 33", "probe_uart_divisor", 33, 0, Severity::GuestError, nullptr},
        {"UBRDIV 0", "probe_uart_divisor", 0, 0, Severity::GuestError,
         "UBRDIV 0 is allowed only with an external UART clock"},
        {"FIFO off, interrupts", "probe_uart_modes", 0, 5, Severity::NotModelled, nullptr},
        {"FIFO on, receive interrupts", "probe_uart_modes", 1, 5, Severity::NotModelled,
         "receive requests at the FIFO trigger level and after a time-out"},
        {"transmit trigger 8", "probe_uart_modes", 0x81, 4, Severity::NotModelled,
         "transmit requests at a FIFO trigger level above empty"},
        {"level-type requests", "probe_uart_modes", 0, 0x305, Severity::NotModelled, "level-type requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.diag().clear();
        board.call(c.probe, {c.a, c.b});
        size_t n = 0;
        for (const Report& r : board.diag().reports())
            n += r.severity == c.severity && c.told && r.message.find(c.told) != std::string::npos;
        EXPECT_EQ(board.diag().count(c.severity), c.told ? 1u : 0u);
        EXPECT_EQ(n, c.told ? 1u : 0u);
    }
}

// The samples the codec played of the block, and whether their raw values came through.
struct Played {
    size_t samples = 0, as_sent = 0, silent = 0;
};

Played played_since(Board& board, size_t from)
{
    Played p;
    const auto& s = board.audio_out().samples();
    for (size_t i = from; i < s.size(); i++) {
        p.samples++;
        p.as_sent += s[i].raw != 0 && s[i].played == s[i].raw;
        p.silent += s[i].played == 0;
    }
    return p;
}

void write_block(Board& board, uint32_t count = kCount)
{
    for (uint32_t i = 0; i < count; i += 2)
        board.poke32(kSamples + 2 * i, uint32_t(uint16_t(0x1000 + i)) | uint32_t(uint16_t(-0x1000 - int(i))) << 16);
}

TEST_F(DeviceProbe, TheCodecPlaysOnlyAStreamItsStatusMatches)
{
    constexpr uint32_t kIis256 = 0x20, kMsb256 = 0x28, kIis384 = 0x10, kIis512 = 0x00;
    constexpr uint32_t kLsb16 = 0x22, kMsb384 = 0x18, kLsb16At384 = 0x12;
    constexpr uint32_t kTxIis = 0x89, kTxMsb = 0x99;   // transmit, 16-bit, 256 fs, 32 fs bit clock
    constexpr uint32_t kTxMsb48 = 0x9e;                // MSB-justified, 384 fs, 48 fs bit clock
    struct Case {
        const char* what;
        uint32_t status0, iismod;
        const char* told;   // nullptr: it plays
    } cases[] = {
        {"IIS at 256 fs", kIis256, kTxIis, nullptr},
        {"MSB-justified at 256 fs", kMsb256, kTxMsb, nullptr},
        {"STATUS 384 fs", kIis384, kTxIis, "system clock is 256.0 fs but STATUS selects 384 fs"},
        {"STATUS 512 fs", kIis512, kTxIis, "system clock is 256.0 fs but STATUS selects 512 fs"},
        {"STATUS unused clock code", 0x30, kTxIis, "STATUS selects the unused code 11"},
        {"MSB-justified sent, IIS selected", kIis256, kTxMsb,
         "the interface sends MSB-justified format in slots of 16 bit clocks but STATUS selects input format 0 (IIS)"},
        {"IIS sent, MSB-justified selected", kMsb256, kTxIis,
         "the interface sends IIS format in slots of 16 bit clocks but STATUS selects input format 4"},
        {"IIS sent, LSB-justified selected", kLsb16, kTxIis, "selects input format 1 (LSB-justified 16 bits)"},
        {"MSB-justified in 16-bit slots read LSB-justified", kLsb16, kTxMsb, nullptr},
        {"MSB-justified at 48 fs, 384 fs", kMsb384, kTxMsb48, nullptr},
        {"MSB-justified in 24-bit slots read LSB-justified", kLsb16At384, kTxMsb48,
         "MSB-justified format in slots of 24 bit clocks but STATUS selects input format 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        start(b);
        write_block(b);
        b.diag().clear();
        b.call("probe_codec_stream", {c.status0, c.iismod, kSamples, kCount});
        b.run_for(ms(1));
        Played p = played_since(b, 0);
        EXPECT_EQ(p.samples, kCount);
        size_t n = 0;
        for (const Report& r : b.diag().reports())
            n += r.severity == Severity::GuestError && c.told && r.message.find(c.told) != std::string::npos;
        if (c.told) {
            EXPECT_EQ(p.silent, kCount);
            EXPECT_GE(n, 1u);
        } else {
            EXPECT_EQ(p.as_sent, kCount);
            EXPECT_EQ(b.diag().count(Severity::GuestError), 0u);
        }
    }
}

TEST_F(DeviceProbe, AStatusWriteThatMatchesTheStreamLetsItPlayFromThen)
{
    write_block(board);
    board.call("probe_codec_stream", {0x10, 0x89, kSamples, kCount});
    board.run_for(ms(1));
    EXPECT_EQ(played_since(board, 0).silent, kCount);
    size_t before = board.audio_out().samples().size();
    board.call("probe_codec_status0", {0x20});
    board.call("probe_iis_feed", {kSamples, kCount});
    board.run_for(ms(1));
    Played p = played_since(board, before);
    EXPECT_EQ(p.as_sent, kCount);
    // A STATUS that breaks the match again silences what follows.
    before = board.audio_out().samples().size();
    board.call("probe_codec_status0", {0x00});
    board.call("probe_iis_feed", {kSamples, kCount});
    board.run_for(ms(1));
    EXPECT_EQ(played_since(board, before).silent, kCount);
}

constexpr uint32_t kIntpnd = 0x01e00004, kTcnto0 = 0x01d50014;
constexpr uint32_t kClkconTimers = 1u << 3, kClkconBdma = 1u << 7, kClkconIis = 1u << 14;

TEST_F(DeviceProbe, TimersHoldWhileCLKCONStopsTheirClock)
{
    constexpr uint32_t kBitTimer0 = 1u << 13;
    board.call("probe_timer0_start", {1000});   // 64 ms a period
    board.run_for(ms(10));
    uint32_t before = board.call("probe_read", {kTcnto0});
    EXPECT_NEAR(double(before), 1000 - 10000 / 64.0, 2);
    board.call("probe_clock", {kClkconTimers, 0});
    board.run_for(ms(100));   // past the moment the count would have reached 0
    EXPECT_EQ(board.call("probe_read", {kIntpnd}) & kBitTimer0, 0u);
    EXPECT_EQ(board.call("probe_read", {kTcnto0}), 0u) << "its registers do not respond";
    EXPECT_GE(told("CLKCON stops the timer clock (bit 3); the access is ignored"), 1u);
    board.call("probe_clock", {kClkconTimers, 1});
    uint32_t after = board.call("probe_read", {kTcnto0});
    EXPECT_LE(before - after, 1u) << "it counts on from where it stopped";
    board.run_for(us(64) * (after - 2));
    EXPECT_EQ(board.call("probe_read", {kIntpnd}) & kBitTimer0, 0u);
    board.run_for(us(64) * 3);
    EXPECT_NE(board.call("probe_read", {kIntpnd}) & kBitTimer0, 0u);
}

TEST_F(DeviceProbe, TheIisInterfaceStopsWhileCLKCONStopsItsClock)
{
    write_block(board);
    board.call("probe_codec_stream", {0x20, 0x89, kSamples, 16});
    board.call("probe_clock", {kClkconIis, 0});
    size_t stopped_at = board.audio_out().samples().size();
    EXPECT_LT(stopped_at, 16u - 4);
    board.run_for(ms(10));
    EXPECT_EQ(board.audio_out().samples().size(), stopped_at);
    // Its clock back, the samples its FIFO kept play.
    board.call("probe_clock", {kClkconIis, 1});
    board.run_for(ms(10));
    EXPECT_EQ(played_since(board, 0).as_sent, 16u);
}

TEST_F(DeviceProbe, TheTransmitIdleCommandHoldsLrck)
{
    write_block(board);
    board.call("probe_codec_stream", {0x20, 0x89, kSamples, 16});
    board.call("probe_iis_tx_idle", {1});
    size_t paused_at = board.audio_out().samples().size();
    EXPECT_LT(paused_at, 16u);
    EXPECT_EQ(board.call("probe_iis_channel_changes", {2000}), 0u) << "LRCK held";
    board.run_for(ms(5));
    EXPECT_EQ(board.audio_out().samples().size(), paused_at);
    board.call("probe_iis_tx_idle", {0});
    EXPECT_GT(board.call("probe_iis_channel_changes", {2000}), 5u) << "LRCK runs again";
    board.run_for(ms(5));
    EXPECT_EQ(played_since(board, 0).as_sent, 16u);
}

TEST_F(DeviceProbe, BdmaServesNoRequestWhileCLKCONStopsItsClock)
{
    constexpr uint32_t kSamplesPlayed = 256;   // 8.2 ms of slots
    write_block(board, kSamplesPlayed);
    board.call("probe_dma_stream", {kSamples, 2 * kSamplesPlayed});
    board.run_for(ms(1));
    board.call("probe_clock", {kClkconBdma, 0});
    size_t stopped_at = board.audio_out().samples().size();
    EXPECT_GT(stopped_at, 16u);
    board.run_for(ms(20));
    // What the FIFO held plays out; nothing more is fetched.
    size_t played = board.audio_out().samples().size();
    EXPECT_LE(played, stopped_at + 8);
    EXPECT_LT(played, kSamplesPlayed);
    board.call("probe_clock", {kClkconBdma, 1});
    board.run_for(ms(20));
    EXPECT_EQ(board.audio_out().samples().size(), kSamplesPlayed);
    EXPECT_EQ(played_since(board, 0).as_sent, kSamplesPlayed);
}

}  // namespace
}  // namespace kavio::test
