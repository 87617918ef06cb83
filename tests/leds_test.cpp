// The firmware's LED module on the board: what the LED pins show, what
// PDATB holds, and what led_status answers, step by step.
#include <gtest/gtest.h>

#include "firmware_fixture.h"

namespace kavio::test {
namespace {

constexpr uint32_t kPdatb = 0x01d2000c;
constexpr uint32_t kLedPins = 0x600;   // PB9 left, PB10 right
constexpr uint32_t kLeft = 1, kRight = 2;

class LedFirmware : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
    }
    // Both LEDs as the pins show them and as the module reports them.
    void expect_lit(bool left, bool right)
    {
        EXPECT_EQ(board.leds().left(), left);
        EXPECT_EQ(board.leds().right(), right);
        uint32_t pins = board.io_read(kPdatb) & kLedPins;
        EXPECT_EQ(pins, (left ? 0 : 0x200u) | (right ? 0 : 0x400u)) << "lit while low";
        EXPECT_EQ(board.call("led_status", {kLeft}), left ? 1u : 0u);
        EXPECT_EQ(board.call("led_status", {kRight}), right ? 1u : 0u) << "1 for lit, not the mask";
    }
};

TEST_F(LedFirmware, StepsLightAndDarkenThePinsTheyName)
{
    struct Step {
        const char* fn;
        uint32_t led;
        bool left, right;
    };
    const Step steps[] = {
        {"led_on", kLeft | kRight, true, true}, {"leds_init", 0, false, false},
        {"led_on", kRight, false, true},
        {"led_on", kLeft | kRight, true, true}, {"led_off", kLeft, false, true},
        {"led_toggle", kLeft | kRight, true, false}, {"led_toggle", kLeft | kRight, false, true},
        {"led_toggle", kRight, false, false}, {"led_on", kLeft, true, false},
        {"led_off", kLeft | kRight, false, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.fn) + "(" + std::to_string(s.led) + ")");
        board.call(s.fn, {s.led});
        expect_lit(s.left, s.right);
    }
}

// The LED operations change PDATB by read-modify-write: the pins of other
// drivers keep whatever they hold.
TEST_F(LedFirmware, OtherPortBPinsKeepTheirLevels)
{
    board.call("leds_init");
    uint32_t pattern = 0x0a5;
    board.bus().io_write(kPdatb, pattern | kLedPins, 4);
    for (const char* fn : {"led_on", "led_toggle", "led_off"}) {
        SCOPED_TRACE(fn);
        board.call(fn, {kLeft | kRight});
        EXPECT_EQ(board.io_read(kPdatb) & ~kLedPins & 0x7ff, pattern);
    }
}

}  // namespace
}  // namespace kavio::test
