// Comparing what the panel shows with what a test expects, pixel by pixel,
// with a short account of the differences instead of thousands of failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/panel.h"

namespace kavio::test {

constexpr unsigned kW = LcdPanel::kWidth, kH = LcdPanel::kHeight;

// A 320x240 picture of grey levels, rows top first.
struct Screen {
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kW) * kH, 0);
    explicit Screen(uint8_t fill = 0) { px.assign(px.size(), fill); }
    Screen(std::vector<uint8_t> v) : px(std::move(v)) {}
    uint8_t& at(unsigned x, unsigned y) { return px[size_t(y) * kW + x]; }
    uint8_t at(unsigned x, unsigned y) const { return px[size_t(y) * kW + x]; }
};

// Empty when equal; otherwise how many pixels differ and the first few.
inline std::string differences(const Screen& got, const Screen& want)
{
    std::string out;
    unsigned n = 0;
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++) {
            if (got.at(x, y) == want.at(x, y)) continue;
            if (n++ < 5)
                out += " (" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(got.at(x, y)) +
                       " not " + std::to_string(want.at(x, y)) + ";";
        }
    return n ? std::to_string(n) + " pixels differ:" + out : "";
}

}  // namespace kavio::test
