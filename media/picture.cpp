#include "picture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

#include "files.h"

namespace kavio::media {

namespace {

// The panel makes its greys by frame-rate control: panel level k is dark for
// the fraction kDuty[k] of the frames. Pixel value v shows as level 15 - v.
constexpr double kDuty[16] = {0.0,       1.0 / 7, 1.0 / 5, 1.0 / 4, 1.0 / 3, 2.0 / 5,
                              3.0 / 7,   1.0 / 2, 4.0 / 7, 3.0 / 5, 2.0 / 3, 5.0 / 7,
                              3.0 / 4,   4.0 / 5, 6.0 / 7, 1.0};

// Larger pictures are refused rather than risk running out of memory.
constexpr uint64_t kMaxSourcePixels = 100'000'000;

uint32_t get_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put_le32(uint8_t* p, uint32_t v) { p[0] = v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24; }
void put_le16(uint8_t* p, uint16_t v) { p[0] = v; p[1] = v >> 8; }

double srgb_to_linear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double y)
{
    return y <= 0.0031308 ? y * 12.92 : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}

const std::array<float, 256>& srgb_table()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = float(srgb_to_linear(i / 255.0));
        return t;
    }();
    return table;
}

void check_size(uint64_t w, uint64_t h, const std::string& what)
{
    if (w == 0 || h == 0 || w * h > kMaxSourcePixels)
        throw std::runtime_error(what + ": picture size " + std::to_string(w) + "x" + std::to_string(h) +
                                 " is not supported (at most 100 million pixels)");
}

GreyImage decode_png(std::span<const uint8_t> file, const std::string& what)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, file.data(), file.size()))
        throw std::runtime_error(what + ": damaged PNG: " + img.message);
    try {
        check_size(img.width, img.height, what);
    } catch (...) {
        png_image_free(&img);
        throw;
    }
    // 16-bit linear grey with premultiplied alpha: libpng does the gamma and
    // colour-to-luminance work, and laying the picture on white is one add.
    img.format = PNG_FORMAT_LINEAR_Y_ALPHA;
    std::vector<uint16_t> buf(PNG_IMAGE_SIZE(img) / sizeof(uint16_t));
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr))
        throw std::runtime_error(what + ": damaged PNG: " + img.message);
    GreyImage out(int(img.width), int(img.height));
    for (size_t i = 0; i < out.y.size(); ++i)
        out.y[i] = float((buf[2 * i] + (65535 - buf[2 * i + 1])) / 65535.0);
    return out;
}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    std::vector<JSAMPLE> row;
};

void jpeg_fail(j_common_ptr cinfo)
{
    auto* r = reinterpret_cast<JpegReader*>(cinfo->client_data);
    cinfo->err->format_message(cinfo, r->message);
    std::longjmp(r->jump, 1);
}

// libjpeg reports damaged data (a truncated file included) as warnings and
// goes on with made-up pixels; such a picture is refused instead.
void jpeg_message(j_common_ptr cinfo, int level)
{
    if (level < 0) jpeg_fail(cinfo);
}

