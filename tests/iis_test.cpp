// The IIS driver of the real image in polling mode, observed through what
// the codec receives (samples, their slots and times) and through the
// register trace; recording from the board's audio input in both modes; and
// the IIS model itself, driven register by register from the host.
#include <cmath>

#include "audio_fixture.h"

namespace kavio::test {
namespace {

constexpr Picos kSlot = us(32);   // one channel slot at 15625 frames per second

class IisPolling : public AudioBoard {
protected:
    void start(uint32_t mode)
    {
        board.call("uda1341ts_init");
        board.call("iis_init", {mode});
        board.audio_out().clear();
    }
    // The codec received the block, each sample in its channel (channel 0
    // left) in the slot after the one before.
    void expect_played(const std::vector<int16_t>& block)
    {
        const auto& out = board.audio_out().samples();
        ASSERT_EQ(out.size(), block.size());
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(out[i].raw, block[i]) << "sample " << i;
            ASSERT_EQ(out[i].channel, i % 2) << "sample " << i;
            ASSERT_EQ(out[i].time, out[0].time + i * kSlot) << "sample " << i << " is not in the next slot";
        }
    }
};

TEST_F(IisPolling, SongBlockReachesTheCodecInOrderAtTheFrameRate)
{
    start(kIisPolling);
    constexpr uint32_t kSong = 352000;
    auto block = put_block(kSong);
    uint32_t flag = board.call("iis_statuswav");
    Picos called = board.now();
    board.call("iis_playwav", {kBlock, kSong, 0}, seconds(10));
    Picos returned = board.now();

    // The call returns once the last frame is in the FIFO, which then plays out.
    size_t played = board.audio_out().samples().size();
    unsigned queued = board.iis().tx_count();
    EXPECT_GE(queued, 2u);
    EXPECT_EQ(played + queued, block.size());
    board.run_for(ms(1));

    expect_played(block);
    const auto& out = board.audio_out().samples();
    EXPECT_EQ(out.back().time + kSlot - out.front().time, ms(5632)) << "88000 frames at 15625 per second";
    EXPECT_EQ(board.iis().dropouts(), 0u);
    EXPECT_EQ(board.iis().lost_writes(), 0u);
    EXPECT_NEAR(to_seconds(returned - called), 5.632, 0.001);
    EXPECT_EQ(board.call("iis_statuswav"), flag);
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

TEST_F(IisPolling, NoWorkTouchesNoRegister)
{
    struct Case {
        const char* what;
        uint32_t init;   // 0: no iis_init
        const char* op;
        std::vector<uint32_t> args;
    };
    const Case cases[] = {
        {"play before iis_init", 0, "iis_playwav", {kBlock, 400, 0}},
        {"record before iis_init", 0, "iis_recwav", {kBlock, 400}},
        {"play in an unknown mode", 7, "iis_playwav", {kBlock, 400, 0}},
        {"record in an unknown mode", 7, "iis_recwav", {kBlock, 400}},
        {"play of length 0", kIisPolling, "iis_playwav", {kBlock, 0, 0}},
        {"record of length 0", kIisPolling, "iis_recwav", {kBlock, 0}},
        // A block shorter than a frame is done at once by DMA too, with no
        // transfer left running (a count of 0 would never end).
        {"DMA play of length 0", kIisDma, "iis_playwav", {kBlock, 0, 0}},
        {"DMA loop of length 0", kIisDma, "iis_playwav", {kBlock, 0, 1}},
        {"DMA play of half a frame", kIisDma, "iis_playwav", {kBlock, 2, 0}},
        {"DMA record of length 0", kIisDma, "iis_recwav", {kBlock, 0}},
        {"DMA record of 3 bytes", kIisDma, "iis_recwav", {kBlock, 3}},
    };
    put_block(400);
    auto before = read_block(kBlock, 400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.init) board.call("iis_init", {c.init});
        board.audio_out().clear();
        Picos t = board.now();
        auto trace = register_accesses_of([&] {
            if (c.args.size() == 3)
                board.call(c.op, {c.args[0], c.args[1], c.args[2]});
            else
                board.call(c.op, {c.args[0], c.args[1]});
        });
        EXPECT_TRUE(trace.empty()) << trace.size() << " accesses, the first to " << hex32(trace[0].addr);
        EXPECT_LT(board.now() - t, us(10));
        EXPECT_EQ(read_block(kBlock, 400), before);
        EXPECT_TRUE(board.audio_out().samples().empty());
        EXPECT_EQ(board.call("iis_statuswav"), 0u) << "as after a finished block";
        board.run_for(ms(1));
        EXPECT_EQ(board.bdma0().units(), 0u);
    }
    for (const auto& r : board.diag().reports())
        EXPECT_TRUE(r.source != "BDMA0" && r.source != "IIS") << Diagnostics::format(r);
}

// The interface runs all the time in polling mode, so a block may start in
// either slot: its first sample still goes to the left channel.
TEST_F(IisPolling, BlockStartsOnTheLeftWhateverSlotIsOnTheWire)
{
    start(kIisPolling);
    constexpr uint32_t kBytes = 400;
    auto block = put_block(kBytes);
    for (Picos wait : {Picos(0), kSlot / 2, kSlot, 3 * kSlot / 2, 5 * kSlot / 4}) {
        SCOPED_TRACE(::testing::Message() << "after " << to_seconds(wait) * 1e6 << " us");
        board.run_for(ms(1) + wait);
        board.audio_out().clear();
        board.call("iis_playwav", {kBlock, kBytes, 0});
        board.run_for(ms(1));
        expect_played(block);
    }
}

// Samples the CPU left in the FIFO play out while it does other things:
// a listener of the codec (a capture file, a film) has every sample whose
// slot has begun by the time a run returns, and none later.
TEST_F(IisPolling, ListenersHaveEverySamplePlayedWhenARunReturns)
{
    start(kIisPolling);
    std::vector<AudioOut::Sample> heard;
    board.audio_out().on_played(
        [&](std::span<const AudioOut::Sample> s) { heard.insert(heard.end(), s.begin(), s.end()); });
    board.call("iis_putSample", {0x1234, 0x5678});
    const Picos written = board.now();
    struct Case {
        Picos after;
        size_t heard;
    };
    // The frame was written during the slot before its left one.
    for (const Case& c : {Case{0, 0}, Case{kSlot, 1}, Case{2 * kSlot, 2}, Case{ms(5), 2}}) {
        board.run_until(written + c.after);
        ASSERT_EQ(heard.size(), c.heard) << "after " << to_seconds(c.after) * 1e6 << " us";
        for (const auto& s : heard) EXPECT_LE(s.time, board.now());
    }
    EXPECT_EQ(heard[0].raw, 0x1234);
    EXPECT_EQ(heard[1].raw, 0x5678);
    EXPECT_EQ(heard[1].time, heard[0].time + kSlot);
    board.audio_out().on_played(nullptr);
}

// Only whole frames move, so a length that is not a multiple of 4 stays
// inside the block.
TEST_F(IisPolling, PartialFrameIsNeitherReadNorWritten)
{
    start(kIisPolling);
    put_block(8);
    auto block = read_block(kBlock, 8);
    board.call("iis_playwav", {kBlock, 6, 0});
    board.run_for(ms(1));
    EXPECT_EQ(board.audio_out().raw(0), std::vector<int16_t>{block[0]});
    EXPECT_EQ(board.audio_out().raw(1), std::vector<int16_t>{block[1]});

    board.call("iis_recwav", {kBlock, 6});
    auto after = read_block(kBlock, 8);
    EXPECT_EQ(after[2], block[2]);
    EXPECT_EQ(after[3], block[3]);
}

// ---- recording from the audio input ----

class IisRecording : public AudioBoard {
protected:
    void SetUp() override
    {
        AudioBoard::SetUp();
        // Frame k of the input holds (k, -1 - k); 65536 frames, so that the
        // 16-bit ramp and the file repeat together.
        ScratchDir tmp("kavio-audio");
        std::string path = (tmp / "ramp.wav").string();
        write_ramp_wav(path, 15625, 65536);
        board.audio_in().load_file(path);
        board.call("uda1341ts_init");
    }

