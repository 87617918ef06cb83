// Songs in the board's layout: raw interleaved signed 16-bit little-endian
// stereo frames (left, then right) at the rate the board's IIS interface
// runs, and conversion of ordinary audio files into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kavio::media {

// 64 MHz system clock / IIS prescaler 16 / 256 clocks per frame.
constexpr int kSongRate = 15625;
constexpr size_t kSongFrames = 88000;
constexpr size_t kSongSamples = 2 * kSongFrames;
constexpr size_t kSongBytes = 2 * kSongSamples;

// Interleaved samples, left then right, exactly kSongSamples of them.
using SongSamples = std::vector<int16_t>;

std::vector<uint8_t> encode_song(const SongSamples& samples);
SongSamples decode_song(std::span<const uint8_t> bytes, const std::string& what);

// Float samples (nominally -1..1) to 16 bits, rounded and clipped; NaN gives 0.
int16_t to_int16(double x);

// What part of a file to take.
struct SongOptions {
    double start_seconds = 0;   // where in the file the song begins
};

// How the file became a song, for telling the user.
struct SongFit {
    double source_seconds = 0;   // the file's length (0 when the file does not say)
    double start_seconds = 0;
    double used_seconds = 0;     // of the file, from start_seconds on
    double cut_seconds = 0;      // of the file after the part used (0: nothing cut)
    double padded_seconds = 0;   // silence added at the end
    // "60.000 s long; the board plays 0.000-5.632 s: 54.368 s cut, faded out ..."
    std::string describe() const;
};

// Fades at the edges of a part taken out of a longer file, so the song
// neither starts nor ends with a click: out over the end when the file goes
// on after the cut, in over the start when it begins after the file's start.
constexpr double kFadeOutSeconds = 0.5;
constexpr double kFadeInSeconds = 0.01;

// Reads any audio file libsndfile knows, makes it stereo, resamples it to
// kSongRate and cuts or pads it with silence to kSongFrames. Throws
// std::runtime_error naming the file and the reason (a start past the end
// too). `fit`, when given, says how.
SongSamples convert_song(const std::filesystem::path& file, const SongOptions& opt = {}, SongFit* fit = nullptr);
// The same for an audio file already in memory; `what` names it in errors.
SongSamples convert_song(std::span<const uint8_t> file, const std::string& what, const SongOptions& opt = {},
                         SongFit* fit = nullptr);

}  // namespace kavio::media
