/*
 * Turns the LCD controller's output into what the panel shows, as grey levels, luminance or a PNG.
 * capture() is the common gate: it clears the video flag when a port D pin is not in its LCD
 * function or the size is wrong, and its callers then give a blank picture. luminance() builds on
 * picture(), png() on luminance() and save_png() on png(). Complaints pass through told_, so the
 * same message is reported once.
 */
#include "panel.h"
#include "core/state_io.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "picture.h"
#include "files.h"

namespace kavio {

namespace {
constexpr int kPins = 8;
constexpr unsigned kLcdFunction = 2;

// libpng leaves by longjmp on errors, so nothing with a destructor lives in
// this frame. Returns an error text, or nullptr.
const char* write_grey_png(FILE* f, const uint8_t* pixels, unsigned width, unsigned height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return "libpng could not start";
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return "libpng could not start";
    }
    // An error in a libpng call below comes back here with a nonzero value, so this must stand
    // before them, and both structures are freed on this path.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "writing failed (disk full?)";
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Sixteen grey levels in wide flat areas pack best unfiltered; trying
    // every filter on every row and full compression cost a headless run
    // more than a tenth of its time, for larger files.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    // A pixel is one byte, so row y starts at y * width.
    for (unsigned y = 0; y < height; y++) png_write_row(png, pixels + size_t(y) * width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}
}  // namespace

LcdPanel::LcdPanel(Diagnostics& diag, LcdController& lcdc, const Ports& ports)
    : diag_(diag), lcdc_(lcdc), ports_(ports)
{
}

void LcdPanel::problem(const std::string& msg)
{
    if (told_.insert(msg).second) diag_.guest_error("LCD panel", msg);
}

LcdController::ScanOut LcdPanel::capture()
{
    LcdController::ScanOut s = lcdc_.scan_out();
    // A controller that is switched off is no fault and gets no message.
    if (!s.video) return s;
    std::string missing;
    // All wrong pins go into one message: with pins 2 and 5 wrong it names "PD2, PD5".
    for (int pin = 0; pin < kPins; pin++)
        if (ports_.function(Port::D, pin) != kLcdFunction) missing += (missing.empty() ? "PD" : ", PD") + std::to_string(pin);
    if (!missing.empty()) {
        problem("the video output is on but " + missing + " are not in their LCD function: the panel stays blank");
        s.video = false;
    } else if (s.width != kWidth || s.height != kHeight) {
        problem("the controller sends " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                " pixels to the " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                " panel: the picture does not hold still");
        s.video = false;
    }
    return s;
}

bool LcdPanel::showing() { return capture().video; }

uint64_t LcdPanel::version()
{
    bool pins = true;
    for (int pin = 0; pin < kPins; pin++) pins &= ports_.function(Port::D, pin) == kLcdFunction;
    // The lowest bit holds the pin state and the rest the controller's version: version 7 gives 15
    // with the pins right and 14 without. A change of either shows, and no problem is reported
    // from here.
    return lcdc_.scan_version() * 2 + (pins ? 1 : 0);
}

std::vector<uint8_t> LcdPanel::levels()
{
    LcdController::ScanOut s = capture();
    if (!s.video) return std::vector<uint8_t>(size_t(kWidth) * kHeight, 0);
    // A member of a local is not moved by a plain return, so the move avoids copying the pixels.
    return std::move(s.level);
}

LcdPanel::Picture LcdPanel::picture()
{
    LcdController::ScanOut s = capture();
    Picture p;
    if (!s.video) {
        p.level.assign(size_t(kWidth) * kHeight, 0);
        // A blank panel is white: level 0 everywhere, and all greys at 255.
        p.grey.fill(255);
        return p;
    }
    // The duty is the dark share of a pixel, so a duty of 0.25 leaves 0.75 of the light to be
    // encoded.
    for (int k = 0; k < 16; k++) p.grey[k] = media::srgb_byte(1.0 - s.duty[k]);
    p.level = std::move(s.level);
    return p;
}

std::vector<uint8_t> LcdPanel::luminance()
{
    Picture p = picture();
    // Each level is used as an index and then overwritten by its grey, so no second buffer is
    // needed.
    for (uint8_t& v : p.level) v = p.grey[v];
    return std::move(p.level);
}

std::vector<uint8_t> LcdPanel::png() { return encode_png(luminance()); }

std::vector<uint8_t> LcdPanel::encode_png(const std::vector<uint8_t>& image)
{
    // The PNG writer reads width * height bytes without knowing the buffer's length.
    if (image.size() != size_t(kWidth) * kHeight) throw std::invalid_argument("not a picture of the panel's size");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) throw std::runtime_error(std::string("cannot encode the screenshot: ") + std::strerror(errno));
    const char* err = write_grey_png(f, image.data(), kWidth, kHeight);
    // buf and len are settled once the stream is closed, so this comes before they are read. An
    // earlier libpng error is kept over one from closing.
    if (std::fclose(f) != 0 && !err) err = std::strerror(errno);
    // After an error no bytes are taken, and the buffer is freed before the throw below.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + (err ? 0 : len));
    std::free(buf);
    if (err) throw std::runtime_error(std::string("cannot encode the screenshot: ") + err);
    return bytes;
}

void LcdPanel::save_png(const std::filesystem::path& path)
{
    // Encoded in full before the file is touched, so a failure here leaves an existing screenshot
    // alone.
    std::vector<uint8_t> bytes = png();
    try {
        write_file_replacing(path, bytes);
    } catch (const IoError& e) {
        // Thrown again as IoError, so callers that catch that type still do.
        throw IoError(std::string("cannot write the screenshot ") + e.what());
    }
}

// The messages already told are the panel's whole state; pictures are derived from the controller
// and ports on each call.
void LcdPanel::save(StateWriter& w) const { w.put(told_); }

void LcdPanel::load(StateReader& r) { r.get(told_); }

}  // namespace kavio
