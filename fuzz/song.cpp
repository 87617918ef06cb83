// Songs: any audio file libsndfile reads, converted into the board's layout.
// Whatever the bytes, the result is a song of exactly the board's length or a
// clear error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "song.h"

using namespace kavio::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SongSamples s;
    try {
        s = convert_song(std::span(data, size), "fuzz");
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (s.size() != kSongSamples) std::abort();
    if (decode_song(encode_song(s), "fuzz") != s) std::abort();
    return 0;
}