GreyImage decode_jpeg(std::span<const uint8_t> file, const std::string& what)
{
    // Everything libjpeg touches lives on the heap behind a pointer that is
    // set before setjmp and never changed, so it is intact after longjmp.
    const auto r = std::make_unique<JpegReader>();
    const auto out = std::make_unique<GreyImage>();
    r->cinfo.err = jpeg_std_error(&r->err);
    r->err.error_exit = jpeg_fail;
    r->err.emit_message = jpeg_message;
    r->cinfo.client_data = r.get();
    if (setjmp(r->jump)) {
        jpeg_destroy_decompress(&r->cinfo);
        throw std::runtime_error(what + ": damaged JPEG: " + r->message);
    }
    jpeg_create_decompress(&r->cinfo);
    jpeg_mem_src(&r->cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&r->cinfo, TRUE);
    J_COLOR_SPACE in = r->cinfo.jpeg_color_space;
    r->cinfo.out_color_space = in == JCS_GRAYSCALE ? JCS_GRAYSCALE
                               : (in == JCS_CMYK || in == JCS_YCCK) ? JCS_CMYK
                                                                    : JCS_RGB;
    jpeg_start_decompress(&r->cinfo);
    const uint64_t w = r->cinfo.output_width, h = r->cinfo.output_height;
    const int comps = r->cinfo.output_components;
    if (w == 0 || h == 0 || w * h > kMaxSourcePixels) {
        jpeg_destroy_decompress(&r->cinfo);
        check_size(w, h, what);
    }
    *out = GreyImage(int(w), int(h));
    r->row.resize(w * comps);
    const auto& lin = srgb_table();
    while (r->cinfo.output_scanline < h) {
        int y = int(r->cinfo.output_scanline);
        JSAMPROW rows[1] = {r->row.data()};
        jpeg_read_scanlines(&r->cinfo, rows, 1);
        for (uint64_t x = 0; x < w; ++x) {
            const JSAMPLE* p = &r->row[x * comps];
            float v;
            if (comps == 1) {
                v = lin[p[0]];
            } else if (comps == 4) {
                // Adobe-style CMYK as libjpeg delivers it (inverted): ink
                // removes light, so R = C * K / 255 and so on.
                v = 0.2126f * lin[p[0] * p[3] / 255] + 0.7152f * lin[p[1] * p[3] / 255] +
                    0.0722f * lin[p[2] * p[3] / 255];
            } else {
                v = 0.2126f * lin[p[0]] + 0.7152f * lin[p[1]] + 0.0722f * lin[p[2]];
            }
            out->at(int(x), y) = v;
        }
    }
    jpeg_finish_decompress(&r->cinfo);
    jpeg_destroy_decompress(&r->cinfo);
    return std::move(*out);
}

// Weights of the source pixels that make up each output pixel along one axis.
// The output covers source coordinates [start, start + n_out * step).
struct Tap {
    int index;
    float weight;
};

std::vector<std::vector<Tap>> axis_taps(int n_src, int n_out, double start, double step)
{
    std::vector<std::vector<Tap>> taps(n_out);
    for (int i = 0; i < n_out; ++i) {
        auto& t = taps[i];
        if (step >= 1.0) {
            // Shrinking: average of the source area under the output pixel.
            double a = start + i * step, b = a + step;
            for (int s = std::max(0, int(std::floor(a))); s < n_src && s < b; ++s) {
                double cover = std::min(b, s + 1.0) - std::max(a, double(s));
                if (cover > 0) t.push_back({s, float(cover / step)});
            }
        } else {
            // Enlarging: bilinear between the two nearest source centres.
            double c = std::clamp(start + (i + 0.5) * step - 0.5, 0.0, double(n_src - 1));
            int s0 = int(std::floor(c));
            int s1 = std::min(s0 + 1, n_src - 1);
            float f = float(c - s0);
            t.push_back({s0, 1.0f - f});
            if (s1 != s0) t.push_back({s1, f});
        }
    }
    return taps;
}

}  // namespace

double panel_luminance(int v) { return 1.0 - kDuty[15 - v]; }

uint8_t srgb_byte(double light) { return uint8_t(std::lround(255 * linear_to_srgb(std::clamp(light, 0.0, 1.0)))); }

int nearest_level(double y)
{
    int best = 0;
    for (int v = 1; v < 16; ++v)
        if (std::fabs(panel_luminance(v) - y) < std::fabs(panel_luminance(best) - y)) best = v;
    return best;
}

