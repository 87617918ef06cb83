// The codec driver of the real image as the simulated UDA1341TS decodes it:
// the start-up exchange byte for byte, the codec's state after each
// operation, the driver's own record, the bus timing at 64 MHz, and what the
// DAC plays at each setting.
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "audio_fixture.h"
#include "frontend/captures.h"

namespace kavio::test {
namespace {

using CodecControl = AudioBoard;

// An entry of the codec's bus log without its time, so that an exchange can be written down as a
// plain list and compared.
struct Byte {
    bool address;
    uint8_t value;
    // Needed to compare whole vectors of bytes in one expectation.
    bool operator==(const Byte&) const = default;
};
// With D, lets an expected exchange read like a bus trace: A for an address byte, D for the data
// bytes that follow it.
constexpr Byte A(uint8_t v) { return Byte{true, v}; }
constexpr Byte D(uint8_t v) { return Byte{false, v}; }

// GoogleTest uses this to print the bytes when a comparison fails, and finds it because it is in
// the same namespace as Byte.
std::ostream& operator<<(std::ostream& os, const Byte& b)
{
    return os << hex32(b.value) << (b.address ? " A" : " D");
}

// Takes what has been logged since the log was last cleared, so a test that wants the bytes of one
// operation must clear it first.
std::vector<Byte> decoded(Board& board)
{
    std::vector<Byte> v;
    for (const auto& b : board.codec().l3_log()) v.push_back(Byte{b.address, b.value});
    return v;
}

TEST_F(CodecControl, StartUpExchangeIsDecodedByteForByteWithinTheBusTiming)
{
    board.call("uda1341ts_init");
    board.call("iis_init", {kIisPolling});
    board.call("uda1341ts_setvol", {0x20});
    // The last two bytes are the volume: 0x20 is 32, and the driver sends 63 - 32 = 31, or 0x1f.
    // The pair 0xc2, 0xe1 writes 1 to extended register 2, which the state check below reads back.
    const std::vector<Byte> expected = {A(0x16), D(0x60), D(0x20), A(0x14), D(0xc2), D(0xe1), A(0x14),
                                        D(0x00), A(0x16), D(0xa1), A(0x16), D(0xa3), A(0x14), D(0x1f)};
    EXPECT_EQ(decoded(board), expected);

    const CodecState& s = board.codec().state();
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(s.fs_ratio(), 256u);
    EXPECT_EQ(s.input_format, 0u);
    EXPECT_FALSE(s.dc_filter);
    EXPECT_TRUE(s.input_gain_6db);
    EXPECT_FALSE(s.output_gain_6db);
    EXPECT_TRUE(s.dac_on());
    EXPECT_TRUE(s.adc_on());
    EXPECT_EQ(s.volume, 0x1fu);
    EXPECT_FALSE(s.mute);
    EXPECT_EQ(s.extended[2], 1u);

    // Every timing was met, the last bytes with the 64 fs bound of the
    // running interface as well.
    EXPECT_TRUE(board.codec().violations().empty()) << reports();
    EXPECT_EQ(guest_errors(), 0u) << reports();
    for (int t = 0; t < uda1341::kTimings; t++) {
        auto which = uda1341::Timing(t);
        // kNever means that a timing was not measured at all. Without this check an empty list of
        // violations could also mean that nothing had been looked at.
        ASSERT_NE(board.codec().observed(which), kNever) << uda1341::kTimingLimits[t].name;
        // Times are kept in picoseconds, so dividing by 1000 gives the nanoseconds noted in the
        // test report.
        RecordProperty(uda1341::kTimingLimits[t].name, std::to_string(board.codec().observed(which) / 1000) + " ns");
    }
}

TEST_F(CodecControl, EachOperationSendsItsBytesAndKeepsItsRecord)
{
    board.call("uda1341ts_init");
    // The rows run in order on the same board, and the answers expected in one row include what
    // earlier rows set. Adding or moving a row can change the expectations of those after it.
    struct Case {
        const char* op;
        uint32_t arg;
        std::vector<Byte> bytes;
        uint32_t getvol, dac, adc;                      // the driver's answers afterwards
        std::function<void(const CodecState&)> codec;   // the codec's state afterwards
    };
    // A volume of 64 acts as 0: it is read back as 0 and sends 63, or 0x3f. Any non-zero mute
    // argument mutes, as 0x40 shows. The argument of on and off is a mask with 1 for the DAC and 2
    // for the ADC: from 3, off with 1 leaves 2 and sends 0xa2.
    const Case cases[] = {
        {"uda1341ts_setvol", 0x20, {A(0x14), D(0x1f)}, 32, 1, 1, [](auto& s) { EXPECT_EQ(s.volume, 0x1fu); }},
        {"uda1341ts_setvol", 64, {A(0x14), D(0x3f)}, 0, 1, 1, [](auto& s) { EXPECT_EQ(s.volume, 0x3fu); }},
        {"uda1341ts_setvol", 0x3f, {A(0x14), D(0x00)}, 63, 1, 1, [](auto& s) { EXPECT_EQ(s.volume, 0u); }},
        {"uda1341ts_mute", 1, {A(0x14), D(0x84)}, 63, 1, 1, [](auto& s) { EXPECT_TRUE(s.mute); }},
        {"uda1341ts_mute", 0, {A(0x14), D(0x80)}, 63, 1, 1, [](auto& s) { EXPECT_FALSE(s.mute); }},
        {"uda1341ts_mute", 0x40, {A(0x14), D(0x84)}, 63, 1, 1,
         [](auto& s) {
             EXPECT_TRUE(s.mute);
             EXPECT_EQ(s.volume, 0u) << "muting leaves the volume";
         }},
        {"uda1341ts_mute", 0, {A(0x14), D(0x80)}, 63, 1, 1, [](auto& s) { EXPECT_FALSE(s.mute); }},
        {"uda1341ts_on", 1, {A(0x16), D(0xa3)}, 63, 1, 1, [](auto& s) { EXPECT_EQ(s.power, 3u); }},
        {"uda1341ts_off", 1, {A(0x16), D(0xa2)}, 63, 0, 1,
         [](auto& s) {
             EXPECT_FALSE(s.dac_on());
             EXPECT_TRUE(s.adc_on());
         }},
        {"uda1341ts_off", 3, {A(0x16), D(0xa0)}, 63, 0, 0, [](auto& s) { EXPECT_EQ(s.power, 0u); }},
        {"uda1341ts_on", 2, {A(0x16), D(0xa2)}, 63, 0, 1, [](auto& s) { EXPECT_EQ(s.power, 2u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.op << "(" << c.arg << ")");
        // Drops the bytes of the earlier rows, so the comparison sees this operation's exchange
        // alone.
        board.codec().clear_l3_log();
        board.call(c.op, {c.arg});
        EXPECT_EQ(decoded(board), c.bytes);
        EXPECT_EQ(board.call("uda1341ts_getvol"), c.getvol);
        EXPECT_EQ(board.call("uda1341ts_status", {1}), c.dac);
        EXPECT_EQ(board.call("uda1341ts_status", {2}), c.adc);
        c.codec(board.codec().state());
    }
    EXPECT_TRUE(board.codec().violations().empty()) << reports();
}

TEST_F(CodecControl, BeforeInitTheRecordIsEmptyAndNothingIsSent)
{
    // Asking the driver before it is set up gives zeros, and the empty log shows that the
    // questions cause no bus traffic.
    EXPECT_EQ(board.call("uda1341ts_getvol"), 0u);
    EXPECT_EQ(board.call("uda1341ts_status", {1}), 0u);
    EXPECT_EQ(board.call("uda1341ts_status", {2}), 0u);
    EXPECT_TRUE(board.codec().l3_log().empty());
}

// ---- what the DAC plays ----

class CodecPlayback : public AudioBoard {
protected:
    void SetUp() override
    {
        // The base fixture's setup has to come before the driver calls below, which already use
        // the board.
        AudioBoard::SetUp();
        board.call("uda1341ts_init");
        board.call("iis_init", {kIisPolling});
        // Keeps the samples of the block as the reference that the DAC's raw output is compared
        // with.
        block = put_block(kBytes);
    }
    // Plays the block by polling and lets the FIFO run out.
    std::vector<AudioOut::Sample> play()
    {
        board.audio_out().clear();
        board.call("iis_playwav", {kBlock, kBytes, 0});
        // iis_playwav returns while samples are still waiting in the FIFO. Without the extra
        // millisecond the end of the block would be missing from the result.
        board.run_for(ms(1));
        return board.audio_out().samples();
    }
    // 400 bytes are 200 samples of 16 bits, or 100 stereo frames, about 6.4 ms at 15625 Hz.
    static constexpr uint32_t kBytes = 400;
    std::vector<int16_t> block;
};

TEST_F(CodecPlayback, VolumeMuteAndPowerShapeWhatIsPlayed)
{
    // Minus infinity in decibels marks the settings at which nothing may be heard.
    constexpr double kSilent = -std::numeric_limits<double>::infinity();
    struct Case {
        const char* setting;
        std::function<void(Board&)> apply;
        double gain_db;
    };
    // Settings stay in force from row to row: "unmuted" gets its 0 dB from the volume set in the
    // row before it, and "DAC off" comes last because nothing turns the DAC on again. Up to code
    // 51 the level is 1 less the code, so VOL_MED with code 63 - 32 = 31 gives -30 dB; beyond that
    // the steps are coarser.
    const Case cases[] = {
        {"VOL_MAX", [](Board& b) { b.call("uda1341ts_setvol", {0x3f}); }, 0},
        {"VOL_MED", [](Board& b) { b.call("uda1341ts_setvol", {0x20}); }, -30},
        // The interface's volume v sends attenuation code 63 - v.
        {"code 1", [](Board& b) { b.call("uda1341ts_setvol", {62}); }, 0},
        {"code 2", [](Board& b) { b.call("uda1341ts_setvol", {61}); }, -1},
        {"code 51", [](Board& b) { b.call("uda1341ts_setvol", {12}); }, -50},
        {"code 52", [](Board& b) { b.call("uda1341ts_setvol", {11}); }, -52},
        {"code 53", [](Board& b) { b.call("uda1341ts_setvol", {10}); }, -52},
        {"code 55", [](Board& b) { b.call("uda1341ts_setvol", {8}); }, -54},
        {"code 56", [](Board& b) { b.call("uda1341ts_setvol", {7}); }, -57},
        {"code 59", [](Board& b) { b.call("uda1341ts_setvol", {4}); }, -60},
        {"code 61", [](Board& b) { b.call("uda1341ts_setvol", {2}); }, -66},
        {"code 62", [](Board& b) { b.call("uda1341ts_setvol", {1}); }, kSilent},
        {"VOL_MIN", [](Board& b) { b.call("uda1341ts_setvol", {0}); }, kSilent},
        {"muted at VOL_MAX",
         [](Board& b) {
             b.call("uda1341ts_setvol", {0x3f});
             b.call("uda1341ts_mute", {1});
         },
         kSilent},
        {"unmuted", [](Board& b) { b.call("uda1341ts_mute", {0}); }, 0},
        {"DAC off", [](Board& b) { b.call("uda1341ts_off", {1}); }, kSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        c.apply(board);
        auto out = play();
        ASSERT_EQ(out.size(), block.size());
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(out[i].raw, block[i]) << "sample " << i << ": the raw stream ignores the settings";
            // Decibels of amplitude, hence the division by 20: at -30 dB the factor is about
            // 0.0316, and a sample of 10000 is played as about 316.
            double want = std::isinf(c.gain_db) ? 0.0 : block[i] * std::pow(10.0, c.gain_db / 20);
            // The tolerance of half a unit allows for rounding to a whole sample value.
            ASSERT_NEAR(out[i].played, want, 0.5) << "sample " << i;
        }
    }
}

TEST_F(CodecPlayback, VolumeChangeTakesEffectWhenItsByteArrives)
{
    board.call("uda1341ts_setvol", {0x3f});
    board.audio_out().clear();
    board.call("iis_playwav", {kBlock, kBytes, 0});
    Picos returned = board.now();
    board.call("uda1341ts_setvol", {0x20});
    // The last entry of the log is the data byte that carries the new volume. Its time, and not
    // the time of the call, divides loud samples from quiet ones.
    Picos arrived = board.codec().l3_log().back().time;
    board.run_for(ms(1));
    const auto& out = board.audio_out().samples();
    ASSERT_EQ(out.size(), block.size());
    size_t tail_loud = 0, quiet = 0;
    for (const auto& s : out) {
        if (s.time < arrived) {
            EXPECT_EQ(s.played, s.raw);
            // Counts samples between the return of iis_playwav and the arrival of the byte, which
            // shows that the FIFO was still playing during the bus exchange.
            if (s.time >= returned) tail_loud++;
        } else {
            EXPECT_NEAR(s.played, s.raw * std::pow(10.0, -30.0 / 20), 0.5);
            quiet++;
        }
    }
    EXPECT_GT(tail_loud, 0u) << "samples left in the FIFO play on at the old volume until the byte arrives";
    EXPECT_GT(quiet, 0u);
}

// audio.wav runs on the board's time line: frame N began at N frame periods
// of virtual time, the frames before the codec played are silent.
TEST_F(CodecPlayback, PlayedStreamIsWrittenAsWavOnTheBoardsTimeLine)
{
    // A volume below the maximum makes played and raw samples differ, so the comparison at the end
    // shows which of them the file holds.
    board.call("uda1341ts_setvol", {0x20});
    ScratchDir tmp("kavio-audio");
    std::filesystem::path dir = tmp / "wav-captures";
    CaptureFolder folder(dir);
    WavCapture wav(folder, board.audio_out());
    // The callback holds a reference to wav, so it is taken off again before wav is finished and
    // goes out of scope.
    board.audio_out().on_played([&](std::span<const AudioOut::Sample> played) {
        for (const AudioOut::Sample& s : played) wav.add(s);
    });
    auto out = play();
    board.audio_out().on_played(nullptr);
    ASSERT_TRUE(wav.finish());
    ASSERT_FALSE(out.empty());
    SF_INFO info{};
    std::string path = (dir / "audio.wav").string();
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 15625);
    EXPECT_EQ(info.channels, 2);
    const Picos period = board.audio_out().frame_period();
    // Adding half a period before the division rounds to the nearest frame, so a start that lies
    // slightly off a multiple of the period still gives the right index.
    const size_t first = size_t((out.front().frame_start + period / 2) / period);
    EXPECT_GT(first, 100u) << "the codec started playing some time into the run";
    // Silence up to the first played frame plus the block, with two samples to a frame. Nothing
    // may follow it.
    ASSERT_EQ(info.frames, sf_count_t(first + block.size() / 2));
    std::vector<int16_t> pcm(size_t(info.frames) * 2);
    sf_readf_short(f, pcm.data(), info.frames);
    sf_close(f);
    for (size_t i = 0; i < 2 * first; i++) ASSERT_EQ(pcm[i], 0) << "sample " << i << " before the codec played";
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(pcm[2 * first + i], out[i].played) << "sample " << i;
}

// At the largest size the format can state the file ends, complete, and
// tells when (a small limit stands in for the 4 GiB).
TEST_F(CodecPlayback, WavEndsCompleteAtTheLargestSizeItCanState)
{
    ScratchDir tmp("kavio-audio");
    std::filesystem::path dir = tmp / "wav-full";
    CaptureFolder folder(dir);
    // A stereo frame of 16-bit samples takes 4 bytes, so the limit is 200 bytes of sound.
    const uint64_t limit = 4 * 50;   // 50 frames, fewer than the silence before the codec plays
    WavCapture wav(folder, board.audio_out(), 0, limit);
    board.audio_out().on_played([&](std::span<const AudioOut::Sample> played) {
        for (const AudioOut::Sample& s : played) wav.add(s);
    });
    play();
    board.audio_out().on_played(nullptr);
    ASSERT_TRUE(wav.finish());
    ASSERT_TRUE(wav.full_at());
    // Frames 0 to 49 fit, so the time told is the start of frame 50, the first with no room.
    EXPECT_EQ(*wav.full_at(), 50 * board.audio_out().frame_period());
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "audio.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 50);
    sf_close(f);
    // The header comes on top of the limit: 44 + 200 = 244 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir / "audio.wav"), 44 + limit);
}

TEST_F(CodecPlayback, UnwritableCaptureFolderIsAnIoErrorNamingIt)
{
    ScratchDir tmp("kavio-audio");
    std::string plain = (tmp / "plain-file").string();
    // A folder cannot be created below a plain file, whatever rights the user running the test
    // has.
    std::ofstream(plain) << "a file, not a folder\n";
    try {
        CaptureFolder folder(std::filesystem::path(plain) / "captures");
        // Reached only if the constructor did not throw. An exception of another type passes the
        // handler below and fails the test as well.
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(plain + "/captures: cannot create the capture folder"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace kavio::test
