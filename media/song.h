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

// Reads any audio file libsndfile knows, makes it stereo, resamples it to
// kSongRate and cuts or pads it with silence to kSongFrames. Throws
// std::runtime_error naming the file and the reason.
SongSamples convert_song(const std::filesystem::path& file);
// The same for an audio file already in memory; `what` names it in errors.
SongSamples convert_song(std::span<const uint8_t> file, const std::string& what);

}  // namespace kavio::media