// Quantising and diffusing happen in linear light: the panel's greys are time
// averages of lit and unlit frames, and the eye averages neighbouring pixels
// the same way, in light. Diffusing the error in light therefore keeps the
// light of every small area what the source asked for, whereas diffusing in a
// perceptual scale would brighten or darken the dithered mid-tones.
Picture dither(const GreyImage& screen)
{
    if (screen.width != kScreenWidth || screen.height != kScreenHeight)
        throw std::logic_error("dither needs a 320x240 image");
    float levels[16];
    for (int v = 0; v < 16; ++v) levels[v] = float(panel_luminance(v));
    constexpr int W = kScreenWidth;
    // Error carried to the current and the next row, with a guard column at
    // each end so the kernel never needs a bounds test.
    std::vector<float> cur(W + 2, 0.0f), next(W + 2, 0.0f);
    Picture out;
    for (int y = 0; y < kScreenHeight; ++y) {
        const bool ltr = (y % 2) == 0;  // serpentine: every other row right to left
        const int dir = ltr ? 1 : -1;
        for (int i = 0; i < W; ++i) {
            const int x = ltr ? i : W - 1 - i;
            const float want = screen.at(x, y) + cur[x + 1];
            int best = 0;
            for (int v = 1; v < 16; ++v)
                if (std::fabs(levels[v] - want) < std::fabs(levels[best] - want)) best = v;
            out.at(x, y) = uint8_t(best);
            const float e = want - levels[best];
            cur[x + 1 + dir] += e * (7.0f / 16);
            next[x + 1 - dir] += e * (3.0f / 16);
            next[x + 1] += e * (5.0f / 16);
            next[x + 1 + dir] += e * (1.0f / 16);
        }
        std::swap(cur, next);
        std::fill(next.begin(), next.end(), 0.0f);
    }
    return out;
}

GreyImage cover_crop(const GreyImage& src, int width, int height)
{
    // Source pixels per output pixel: the smaller ratio, so the scaled picture
    // covers the whole output and the longer side is cropped.
    const double step = std::min(double(src.width) / width, double(src.height) / height);
    const auto tx = axis_taps(src.width, width, (src.width - width * step) / 2, step);
    const auto ty = axis_taps(src.height, height, (src.height - height * step) / 2, step);

    // The horizontal pass covers only the source rows the vertical one uses:
    // a tall, narrow picture is enlarged and cropped to a few of its rows,
    // and scaling all of them to the output's width could take gigabytes.
    int first = src.height, last = -1;
    for (const auto& taps : ty)
        for (const Tap& t : taps) {
            first = std::min(first, t.index);
            last = std::max(last, t.index);
        }
    GreyImage rows(width, std::max(0, last - first + 1));
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            float s = 0;
            for (const Tap& t : tx[x]) s += t.weight * src.at(t.index, y);
            rows.at(x, y - first) = s;
        }
    GreyImage out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float s = 0;
            for (const Tap& t : ty[y]) s += t.weight * rows.at(x, t.index - first);
            out.at(x, y) = std::clamp(s, 0.0f, 1.0f);
        }
    return out;
}

GreyImage decode_picture(std::span<const uint8_t> file, const std::string& what)
{
    static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, file.begin()))
        return decode_png(file, what);
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF)
        return decode_jpeg(file, what);
    if (file.empty()) throw std::runtime_error(what + ": empty file, not a picture");
    throw std::runtime_error(what + ": not a PNG or JPEG picture");
}

