// Pictures: the board's image files (4-bit BMP) and PNG or JPEG pictures,
// decoded and converted for the panel as kavio-media does. Whatever the
// bytes, the result is a picture of the panel's 16 levels or a clear error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "picture.h"

using namespace kavio::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> file(data, size);
    // The decoder alone: luminance stays in 0..1 (black..white).
    try {
        const GreyImage g = decode_picture(file, "fuzz");
        if (g.width <= 0 || g.height <= 0 || g.y.size() != size_t(g.width) * size_t(g.height)) std::abort();
        for (float y : g.y)
            if (!(y >= 0.0f && y <= 1.0f)) std::abort();
    } catch (const std::runtime_error&) {
    }
    // The whole conversion.
    Picture p;
    try {
        p = convert_picture(file, "fuzz");
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (uint8_t v : p.v)
        if (v > 15) std::abort();
    // A board image written for the picture reads back as the same picture.
    if (!(decode_bmp(encode_bmp(p), "fuzz") == p)) std::abort();
    return 0;
}