    // Records `frames` frames in `mode`, starting `after` the interface was
    // set up (by DMA, paused for 5 ms `pause_at` into the recording when
    // given); returns the buffer.
    std::vector<int16_t> record(uint32_t mode, uint32_t frames, Picos after = 0, Picos pause_at = 0)
    {
        board.call("iis_init", {mode});
        board.run_for(after);
        uint64_t ends = board.bdma0().terminal_counts();
        for (uint32_t i = 0; i < 4 * frames + 4; i++) board.poke8(kBlock + i, 0x55);
        board.call("iis_recwav", {kBlock, 4 * frames});
        if (mode == kIisDma) {
            EXPECT_EQ(board.call("iis_statuswav"), 1u);
            if (pause_at) {
                board.run_for(pause_at);
                board.call("iis_pausewav");
                EXPECT_EQ(board.io_read(kIiscon) & 1, 0u);
                EXPECT_EQ((board.io_read(kBdcdes0) & 0x0fffffff) % 4, kBlock % 4) << "stopped between frames";
                board.run_for(ms(5));
                board.call("iis_continuewav");
            }
            board.run_until([&] { return board.bdma0().terminal_counts() > ends; }, ms(200), us(100));
            board.run_for(us(100));
            EXPECT_EQ(board.call("iis_statuswav"), 0u);
            EXPECT_EQ(board.io_read(kIiscon) & 1, 0u);
        }
        EXPECT_EQ(board.peek32(kBlock + 4 * frames), 0x55555555u) << "written past the block";
        return read_block(kBlock, 4 * frames);
    }