GreyImage fit_letterbox(const GreyImage& src, int width, int height)
{
    const double step = std::max(double(src.width) / width, double(src.height) / height);
    const int w = std::clamp(int(std::lround(src.width / step)), 1, width);
    const int h = std::clamp(int(std::lround(src.height / step)), 1, height);
    const GreyImage inner = cover_crop(src, w, h);
    GreyImage out(width, height);   // black
    const int x0 = (width - w) / 2, y0 = (height - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.at(x0 + x, y0 + y) = inner.at(x, y);
    return out;
}

Picture convert_picture(const std::filesystem::path& file, Framing framing)
{
    // Far more than any camera picture; a bigger file is not a picture to put on a 320x240 panel.
    constexpr uint64_t kPictureCap = uint64_t(256) << 20;
    return convert_picture(read_input_file(file, kPictureCap, "a picture"), file.string(), framing);
}

Picture convert_picture(std::span<const uint8_t> file, const std::string& what, Framing framing)
{
    if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') return decode_bmp(file, what);
    GreyImage src = decode_picture(file, what);
    if (framing == Framing::Fit) return dither(fit_letterbox(src, kScreenWidth, kScreenHeight));
    return dither(cover_crop(src, kScreenWidth, kScreenHeight));
}

std::vector<uint8_t> encode_bmp(const Picture& picture)
{
    std::vector<uint8_t> f(kBmpFileSize, 0);
    f[0] = 'B';
    f[1] = 'M';
    put_le32(&f[2], kBmpFileSize);
    put_le32(&f[10], kBmpHeaderSize);
    put_le32(&f[14], 40);
    put_le32(&f[18], kScreenWidth);
    put_le32(&f[22], kScreenHeight);  // positive: rows stored bottom-up
    put_le16(&f[26], 1);
    put_le16(&f[28], 4);
    put_le32(&f[30], 0);  // BI_RGB
    put_le32(&f[34], kBmpPixelBytes);
    put_le32(&f[38], 2835);  // 72 dpi
    put_le32(&f[42], 2835);
    put_le32(&f[46], 16);
    for (int v = 0; v < 16; ++v) {
        uint8_t* e = &f[54 + 4 * v];
        e[0] = e[1] = e[2] = uint8_t(v * 17);
    }
    for (int r = 0; r < kScreenHeight; ++r) {
        uint8_t* row = &f[kBmpHeaderSize + size_t(r) * (kScreenWidth / 2)];
        const int y = kScreenHeight - 1 - r;
        for (int x = 0; x < kScreenWidth; x += 2)
            row[x / 2] = uint8_t(picture.at(x, y) << 4 | picture.at(x + 1, y));
    }
    return f;
}

Picture decode_bmp(std::span<const uint8_t> f, const std::string& what)
{
    auto fail = [&](const std::string& why) { throw std::runtime_error(what + ": " + why); };
    if (f.size() != kBmpFileSize)
        fail(std::to_string(f.size()) + " bytes; a board image is a 320x240 4-bit BMP of " +
             std::to_string(kBmpFileSize) + " bytes");
    if (f[0] != 'B' || f[1] != 'M') fail("not a BMP file");
    const int32_t height = int32_t(get_le32(&f[22]));
    const uint32_t compression = get_le32(&f[30]);
    if (get_le32(&f[10]) != kBmpHeaderSize) fail("pixel data must start at byte 118");
    if (get_le32(&f[14]) != 40) fail("unsupported BMP info header (need the 40-byte one)");
    if (get_le32(&f[18]) != kScreenWidth || std::abs(height) != kScreenHeight)
        fail("picture is " + std::to_string(get_le32(&f[18])) + "x" + std::to_string(std::abs(height)) +
             ", the board needs 320x240");
    if (height < 0) fail("rows are stored top-down; the board needs them bottom-up");
    if (get_le16(&f[26]) != 1 || get_le16(&f[28]) != 4) fail("not 4 bits per pixel");
    if (compression != 0) fail("compressed BMP; the board needs it uncompressed");
    for (int v = 0; v < 16; ++v) {
        const uint8_t* e = &f[54 + 4 * v];
        if (e[0] != v * 17 || e[1] != v * 17 || e[2] != v * 17)
            fail("palette entry " + std::to_string(v) + " is not the grey " + std::to_string(v * 17) +
                 "; the player shows every pixel value v as that grey whatever the palette says");
    }
    Picture p;
    for (int r = 0; r < kScreenHeight; ++r) {
        const uint8_t* row = &f[kBmpHeaderSize + size_t(r) * (kScreenWidth / 2)];
        const int y = kScreenHeight - 1 - r;
        for (int x = 0; x < kScreenWidth; x += 2) {
            p.at(x, y) = row[x / 2] >> 4;
            p.at(x + 1, y) = row[x / 2] & 0x0F;
        }
    }
    return p;
}

void write_panel_preview(const Picture& picture, const std::filesystem::path& file, int scale)
{
    if (scale < 1 || scale > 8) throw std::runtime_error("preview scale must be 1..8");
    uint8_t grey[16];
    for (int v = 0; v < 16; ++v) grey[v] = srgb_byte(panel_luminance(v));
    const int w = kScreenWidth * scale, h = kScreenHeight * scale;
    std::vector<uint8_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = grey[picture.at(x / scale, y / scale)];
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr))
        throw std::runtime_error(file.string() + ": " + img.message);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr))
        throw std::runtime_error(file.string() + ": " + img.message);
    out.resize(size);
    write_file_replacing(file, out);
}

}  // namespace kavio::media
