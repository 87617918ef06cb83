// Pictures for the player's 320x240 panel with 16 greys: the board's image
// file (a 4-bit uncompressed BMP), the panel's grey levels, dithering, and
// conversion of PNG and JPEG pictures into that file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kavio::media {

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
constexpr size_t kBmpHeaderSize = 118;  // file header 14 + info header 40 + palette 16 * 4
constexpr size_t kBmpPixelBytes = kScreenWidth * kScreenHeight / 2;
constexpr size_t kBmpFileSize = kBmpHeaderSize + kBmpPixelBytes;

// Pixel values 0..15 of one screen, top row first; 0 is black, 15 white.
struct Picture {
    std::array<uint8_t, kScreenWidth * kScreenHeight> v{};

    uint8_t at(int x, int y) const { return v[y * kScreenWidth + x]; }
    uint8_t& at(int x, int y) { return v[y * kScreenWidth + x]; }
    bool operator==(const Picture&) const = default;
};

// Grey picture of any size in linear light (0 black, 1 white), top row first.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<float> y;

    GreyImage() = default;
    GreyImage(int w, int h, float fill = 0.0f) : width(w), height(h), y(size_t(w) * h, fill) {}
    float at(int x, int row) const { return y[size_t(row) * width + x]; }
    float& at(int x, int row) { return y[size_t(row) * width + x]; }
};

// Light that pixel value v shows on the panel, 0 (black) .. 1 (white).
double panel_luminance(int v);

// Light (0 black .. 1 white) as an 8-bit sRGB grey: how the preview, the
// simulator's window and its screenshots show what the panel emits.
uint8_t srgb_byte(double light);

// The pixel value whose panel light is nearest to linear luminance y.
int nearest_level(double y);

// Floyd-Steinberg error diffusion of a 320x240 linear-light image onto the
// panel's 16 levels.
Picture dither(const GreyImage& screen);

// Scales src to cover width x height with its aspect kept, then crops the
// middle: area averaging where it shrinks, bilinear where it enlarges.
GreyImage cover_crop(const GreyImage& src, int width, int height);

// Scales src to fit inside width x height with its aspect kept, centred on
// black bars (letterbox or pillarbox): nothing of the picture is cut.
GreyImage fit_letterbox(const GreyImage& src, int width, int height);

// Reads a PNG or JPEG picture (told apart by content) as linear luminance;
// transparency is laid on white. `what` names the input in error messages.
GreyImage decode_picture(std::span<const uint8_t> file, const std::string& what);

// How a picture is made to the screen's shape.
enum class Framing {
    Crop,   // cover the screen, cutting the longer side
    Fit,    // show all of it, with black bars
};

// Reads, scales, crops (or fits) and dithers a picture file for the panel.
// A file that already is a board image is taken as it is.
Picture convert_picture(const std::filesystem::path& file, Framing framing = Framing::Crop);
// The same for a picture file already in memory; `what` names it in errors.
Picture convert_picture(std::span<const uint8_t> file, const std::string& what, Framing framing = Framing::Crop);

std::vector<uint8_t> encode_bmp(const Picture& picture);

// Reads a board image file, checking every header field and the grey palette;
// throws std::runtime_error naming `what` and the fault.
Picture decode_bmp(std::span<const uint8_t> file, const std::string& what);

// Writes a PNG of how the panel shows the picture (each pixel as the sRGB
// grey of its panel light), enlarged by `scale`.
void write_panel_preview(const Picture& picture, const std::filesystem::path& file, int scale);

}  // namespace kavio::media
