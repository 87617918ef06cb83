// The board's 320x240 STN panel, driven in 4-bit single scan through the
// LCD function of port D's pins 0..7 (VD0..3, VCLK, VLINE, VM, VFRAME). An
// STN pixel that is on looks dark, so grey level 0 is white and 15 black.
// The eye averages the controller's frame-rate control: a pixel whose level
// is on in a fraction d of the frames gives the light 1 - d, where d is the
// duty the controller evaluates from its DP registers (so wrong pattern
// values show as wrong greys). Pictures of the panel (window, screenshots)
// encode that light as sRGB, as the media tool's preview does. With the video output off, the clock
// or pins missing, or a line length or line count that does not match the
// panel, the panel is blank: white.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "soc/lcdc.h"
#include "soc/ports.h"

namespace kavio {

class StateWriter;
class StateReader;


class LcdPanel {
public:
    static constexpr unsigned kWidth = 320, kHeight = 240;

    LcdPanel(Diagnostics& diag, LcdController& lcdc, const Ports& ports);

    // Forgets the problems told so far.
    void reset() { told_.clear(); }
    void save(StateWriter& w) const;
    void load(StateReader& r);

    // What the panel shows now, kWidth x kHeight, rows top first.
    bool showing();                   // a picture, not the blank screen
    std::vector<uint8_t> levels();    // grey levels 0..15 (blank: all 0)
    std::vector<uint8_t> luminance(); // the light as 8-bit sRGB grey, 255 white
    // Both from one look: the levels, and the sRGB grey each level shows as
    // (a picture of at most 16 greys, as an indexed image holds it).
    struct Picture {
        std::vector<uint8_t> level;
        std::array<uint8_t, 16> grey;
    };
    Picture picture();
    // The luminance image as an 8-bit grey PNG file, in memory.
    std::vector<uint8_t> png();
    // Any luminance image of the panel's size so (safe on any thread).
    static std::vector<uint8_t> encode_png(const std::vector<uint8_t>& luminance);
    // The same written as a new file (throws IoError).
    void save_png(const std::filesystem::path& path);
    // Changes whenever the picture may have changed; cheap to ask, so that
    // a front end looks at the picture only after a change.
    uint64_t version();

private:
    LcdController::ScanOut capture();
    void problem(const std::string& msg);

    Diagnostics& diag_;
    LcdController& lcdc_;
    const Ports& ports_;
    std::set<std::string> told_;
};

}  // namespace kavio