    // Each frame holds one input frame, channel 0 first; returns the
    // number of places where the input frames do not follow each other.
    size_t jumps(const std::vector<int16_t>& buf)
    {
        size_t n = 0;
        for (size_t f = 0; f < buf.size() / 2; f++) {
            EXPECT_EQ(int16_t(-1 - buf[2 * f]), buf[2 * f + 1]) << "frame " << f;
            if (f > 0 && uint16_t(buf[2 * f - 2] + 1) != uint16_t(buf[2 * f])) n++;
        }
        return n;
    }
};

TEST_F(IisRecording, DmaFillsTheBlockWithConsecutiveInputFrames)
{
    auto buf = record(kIisDma, 1000);
    EXPECT_EQ(jumps(buf), 0u);
    // Again: the next recording starts with neither the last one's leftovers
    // nor its channels swapped.
    board.run_for(kSlot / 2);
    buf = record(kIisDma, 1000, kSlot / 2);
    EXPECT_EQ(jumps(buf), 0u);
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

// Paused at any moment, a recording stops between frames and goes on with
// whole frames, channel 0 the left one: the pause is one jump in the input.
TEST_F(IisRecording, DmaPauseKeepsWholeFrames)
{
    for (Picos at : {ms(10), ms(10) + kSlot / 2, ms(10) + kSlot, ms(10) + 3 * kSlot / 2}) {
        SCOPED_TRACE(::testing::Message() << "pause at " << to_seconds(at) * 1e3 << " ms");
        auto buf = record(kIisDma, 1000, 0, at);
        EXPECT_EQ(jumps(buf), 1u);
    }
    EXPECT_EQ(guest_errors(), 0u) << reports();
}

// The receive FIFO has been filling since the interface started and has
// lost samples one by one since it was full, so its channels are unknown:
// the driver empties it as a left slot begins and records the input from
// there, frame by frame.
TEST_F(IisRecording, PollingDropsTheStaleFifoAndRecordsFromALeftSlot)
{
    for (Picos after : {ms(1), ms(1) + kSlot, ms(1) + kSlot / 2}) {
        SCOPED_TRACE(::testing::Message() << "after " << to_seconds(after) * 1e6 << " us");
        auto buf = record(kIisPolling, 1000, after);
        EXPECT_EQ(jumps(buf), 0u);
        EXPECT_GT(board.iis().overflows(), 0u);
    }
}

TEST_F(IisRecording, AdcOffRecordsSilence)
{
    board.call("uda1341ts_off", {2});
    auto buf = record(kIisDma, 100);
    EXPECT_EQ(buf, std::vector<int16_t>(200, 0));
}

TEST_F(IisRecording, UnreadableSourceFileIsAClearError)
{
    for (const char* path : {"/nonexistent-dir/in.wav", "/etc/hostname"}) {
        SCOPED_TRACE(path);
        try {
            board.audio_in().load_file(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("cannot read audio source file ") + path),
                      std::string::npos)
                << e.what();
        }
    }
}

// ---- the IIS model, register by register ----

class IisModel : public AudioBoard {
protected:
    void SetUp() override
    {
        AudioBoard::SetUp();
        board.call("uda1341ts_init");
        board.call("iis_init", {0});   // pins, IISPSR 0x77, IISMOD 0x09; stopped
        board.audio_out().clear();
        board.diag().clear();
    }
    void wr(uint32_t addr, uint32_t v) { board.bus().io_write(addr, v, 4); }
    uint32_t rd(uint32_t addr) { return board.bus().io_read(addr, 4); }
    void advance(Picos d)
    {
        board.scheduler().advance_by(d);
        board.scheduler().run_due();
    }
    void run_both(uint32_t psr = 0x77, uint32_t mod = 0xc9)
    {
        wr(kIispsr, psr);
        wr(kIismod, mod);
        wr(kIisfcon, 0x300);
        wr(kIiscon, 0x03);
    }
};

TEST_F(IisModel, FifoDrainsAtTheRateOfPrescalerAndCodecClock)
{
    struct Case {
        uint32_t psr, mod;
        double frame_rate;
    };
    const Case cases[] = {
        {0x77, 0xc9, 15625.0},   // divide by 16, 256 fs
        {0x77, 0xcd, 64e6 / 16 / 384},
        {0x22, 0xc9, 64e6 / 6 / 256},
        {0x88, 0xc9, 64e6 / 1 / 256},
        {0x99, 0xcd, 64e6 / 3 / 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "IISPSR " << hex32(c.psr) << " IISMOD " << hex32(c.mod));
        board.audio_out().clear();
        run_both(c.psr, c.mod);
        ASSERT_TRUE(board.iis().link());
        EXPECT_NEAR(board.iis().link()->frame_rate, c.frame_rate, 1e-6);
        for (uint32_t i = 0; i < 8; i++) wr(kIisfif, i);
        advance(ms(2));
        const auto& out = board.audio_out().samples();
        ASSERT_EQ(out.size(), 8u);
        double slot = 1.0 / (2 * c.frame_rate);
        for (size_t i = 1; i < 8; i++) EXPECT_NEAR(to_seconds(out[i].time - out[i - 1].time), slot, 1e-11);
        wr(kIiscon, 0);
    }
}

TEST_F(IisModel, ReadyFlagsFollowTheFifoCountsInEitherPolarity)
{
    using iis::ReadyPolarity;
    for (auto pol : {ReadyPolarity::kRoomAndData, ReadyPolarity::kManualWording}) {
        bool expected = pol == ReadyPolarity::kRoomAndData;
        SCOPED_TRACE(expected ? "room and data" : "manual wording");
        board.iis().set_ready_polarity(pol);
        wr(kIisfcon, 0);
        wr(kIisfcon, 0x300);   // both FIFOs emptied and on; the interface stopped
        for (uint32_t n = 0; n <= 8; n++) {
            uint32_t fcon = rd(kIisfcon);
            ASSERT_EQ((fcon >> 4) & 0xf, n);
            bool tx_flag = rd(kIiscon) & (1u << 7);
            EXPECT_EQ(tx_flag, expected ? n == 8 : n > 0) << n << " in the transmit FIFO";
            if (n < 8) wr(kIisfif, n);
        }
        // Receive only: one sample arrives per slot.
        wr(kIismod, 0x49);
        wr(kIiscon, 0x03);
        advance(kSlot + kSlot / 2);   // slot 0 is on the wire; its sample arrives at the next boundary
        for (uint32_t n = 0; n <= 8; n++) {
            ASSERT_EQ(rd(kIisfcon) & 0xf, n);
            bool rx_flag = rd(kIiscon) & (1u << 6);
            EXPECT_EQ(rx_flag, expected ? n == 0 : n < 8) << n << " in the receive FIFO";
            advance(kSlot);
        }
        wr(kIiscon, 0);
        wr(kIismod, 0x09);
    }
}

TEST_F(IisModel, FullFifoLosesWritesAndEmptyFifoPlaysSilence)
{
    wr(kIisfcon, 0x300);
    for (uint32_t i = 0; i < 9; i++) wr(kIisfif, 100 + i);
    EXPECT_EQ(board.iis().lost_writes(), 1u);
    EXPECT_EQ(guest_errors(), 1u) << reports();

    wr(kIismod, 0x89);
    Picos start = board.now();
    wr(kIiscon, 0x03);
    advance(11 * kSlot);   // boundaries 0..10 have passed: 8 samples, then 3 silent slots
    EXPECT_EQ(board.iis().underrun_slots(), 3u);
    EXPECT_EQ(board.iis().dropouts(), 0u);
    wr(kIisfif, 200);
    wr(kIisfif, 201);
    advance(4 * kSlot);
    const auto& out = board.audio_out().samples();
    ASSERT_EQ(out.size(), 10u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(out[i].raw, int16_t(100 + i));
        EXPECT_EQ(out[i].time, start + (i + 1) * kSlot) << "the first slot begins a slot after the start";
    }
    // The stream goes on in the next slot, boundary 11, a right one: the FIFO
    // does not know channels.
    EXPECT_EQ(out[8].raw, 200);
    EXPECT_EQ(out[8].time, start + 12 * kSlot);
    EXPECT_EQ(out[8].channel, 1);
    EXPECT_EQ(out[9].channel, 0);
    EXPECT_EQ(board.iis().dropouts(), 1u);
}

// A sample written into the empty FIFO plays in the slot after the one on
// the wire, so the channel indication at the write decides its channel.
TEST_F(IisModel, FirstSampleTakesTheSlotAfterTheOneOnTheWire)
{
    for (uint32_t on_wire : {0u, 1u}) {
        SCOPED_TRACE(on_wire ? "written in a right slot" : "written in a left slot");
        board.audio_out().clear();
        run_both();
        advance(kSlot + kSlot / 2 + on_wire * kSlot);
        ASSERT_EQ((rd(kIiscon) >> 8) & 1, on_wire);
        wr(kIisfif, 1);
        wr(kIisfif, 2);
        advance(4 * kSlot);
        const auto& out = board.audio_out().samples();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].channel, on_wire ? 0 : 1);
        EXPECT_EQ(out[1].channel, on_wire ? 1 : 0);
        wr(kIiscon, 0);
    }
}

