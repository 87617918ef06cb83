// Board songs: the raw layout, and conversion of audio files written by sox
// (rate, channels, length, level).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include "song.h"
#include "test_util.h"

namespace kavio::media {
namespace {

using test::TempDir;

// Checks the board's raw song layout and the conversion of audio files to it, measuring the
// converted samples rather than comparing them with stored sounds. Samples are interleaved, frame
// f holding left at 2f and right at 2f + 1, and the measuring helpers share that indexing. The
// layout test needs no tool; the others take a fixture that has sox synthesise a known tone, pass
// the file to convert_song, then measure frequency and peak over frame ranges. Those ranges are
// counted at the board's 15625 frames per second, so a full song of 88000 frames lasts 5.632 s.
int16_t left(const SongSamples& s, size_t frame) { return s[2 * frame]; }
int16_t right(const SongSamples& s, size_t frame) { return s[2 * frame + 1]; }

// Frequency of a steady tone on one channel, from its upward zero crossings
// between two frames.
double tone_hz(const SongSamples& s, int channel, size_t from, size_t to)
{
    // Starting at from + 1 keeps the look back at f - 1 inside the range. N crossings span N - 1
    // whole periods, so 1000 Hz puts them 15.625 frames apart on average, and a long range makes
    // the whole-frame error at its two ends negligible.
    size_t first = 0, last = 0;
    int crossings = 0;
    for (size_t f = from + 1; f < to; ++f)
        if (s[2 * (f - 1) + channel] < 0 && s[2 * f + channel] >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    // Fewer than two crossings enclose no period; returning 0 avoids dividing by zero, and silence
    // then fails any frequency check.
    return crossings < 2 ? 0.0 : (crossings - 1) * double(kSongRate) / double(last - first);
}

// Largest absolute sample of one channel in frames from up to, but not including, to; an empty
// range gives 0. The result is an int because -32768 has magnitude 32768, which int16_t cannot
// hold.
int peak(const SongSamples& s, int channel, size_t from, size_t to)
{
    int p = 0;
    for (size_t f = from; f < to; ++f) p = std::max(p, std::abs(int(s[2 * f + channel])));
    return p;
}

TEST(SongLayout, SamplesAreLittleEndianLeftThenRightAndRoundingClips)
{
    SongSamples s(kSongSamples, 0);
    // -2 is 0xFFFE, so its low byte FE comes first. The last sample, -32768, is 0x8000 and must
    // end the data as 00 80.
    s[0] = -2;
    s[1] = 0x1234;
    s[kSongSamples - 1] = -32768;
    const auto bytes = encode_song(s);
    ASSERT_EQ(bytes.size(), 352000u);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(bytes[351998], 0x00);
    EXPECT_EQ(bytes[351999], 0x80);
    EXPECT_EQ(decode_song(bytes, "s"), s);
    // 351996 bytes is one four-byte frame short of a song.
    EXPECT_THROW(decode_song(std::vector<uint8_t>(351996), "s"), std::runtime_error);

    // The scale is 32767 on both sides, so -1.0 gives -32767 and only clipping reaches -32768.
    // 0.25 gives 8191.75, which rounds to 8192 where truncation would give 8191.
    const struct {
        double in;
        int16_t out;
    } cases[] = {{0.0, 0}, {1.0, 32767}, {-1.0, -32767}, {1.7, 32767}, {-1.7, -32768}, {0.25, 8192}, {-0.5, -16384}};
    for (const auto& c : cases) EXPECT_EQ(to_int16(c.in), c.out) << c.in;
}

class SoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so a machine without sox reports
        // skips, not failures.
        if (!test::have_tool("sox")) GTEST_SKIP() << "sox is not installed";
    }
    // Makes an audio file with sox: `format` are output options, `effects`
    // the synth chain.
    std::filesystem::path make(const std::string& name, const std::string& format, const std::string& effects)
    {
        const auto file = dir / name;
        // Only the file name is quoted; format and effects reach the shell as written so that they
        // split into separate arguments. The -n input is sox's null file, leaving synth to
        // generate the sound, and the extension of name selects the file type.
        const auto r = test::run("sox -n " + format + " " + test::quote(file.string()) + " " + effects, dir.path());
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed sox run is
        // recorded and the test goes on.
        EXPECT_EQ(r.status, 0) << r.err;
        return file;
    }
    TempDir dir;
};

TEST_F(SoxTest, MonoIsDuplicatedResampledAndPaddedWithSilence)
{
    // 2 s of 1 kHz at 44.1 kHz: 31250 frames of tone at the board's rate.
    const auto song = convert_song(make("tone.wav", "-r 44100 -c 1 -b 16", "synth 2 sine 1000 vol 0.5"));
    ASSERT_EQ(song.size(), kSongSamples);
    for (size_t f = 0; f < kSongFrames; ++f) ASSERT_EQ(left(song, f), right(song, f)) << "frame " << f;
    EXPECT_NEAR(tone_hz(song, 0, 100, 31000), 1000.0, 2.0);
    EXPECT_NEAR(peak(song, 0, 1000, 30000), 0.5 * 32767, 0.02 * 32767);
    // The tone ends at frame 31250; the check starts 150 frames later, leaving room for the
    // resampler's tail, and then demands exact zeros.
    EXPECT_EQ(peak(song, 0, 31400, kSongFrames), 0);
}

TEST_F(SoxTest, StereoKeepsItsSidesAndLongInputIsCut)
{
    // 10 s at 48 kHz in FLAC, 440 Hz left and 1250 Hz right.
    const auto song =
        convert_song(make("two.flac", "-r 48000 -c 2 -b 16", "synth 10 sine 440 sine 1250 vol 0.7"));
    ASSERT_EQ(song.size(), kSongSamples);
    EXPECT_NEAR(tone_hz(song, 0, 0, kSongFrames), 440.0, 1.0);
    EXPECT_NEAR(tone_hz(song, 1, 0, kSongFrames), 1250.0, 2.0);
    // the tone runs to the cut at full level, then fades out instead of clicking
    const size_t fade = size_t(kFadeOutSeconds * kSongRate);
    EXPECT_GT(peak(song, 0, kSongFrames - fade - 100, kSongFrames - fade), 0.69 * 32767);
    EXPECT_GT(peak(song, 1, kSongFrames - fade - 100, kSongFrames - fade), 0.69 * 32767);
    // Halfway through the fade the gain should be one half. The 100-frame window holds nearly
    // three periods of 440 Hz, about 35.5 frames each, so it surely contains a crest.
    EXPECT_NEAR(peak(song, 0, kSongFrames - fade / 2 - 50, kSongFrames - fade / 2 + 50), 0.5 * 0.7 * 32767,
                0.03 * 32767);
    EXPECT_LT(peak(song, 0, kSongFrames - 10, kSongFrames), 0.001 * 32767);
}

// Which part of a file the song holds, what the tool says of it, and the
// fades at a cut and at a chosen start.
TEST_F(SoxTest, StartChoosesThePartAndTheFitIsTold)
{
    // 60 s at 44.1 kHz: a 300 Hz tone for the first 30 s, 900 Hz after.
    const auto file = make("long.wav", "-r 44100 -c 1 -b 16",
                           "synth 30 sine 300 vol 0.5 : synth 30 sine 900 vol 0.5");
    // Cut counts only what follows the played part, not what the start skips: from 40 s, 60 - 40 -
    // 5.632 leaves 14.368 s. From 58 s only 2 s remain, so 3.632 s are padded and nothing is cut.
    const struct {
        double start;
        double hz;
        double used, cut, padded;
        bool fade_in, fade_out;
        const char* says;
    } cases[] = {
        {0, 300, 5.632, 54.368, 0, false, true,
         "60.000 s long; the board plays 0.000 s to 5.632 s: the 54.368 s after 5.632 s are cut, the song fades "
         "out over its last 0.500 s"},
        {40, 900, 5.632, 14.368, 0, true, true, "the board plays 40.000 s to 45.632 s"},
        {58, 900, 2.0, 0, 3.632, true, false,
         "the board plays 58.000 s to 60.000 s: it fades in over 0.010 s, then 3.632 s of silence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        SongFit fit;
        const auto song = convert_song(file, SongOptions{c.start}, &fit);
        EXPECT_NEAR(fit.source_seconds, 60.0, 1e-6);
        EXPECT_NEAR(fit.used_seconds, c.used, 1e-3);
        EXPECT_NEAR(fit.cut_seconds, c.cut, 1e-3);
        EXPECT_NEAR(fit.padded_seconds, c.padded, 1e-3);
        EXPECT_NE(fit.describe().find(c.says), std::string::npos) << fit.describe();
        // Frames 1000 to 20000 lie after the 0.010 s fade-in, about 156 frames, and before any
        // fade-out or padding, so one range serves all three cases.
        EXPECT_NEAR(tone_hz(song, 0, 1000, 20000), c.hz, 2.0);
        const int level = peak(song, 0, 1000, 20000);
        EXPECT_NEAR(level, 0.5 * 32767, 0.02 * 32767);
        // Comparing with the flag tests both directions. Without a fade, 300 Hz climbs to almost
        // nine tenths of its peak within ten frames, well over the quarter used as the limit.
        EXPECT_EQ(peak(song, 0, 0, 10) < level / 4, c.fade_in) << "a start inside the file fades in";
        const size_t end = size_t(c.used * kSongRate);
        // Ten frames exceed half a period of 900 Hz, about 8.7 frames, so a tone that is not faded
        // cannot look quiet here by chance.
        EXPECT_EQ(peak(song, 0, end - 10, end) < level / 100, c.fade_out) << "a cut fades out";
    }
    try {
        convert_song(file, SongOptions{61});
        ADD_FAILURE() << "a start past the end was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the song is 60.000 s long; a start at 61.000 s is past its end"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(SoxTest, BoardRateIsTakenAsItIsAndOtherFormatsAreRead)
{
    const auto song = convert_song(make("native.wav", "-r 15625 -c 2 -b 16", "synth 1 sine 500 sine 700 vol 0.5"));
    // One second gives 15625 frames; stopping at 15000 stays clear of the padding.
    EXPECT_NEAR(tone_hz(song, 0, 0, 15000), 500.0, 1.0);
    EXPECT_NEAR(tone_hz(song, 1, 0, 15000), 700.0, 1.0);
    for (const char* name : {"t.aiff", "t.ogg"}) {
        const auto s = convert_song(make(name, "-r 22050 -c 1", "synth 1 sine 600 vol 0.5"));
        EXPECT_NEAR(tone_hz(s, 0, 500, 15000), 600.0, 2.0) << name;
    }
}

TEST_F(SoxTest, ManyChannelsAreMixedDownWithoutClipping)
{
    // Four full-scale channels in phase: the mix must stay just below full
    // scale rather than add up to four times it.
    const auto song = convert_song(make("quad.wav", "-r 15625 -c 4 -b 16", "synth 1 sine 300 vol 0.99"));
    const int p = peak(song, 0, 0, 15000);
    EXPECT_GT(p, 0.9 * 32767);
    // Counts samples at the limit. A plain sum of the four channels would reach 3.96 times full
    // scale and flatten about 84% of the samples, while a sine at 0.99 peaks near 32439 and
    // touches none.
    size_t flat = 0;
    for (size_t f = 0; f < 15000; ++f) flat += std::abs(int(left(song, f))) >= 32767;
    EXPECT_LT(flat, 5u);
    EXPECT_NEAR(tone_hz(song, 1, 0, 15000), 300.0, 1.0);
}

TEST_F(SoxTest, FileInMemoryConvertsAsTheFileOnDisk)
{
    for (const char* name : {"m.wav", "m.flac"}) {
        const auto file = make(name, "-r 22050 -c 2 -b 16", "synth 0.5 sine 400 sine 900 vol 0.5");
        const std::string bytes = test::read_text(file);
        const auto in_memory =
            convert_song(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), name);
        EXPECT_EQ(in_memory, convert_song(file)) << name;
        // Equality alone would also hold for two equally wrong results, so the tone is measured
        // too, within the 7812 frames that 0.5 s yields.
        EXPECT_NEAR(tone_hz(in_memory, 1, 0, 7000), 900.0, 2.0) << name;
    }
}

TEST_F(SoxTest, SamplesThatAreNotNumbersAreRefused)
{
    // A floating-point file with one sample made NaN (all bits set).
    const auto file = make("nan.wav", "-r 8000 -c 1 -e floating-point -b 32", "synth 0.01 sine 300");
    std::string bytes = test::read_text(file);
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The samples follow the four-byte chunk name and its four-byte size. Mono 32-bit frames take
    // 4 bytes each, so frame 10 starts 48 bytes after the name, and the 80 frames made here
    // include it.
    const size_t sample = data + 8 + 4 * 10;
    ASSERT_LE(sample + 4, bytes.size());
    bytes.replace(sample, 4, "\xff\xff\xff\xff");
    test::write_text(file, bytes);
    try {
        convert_song(file);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("nan.wav: damaged audio data: frame 10 "), std::string::npos) << msg;
        EXPECT_NE(msg.find("not a finite number"), std::string::npos) << msg;
    }
    // Converting NaN to an integer is undefined in C++, so to_int16 needs a defined answer for it,
    // here 0.
    EXPECT_EQ(to_int16(std::nan("")), 0);
}

TEST_F(SoxTest, EmptyMissingAndForeignFilesAreRefusedByName)
{
    // Trimming to zero length leaves a valid WAV header without samples, a different refusal from
    // a file that is not audio.
    make("empty.wav", "-r 44100 -c 1 -b 16", "trim 0 0");
    test::write_text(dir / "words.wav", "not a sound at all\n");
    std::filesystem::create_directory(dir / "folder.wav");
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"empty.wav", "no audio"},
        {"words.wav", "not a readable audio file"},
        {"absent.flac", "no such file"},
        {"folder.wav", "is a folder"},
    };
    for (const Case& c : cases) {
        try {
            convert_song(dir / c.name);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        }
    }
}

}  // namespace
}  // namespace kavio::media
