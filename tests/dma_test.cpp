// DMA mode of the IIS driver and the BDMA0 driver on the real image: the
// channel words, the end-of-block interrupt and its handler, looping,
// pause and continue, as the codec and the registers show them.
#include "audio_fixture.h"
#include "soc/intc.h"

namespace kavio::test {
namespace {

constexpr Picos kSlot = us(32);

class DmaPlayback : public AudioBoard {
protected:
    void SetUp() override
    {
        AudioBoard::SetUp();
        board.call("uda1341ts_init");
        board.call("iis_init", {kIisDma});
        board.audio_out().clear();
    }
    uint32_t flag() { return board.call("iis_statuswav"); }
    // Runs until the channel reaches its terminal count, checking on the way
    // that the transfer reports itself running.
    void run_to_terminal_count()
    {
        for (int i = 0; i < 100; i++) {
            RunResult r = board.run_until([&] { return board.bdma0().terminal_counts() > 0; }, ms(5), us(10));
            if (r.reason == StopReason::Condition) return;
            ASSERT_EQ(r.reason, StopReason::TimeReached) << r.message;
            ASSERT_EQ(flag(), 1u) << "before the terminal count";
        }
        FAIL() << "no terminal count";
    }
    // Runs until the handler has stopped the interface and returned. (A
    // harness call while it runs would end it, so nothing is called before.)
    void run_to_stop()
    {
        board.run_until([&] { return (board.io_read(kIiscon) & 1) == 0; }, ms(100), us(10));
        board.run_for(us(20));
    }
    // The samples the codec received are the block's, in order, one per slot.
    void expect_prefix_of(const std::vector<int16_t>& block, bool one_pass = true)
    {
        const auto& out = board.audio_out().samples();
        ASSERT_FALSE(out.empty());
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(out[i].raw, block[i % block.size()]) << "sample " << i;
            ASSERT_EQ(out[i].channel, i % 2) << "sample " << i;
        }
        if (one_pass) {
            EXPECT_LE(out.size(), block.size());
        }
    }
    bool evenly_spaced()
    {
        const auto& out = board.audio_out().samples();
        for (size_t i = 1; i < out.size(); i++)
            if (out[i].time - out[i - 1].time != kSlot) return false;
        return true;
    }
    std::vector<uint32_t> channel_words()
    {
        return {board.io_read(kBdcon0), board.io_read(kBdisrc0), board.io_read(kBdides0), board.io_read(kBdicnt0)};
    }
};

TEST_F(DmaPlayback, SinglePassRunsToTheTerminalCountAndTheHandlerStopsTheInterface)
{
    constexpr uint32_t kBytes = 4000;   // 1000 frames, 64 ms
    auto block = put_block(kBytes);
    board.call("iis_playwav", {kBlock, kBytes, 0});
    EXPECT_EQ(flag(), 1u);
    EXPECT_EQ(channel_words(), (std::vector<uint32_t>{0, kBlock | 0x50000000, 0x71d18010, kBytes | 0x44d00000}));
    EXPECT_EQ(board.io_read(kIismod) & 0xc0, 0x80u);
    EXPECT_EQ(board.io_read(kIisfcon) & 0xf00, 0xa00u);
    EXPECT_EQ(board.io_read(kIiscon) & 0x3f, 0x23u);

    run_to_terminal_count();
    // The handler stops the interface once the FIFO has played out.
    run_to_stop();
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(board.io_read(kIiscon) & 1, 0u);
    EXPECT_FALSE(board.fatal()) << board.fatal_message();
    EXPECT_EQ(board.intc().pending() & kBitBdma0, 0u) << "acknowledged";
    EXPECT_NE(board.image().describe(board.peek32(kPisrBdma0)).find("isr_bdma0"), std::string::npos);
    EXPECT_EQ(board.io_read(kBdicnt0) & (1u << 20), 0u) << "the channel stopped";
    EXPECT_EQ(board.io_read(kBdccnt0) & 0xfffff, 0u);
    EXPECT_EQ(board.io_read(kBdcsrc0), (kBlock + kBytes) | 0x50000000);

    // Every sample reached the codec, the last one in a right slot that ran
    // to its end before the interface stopped.
    EXPECT_EQ(board.iis().tx_count(), 0u);
    expect_prefix_of(block);
    EXPECT_EQ(board.audio_out().samples().size(), block.size());
    EXPECT_TRUE(evenly_spaced()) << "no silent slot during the transfer";
    EXPECT_GE(board.now(), board.audio_out().samples().back().time + kSlot);
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

// The next block starts with its own first sample, on the left, not with
// what the last one left in the FIFO.
TEST_F(DmaPlayback, BlocksFollowEachOtherWholeAndInTheirChannels)
{
    constexpr uint32_t kBytes = 4000;   // 2000 samples
    auto first = put_block(kBytes);
    board.call("iis_playwav", {kBlock, kBytes, 0});
    run_to_stop();
    ASSERT_EQ(flag(), 0u);
    // The second block: the first one's samples in reverse order.
    std::vector<int16_t> second(first.rbegin(), first.rend());
    constexpr uint32_t kSecond = kBlock + 0x10000;
    for (size_t i = 0; i < second.size(); i++) {
        board.poke8(kSecond + uint32_t(2 * i), uint8_t(second[i]));
        board.poke8(kSecond + uint32_t(2 * i + 1), uint8_t(uint16_t(second[i]) >> 8));
    }
    board.run_for(kSlot / 2);   // some other phase of the slot grid
    board.call("iis_playwav", {kSecond, kBytes, 0});
    run_to_stop();
    std::vector<int16_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    expect_prefix_of(both, true);
    EXPECT_EQ(board.audio_out().samples().size(), both.size());
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

TEST_F(DmaPlayback, LoopingRepeatsTheBlockWithoutInterrupts)
{
    constexpr uint32_t kBytes = 400;   // 100 frames, 6.4 ms
    auto block = put_block(kBytes);
    board.call("iis_playwav", {kBlock, kBytes, 1});
    EXPECT_EQ(board.io_read(kBdicnt0), kBytes | 0x44300000);
    board.run_for(ms(30));
    EXPECT_EQ(flag(), 1u);
    EXPECT_GE(board.bdma0().terminal_counts(), 4u);
    EXPECT_EQ(board.intc().pending() & kBitBdma0, 0u);
    EXPECT_FALSE(board.fatal()) << board.fatal_message();
    expect_prefix_of(block, false);
    EXPECT_GE(board.audio_out().samples().size(), 4 * block.size());
    EXPECT_TRUE(evenly_spaced()) << "the reload leaves no gap";
    board.call("iis_pausewav");
    EXPECT_EQ(flag(), 0u);
}

// Whatever the moment of the pause, the interface stops between frames
// with every fetched sample played, and after the pause the block goes on
// with its next sample in its own channel.
TEST_F(DmaPlayback, PauseAndContinueKeepThePositionAndTheChannels)
{
    constexpr uint32_t kBytes = 4000;
    auto block = put_block(kBytes);
    for (Picos at : {ms(10), ms(10) + kSlot / 2, ms(10) + kSlot, ms(10) + 3 * kSlot / 2}) {
        SCOPED_TRACE(::testing::Message() << "pause at " << to_seconds(at) * 1e3 << " ms");
        board.call("iis_init", {kIisDma});
        board.audio_out().clear();
        board.call("iis_playwav", {kBlock, kBytes, 0});
        board.run_for(at);
        auto words = channel_words();

        board.call("iis_pausewav");
        EXPECT_EQ(flag(), 0u);
        EXPECT_EQ(board.io_read(kIiscon) & 0x3f, 0x22u);
        EXPECT_EQ(board.iis().tx_count(), 0u) << "what was fetched has played";
        uint32_t position = board.io_read(kBdcsrc0), left = board.io_read(kBdccnt0);
        size_t played = board.audio_out().samples().size();
        EXPECT_EQ(((position & 0x0fffffff) - kBlock) / 2, played);
        EXPECT_EQ(played % 2, 0u) << "whole frames";
        board.run_for(ms(10));
        EXPECT_EQ(board.audio_out().samples().size(), played);
        EXPECT_EQ(board.io_read(kBdcsrc0), position);
        EXPECT_EQ(board.io_read(kBdccnt0), left);
        EXPECT_EQ(channel_words(), words);

        board.call("iis_continuewav");
        EXPECT_EQ(flag(), 1u);
        EXPECT_EQ(board.io_read(kIiscon) & 1, 1u);
        EXPECT_EQ(channel_words(), words);
        run_to_terminal_count();
        run_to_stop();
        EXPECT_EQ(flag(), 0u);
        expect_prefix_of(block);
        const auto& out = board.audio_out().samples();
        ASSERT_EQ(out.size(), block.size());
        EXPECT_GE(out[played].time - out[played - 1].time, ms(10)) << "the pause is a gap in the stream";
    }
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

TEST_F(DmaPlayback, RecordingProgramsTheChannelFromTheFifo)
{
    board.call("iis_recwav", {kBlock, 400});
    EXPECT_EQ(flag(), 1u);
    EXPECT_EQ(channel_words(), (std::vector<uint32_t>{0, 0x71d18010, kBlock | 0x90000000, 400 | 0x44d00000}));
    EXPECT_EQ(board.io_read(kIismod) & 0xc0, 0x40u);
    EXPECT_EQ(board.io_read(kIisfcon) & 0xf00, 0x500u);
    EXPECT_EQ(board.io_read(kIiscon) & 0x3f, 0x13u);
    run_to_terminal_count();
    board.run_for(us(50));
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(board.io_read(kBdcdes0), (kBlock + 400) | 0x90000000);
}

using DmaDriver = AudioBoard;

TEST_F(DmaDriver, InitClocksAndClearsTheChannelInOrder)
{
    board.bus().io_write(kBdisrc0, 0x1234, 4);
    board.bus().io_write(kBdides0, 0x5678, 4);
    board.bus().io_write(kBdicnt0, 0x40, 4);
    auto trace = register_accesses_of([&] { board.call("bdma0_init"); });
    std::vector<uint32_t> order;
    for (const auto& a : trace)
        if (a.write && a.addr >= kBdcon0 && a.addr <= kBdccnt0) {
            order.push_back(a.addr);
            EXPECT_EQ(a.value, 0u) << hex32(a.addr);
        }
    EXPECT_EQ(order, (std::vector<uint32_t>{kBdcon0, kBdisrc0, kBdides0, kBdicnt0}));
    EXPECT_NE(board.clkpow().clkcon() & 0x80, 0u);
    for (uint32_t reg : {kBdcon0, kBdisrc0, kBdides0, kBdicnt0}) EXPECT_EQ(board.io_read(reg), 0u) << hex32(reg);
}

TEST_F(DmaDriver, OpenInstallsTheHandlerAndCloseRestoresTheReportingOne)
{
    uint32_t dummy = board.symbol("isr_BDMA0_dummy");
    uint32_t other = board.symbol("isr_TIMER0_dummy");
    // A request left pending from before must not reach the new handler.
    board.intc().set_source(intc::kBdma0, true);
    board.intc().set_source(intc::kBdma0, false);
    board.call("bdma0_open", {other});
    EXPECT_EQ(board.peek32(kPisrBdma0), other);
    EXPECT_EQ(board.intc().pending() & kBitBdma0, 0u);
    EXPECT_EQ(board.io_read(kIntmsk) & (kBitBdma0 | kBitGlobal), 0u);
    board.run_for(ms(1));
    EXPECT_FALSE(board.fatal()) << board.fatal_message();

    board.call("bdma0_close");
    EXPECT_EQ(board.peek32(kPisrBdma0), dummy);
    EXPECT_EQ(board.io_read(kIntmsk) & kBitBdma0, kBitBdma0);
    EXPECT_EQ(board.io_read(kIntmsk) & kBitGlobal, 0u) << "the global mask is left alone";
}

}  // namespace
}  // namespace kavio::test