TEST_F(IisModel, ChannelIndicationAlternatesPerSlot)
{
    run_both();
    advance(kSlot + kSlot / 4);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ((rd(kIiscon) >> 8) & 1, uint32_t(k & 1)) << "slot " << k;
        advance(kSlot);
    }
}

TEST_F(IisModel, ChannelLengthAndBitClockThatCannotMakeAFrameAreTold)
{
    struct Case {
        uint32_t mod;
        const char* told;   // nullptr: a working combination
    } cases[] = {
        {0x89, nullptr},                          // 16-bit, 256 fs, 32 fs: the player's
        {0x8d, nullptr},                          // 16-bit, 384 fs, 32 fs
        {0x8e, nullptr},                          // 16-bit, 384 fs, 48 fs
        {0x80, nullptr},                          // 8-bit, 256 fs, 16 fs
        {0x88, "needs at least 32 bit clocks"},   // 16-bit at 16 fs
        {0x8a, "256 fs is not a whole multiple of the bit clock"},   // 48 fs at 256 fs
        {0x8b, "bit-clock code is reserved"},
        {0x08, nullptr},                          // no transfer: nothing on the wire
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex32(c.mod));
        board.diag().clear();
        wr(kIismod, c.mod);
        wr(kIismod, c.mod);
        if (!c.told) {
            EXPECT_EQ(guest_errors(), 0u) << reports();
        } else {
            ASSERT_EQ(guest_errors(), 1u) << "told once: " << reports();
            EXPECT_NE(board.diag().reports().back().message.find(c.told), std::string::npos) << reports();
        }
    }
}

TEST_F(IisModel, RegistersDoNotAnswerWithoutTheirClock)
{
    wr(kClkcon, 0x480);   // IIS clock off
    wr(kIispsr, 0x33);
    EXPECT_EQ(guest_errors(), 1u) << reports();
    wr(kClkcon, 0x4480);
    EXPECT_EQ(rd(kIispsr), 0x77u);
}

}  // namespace
}  // namespace kavio::test
