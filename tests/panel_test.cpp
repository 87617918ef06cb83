// The LCD controller and panel models at register level, without firmware:
// registers written as the CPU would, virtual time advanced, and the panel,
// the counters and the reports observed.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "board/board.h"
#include "lcd_screen.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

// Drives a simulated Board through bus writes alone. The clock goes to 64 MHz, the frame memory
// gets known bytes, program() writes the LCD registers with the video output last, and the test
// then advances virtual time or asks the panel for its picture. Expected pixels, rates and greys
// are computed here from the same settings, and diagnostics are counted by searching the board's
// reports. Fixture tests have one Board each, so register settings carry over between the cases of
// a loop; the fault test makes a new Board per case.
constexpr uint32_t kLcd = 0x01f00000;
constexpr uint32_t kLcdcon1 = kLcd + 0x00, kLcdcon2 = kLcd + 0x04, kLcdsaddr1 = kLcd + 0x08, kLcdsaddr2 = kLcd + 0x0c,
                   kLcdsaddr3 = kLcd + 0x10, kBluelut = kLcd + 0x1c, kDp3_5 = kLcd + 0x28;
constexpr uint32_t kPllcon = 0x01d80000, kClkcon = 0x01d80004, kClkslow = 0x01d80008;
constexpr uint32_t kPcond = 0x01d2001c;
constexpr uint32_t kFrame = 0x0c400000;

// The defaults give 320x240 in 16 greys: (79 + 1) * 4 pixels by 239 + 1 lines. Cases name only the
// fields they change, and C++ wants designated initializers in the order of declaration, so moving
// a field here can break them.
struct Geometry {
    unsigned mode = 2;          // MODESEL
    uint32_t start = kFrame;    // first byte of the frame
    unsigned offsize = 0;       // half-words skipped after each line
    bool bswp = false;
    unsigned clkval = 13, wlh = 0, wdly = 0, lineblank = 0, hozval = 79, lineval = 239;
};

// Free functions, so that the fault lambdas, which get only a Board&, can use them as well as the
// fixture.
void io(Board& b, uint32_t addr, uint32_t v) { b.bus().io_write(addr, v, 4); }
uint32_t rd(Board& b, uint32_t addr) { return b.bus().io_read(addr, 4); }

// Must return void, since ASSERT_EQ leaves the function with a plain return.
void run_at_64mhz(Board& b)
{
    // From the 8 MHz Fin: multiplier 0x38 + 8 = 64, divider (2 + 2) * 2 = 8, which gives the 64
    // MHz asserted below.
    io(b, kPllcon, 0x38021);
    // Leaves slow mode, in which MCLK comes from Fin, after the PLL has its setting.
    io(b, kClkslow, 0);
    ASSERT_EQ(b.clock().mclk_hz(), 64'000'000u);
}

// The controller set up as a driver would, with the recommended dither
// patterns, and the video output on.
void program(Board& b, const Geometry& g)
{
    // Entry 2 lands at kLcd + 0x28, which is kDp3_5. Its 20 bits 0xa5a5f hold 12 ones, the 3/5
    // duty that the grey test expects of level 9.
    static const uint32_t kPatterns[8] = {0xa5a5, 0xba5da65, 0xa5a5f, 0xd6b, 0xeb7b5ed, 0x7dbe, 0x7ebdf, 0x7fdfbfe};
    for (unsigned i = 0; i < 8; i++) io(b, kLcd + 0x20 + 4 * i, kPatterns[i]);
    // Two bits for each pin, 10 being the LCD function. The fault value 0xaa6a differs only in
    // bits 7:6, those of PD3.
    io(b, kPcond, 0xaaaa);
    // In half-words: 80 * 4 * 4 / 16 = 80 for 16 greys, 20 for mono.
    unsigned pagewidth = (g.hozval + 1) * 4 * (1u << g.mode) / 16;
    io(b, kLcdcon2, g.lineblank << 21 | g.hozval << 10 | g.lineval);
    // The start is split into a 4 MB bank number and a half-word offset inside the bank:
    // 0x0c400000 gives bank 0x31, offset 0.
    io(b, kLcdsaddr1, g.mode << 27 | (g.start >> 22) << 21 | (g.start & 0x3fffff) >> 1);
    // The end address is the half-word after the last line, kept to 21 bits because it wraps
    // within the bank. A start at kFrame - 0x4000 gives 0x1fe000 + 0x4b00 = 0x202b00, stored as
    // 0x2b00.
    io(b, kLcdsaddr2,
       (g.bswp ? 1u << 29 : 0) | (((g.start & 0x3fffff) >> 1) + (pagewidth + g.offsize) * (g.lineval + 1)) % (1u << 21));
    io(b, kLcdsaddr3, g.offsize << 9 | pagewidth);
    // Written last, because bit 0 turns the video output on and the controller should then find
    // its addresses and sizes in place.
    io(b, kLcdcon1, g.clkval << 12 | g.wlh << 10 | g.wdly << 8 | 1u << 5 | 1);
}

// Fills memory with a repeatable pseudo-random sequence seeded by the address, so a pixel fetched
// from the wrong place is likely to differ. The top byte is used because the low bits of such a
// generator repeat after short periods.
void scribble(Board& b, uint32_t from, uint32_t bytes)
{
    uint32_t seed = from;
    for (uint32_t i = 0; i < bytes; i++) {
        seed = seed * 1664525 + 1013904223;
        b.poke8(from + i, uint8_t(seed >> 24));
    }
}

// Returns a count, not a yes or no, so that callers can check that something was told exactly
// once.
size_t reports_with(Board& b, const std::string& text)
{
    size_t n = 0;
    for (const auto& r : b.diag().reports())
        if (r.message.find(text) != std::string::npos) n++;
    return n;
}

// Selects by source, so reports from other parts of the board don't disturb the count.
size_t lcd_reports(Board& b)
{
    size_t n = 0;
    for (const auto& r : b.diag().reports())
        if (r.source == "LCDC" || r.source == "LCD panel") n++;
    return n;
}

// At the board's 64 MHz, so that the panel gets a frame rate it can show.
class LcdModel : public ::testing::Test {
protected:
    // A fatal failure in here makes gtest skip the test body.
    void SetUp() override { run_at_64mhz(board); }
    // The qualification is needed: inside the class, plain io finds this member and hides the free
    // function.
    void io(uint32_t addr, uint32_t v) { test::io(board, addr, v); }
    uint32_t rd(uint32_t addr) { return test::rd(board, addr); }
    void program(const Geometry& g) { test::program(board, g); }
    Board board;
};

using LcdcModel = LcdModel;
using PanelModel = LcdModel;

// WLH and WDLY each add 4 * (n + 1) clocks, so 3 gives 16 and 1 gives 8. The first case has 2088
// clocks a line, and over 240 lines that makes 127.7 Hz.
TEST_F(LcdcModel, FrameRateLineCounterAndFramesFollowTheTiming)
{
    struct Case {
        Geometry g;
        uint64_t line_cycles;   // (HOZVAL + 1) 2 CLKVAL + WLH + WDLY + LINEBLANK clocks
    } cases[] = {
        {{.clkval = 13}, 80 * 26 + 4 + 4},
        {{.clkval = 13, .wlh = 3, .wdly = 1}, 80 * 26 + 16 + 8},
        {{.clkval = 2, .lineblank = 100}, 80 * 4 + 4 + 4 + 100},
        {{.clkval = 20, .wlh = 2, .wdly = 2, .lineblank = 5, .hozval = 39, .lineval = 99}, 40 * 40 + 12 + 12 + 5},
    };
    run_at_64mhz(board);
    for (const auto& c : cases) {
        SCOPED_TRACE("CLKVAL " + std::to_string(c.g.clkval) + " lines " + std::to_string(c.g.lineval + 1));
        // From the second case on, the output is still running from the case before, yet LINECNT
        // must read LINEVAL straight afterwards: reprogramming has to begin a new frame.
        program(c.g);
        // One cycle at 64 MHz is exactly 15625 ps, so the line time has no rounding.
        Picos line = c.line_cycles * 15625;   // 64 MHz cycles
        double rate = 64e6 / double(c.line_cycles * (c.g.lineval + 1));
        EXPECT_NEAR(board.lcdc().frame_rate(), rate, rate * 1e-9);

        // LINECNT counts the lines of each frame down from LINEVAL.
        EXPECT_EQ(rd(kLcdcon1) >> 22, c.g.lineval);
        // The extra half line puts the reading in the middle of a line, away from the moment the
        // counter steps.
        board.scheduler().advance_by(line * 3 + line / 2);
        EXPECT_EQ(rd(kLcdcon1) >> 22, c.g.lineval - 3);
        // One whole frame later the count must be the same, which shows that the period is LINEVAL
        // + 1 lines.
        board.scheduler().advance_by(line * (c.g.lineval + 1));
        EXPECT_EQ(rd(kLcdcon1) >> 22, c.g.lineval - 3);
        // The counter fills the top ten bits; the settings must read back unchanged below it.
        EXPECT_EQ(rd(kLcdcon1) & 0x3fffff, c.g.clkval << 12 | c.g.wlh << 10 | c.g.wdly << 8 | 1u << 5 | 1);

        uint64_t before = board.lcdc().frames();
        board.scheduler().advance_by(seconds(1));
        // The second starts in mid-frame, so the count may be off by one.
        EXPECT_NEAR(double(board.lcdc().frames() - before), rate, 1.0);
    }
}

// The rates follow from the line formula: CLKVAL 2 gives 80 * 4 + 8 = 328 clocks a line, and 64
// MHz / (328 * 240) = 813.0 Hz.
TEST_F(LcdcModel, FrameRateNoPanelCanShowIsTold)
{
    struct Case {
        Geometry g;
        const char* told;   // nullptr: nothing to tell
    } cases[] = {
        {{.clkval = 13}, nullptr},                       // 127.7 Hz, the player's setting
        {{.clkval = 2}, "frame rate 813.0 Hz (CLKVAL 2 at MCLK 64.000 MHz)"},
        {{.clkval = 800}, "frame rate 2.1 Hz (CLKVAL 800 at MCLK 64.000 MHz)"},
        {{.clkval = 30}, nullptr},                       // 55.5 Hz
    };
    run_at_64mhz(board);
    for (const auto& c : cases) {
        SCOPED_TRACE("CLKVAL " + std::to_string(c.g.clkval));
        // Reports pile up on the shared board, so each case starts its count from nothing.
        board.diag().clear();
        program(c.g);
        if (!c.told) {
            EXPECT_EQ(reports_with(board, "frame rate"), 0u) << board.lcdc().frame_rate();
        } else {
            EXPECT_EQ(reports_with(board, c.told), 1u) << board.lcdc().frame_rate();
            // Asking for the picture gives the model a second occasion to report, which it must
            // not take.
            board.panel().levels();
            EXPECT_EQ(reports_with(board, "frame rate"), 1u) << "told once";
        }
    }
    // A good setting made bad by a slower MCLK is told when the clock changes.
    program(Geometry{});
    board.diag().clear();
    io(kClkslow, 0x10);   // slow mode, SLOW_VAL 0: MCLK = Fin, 8 MHz
    // An eighth of 127.7 Hz, about 16 Hz.
    EXPECT_LT(board.lcdc().frame_rate(), kavio::lcdc::kMinFrameRate);
    EXPECT_EQ(reports_with(board, "frame rate"), 1u);
}

TEST_F(LcdcModel, FramesCountAcrossClockChangesAndPauseWhileOff)
{
    io(kClkslow, 0x10);   // back to the 8 MHz the board starts with
    program(Geometry{});
    double slow = board.lcdc().frame_rate();
    board.scheduler().advance_by(ms(500));
    uint64_t f1 = board.lcdc().frames();
    EXPECT_NEAR(double(f1), slow / 2, 1.0);

    // The clock changes in mid-frame: frames counted so far must stay, and only the time from here
    // on counts at the new rate.
    run_at_64mhz(board);
    double fast = board.lcdc().frame_rate();
    EXPECT_NEAR(fast, slow * 8, 1e-6);
    board.scheduler().advance_by(ms(500));
    uint64_t f2 = board.lcdc().frames();
    EXPECT_NEAR(double(f2 - f1), fast / 2, 1.0);

    // Only the enable bit changes, so the later restart relies on the settings surviving the
    // pause.
    io(kLcdcon1, rd(kLcdcon1) & ~1u);
    board.scheduler().advance_by(ms(500));
    EXPECT_EQ(board.lcdc().frames(), f2);
    EXPECT_EQ(rd(kLcdcon1) >> 22, 0u);
    io(kLcdcon1, rd(kLcdcon1) | 1u);
    board.scheduler().advance_by(ms(100));
    EXPECT_NEAR(double(board.lcdc().frames() - f2), fast / 10, 1.0);
}

// The expected screen is worked out pixel by pixel from the geometry and memory, independently of
// the panel model. BLUELUT 0xf950 maps the values 0, 1, 2, 3 to levels 0, 5, 9, 15.
TEST_F(PanelModel, ShowsTheFrameFoundThroughTheAddressRegisters)
{
    struct Case {
        const char* name;
        Geometry g;
        uint32_t lut;   // BLUELUT: the level of each 4-grey value
    } cases[] = {
        {"16 greys", {}, 0},
        {"16 greys, bytes swapped", {.bswp = true}, 0},
        {"16 greys, virtual screen scrolled 80 pixels", {.start = kFrame + 40, .offsize = 40}, 0},
        {"16 greys, wrapping in the 4 MB bank", {.start = kFrame - 0x4000}, 0},
        {"4 greys through BLUELUT", {.mode = 1}, 0xf950},
        {"mono", {.mode = 0}, 0},
    };
    // Enough for the scrolled case, which reads 240 lines of 240 bytes from offset 40, ending at
    // 57640.
    scribble(board, kFrame, 80000);
    scribble(board, kFrame - 0x4000, 0x4000);
    // The wrapping case takes 0x4000 bytes at the bank's top and continues here at its bottom for
    // 38400 - 16384 = 22016 bytes. A model that failed to wrap would run on into kFrame, which
    // holds other bytes.
    scribble(board, kFrame - 0x400000, 0x6000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io(kBluelut, c.lut);
        program(c.g);
        // Pixels packed MSB-first in 32-bit words (byte-swapped words with
        // BSWP); the bank's address bits stay fixed.
        unsigned bpp = 1u << c.g.mode;
        // In bytes: (80 + 0) * 2 = 160 for plain 16 greys, 240 with 40 half-words skipped.
        uint32_t stride = ((kW * bpp / 16) + c.g.offsize) * 2;
        Screen want;
        for (unsigned y = 0; y < kH; y++)
            for (unsigned x = 0; x < kW; x++) {
                // The division drops the remainder before the multiplication, giving the word's
                // byte offset: at 4 bits, pixel 9 is 36 / 32 * 4 = 4.
                uint32_t off = (c.g.start & 0x3fffff) + y * stride + x * bpp / 32 * 4;
                uint32_t w = board.peek32((c.g.start & ~0x3fffffu) | (off & 0x3fffff));
                if (c.g.bswp) w = __builtin_bswap32(w);
                // Pixel 9 starts 4 bits into its word, so the shift is 32 - 4 - 4 = 24.
                unsigned v = (w >> (32 - bpp - x * bpp % 32)) & ((1u << bpp) - 1);
                want.at(x, y) = uint8_t(bpp == 4 ? v : bpp == 2 ? (c.lut >> (4 * v)) & 0xf : v ? 15 : 0);
            }
        EXPECT_EQ(differences(Screen(board.panel().levels()), want), "");
    }
    EXPECT_EQ(lcd_reports(board), 0u);
}

// Each fault alters one setting of a picture already showing. Adding 1 << 21 raises the bank
// number by one and moves the buffer from 0x0c400000 to 0x0c800000.
TEST(PanelModelFaults, BlankAndToldOnceWhenThePanelGetsNoPicture)
{
    struct Case {
        const char* name;
        std::function<void(Board&)> fault;
        const char* told;   // part of the report
    } cases[] = {
        {"controller clock off", [](Board& b) { io(b, kClkcon, rd(b, kClkcon) & ~0x40u); }, "CLKCON bit 6"},
        {"PD3 an output", [](Board& b) { io(b, kPcond, 0xaa6a); }, "PD3 are not in their LCD function"},
        {"160-pixel lines", [](Board& b) { io(b, kLcdcon2, 39u << 10 | 239); }, "sends 160x240 pixels"},
        {"dual scan", [](Board& b) { io(b, kLcdcon1, rd(b, kLcdcon1) & ~0x60u); }, "4-bit dual scan"},
        {"256 colours", [](Board& b) { io(b, kLcdsaddr1, rd(b, kLcdsaddr1) | 3u << 27); }, "256-colour mode"},
        {"no pixel clock", [](Board& b) { io(b, kLcdcon1, rd(b, kLcdcon1) & ~(0x3ffu << 12)); }, "CLKVAL 0"},
        {"buffer beyond SDRAM", [](Board& b) { io(b, kLcdsaddr1, rd(b, kLcdsaddr1) + (1u << 21)); }, "outside SDRAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so neither the last fault nor what was already told carries
        // over.
        Board b;
        run_at_64mhz(b);
        scribble(b, kFrame, 38400);
        program(b, Geometry{});
        // Shows that the picture was good and nothing was reported before the fault, so what
        // follows is due to the fault alone.
        ASSERT_TRUE(b.panel().showing());
        ASSERT_EQ(lcd_reports(b), 0u);
        c.fault(b);
        EXPECT_FALSE(b.panel().showing());
        EXPECT_EQ(differences(Screen(b.panel().levels()), Screen(0)), "");
        EXPECT_EQ(b.panel().luminance(), std::vector<uint8_t>(kW * kH, 255)) << "blank is white";
        EXPECT_EQ(reports_with(b, c.told), 1u);
        size_t told = lcd_reports(b);
        b.panel().levels();
        b.panel().showing();
        EXPECT_EQ(lcd_reports(b), told) << "told again";
    }
}

// Neither levels() nor showing() is called here, so the report has to come from the register
// writes themselves.
TEST_F(PanelModel, ControllerClockOffIsToldWhenTheVideoOutputGoesOn)
{
    io(kClkcon, rd(kClkcon) & ~0x40u);
    program(Geometry{});
    EXPECT_EQ(reports_with(board, "CLKCON bit 6"), 1u) << "told before anyone looks";
}

TEST_F(PanelModel, GreysFollowTheDutyOfTheirDitherPatterns)
{
    // Fraction of frames each level is on with the recommended patterns.
    const double kDuty[16] = {0,       1 / 7.0, 1 / 5.0, 1 / 4.0, 1 / 3.0, 2 / 5.0, 3 / 7.0, 1 / 2.0,
                              4 / 7.0, 3 / 5.0, 2 / 3.0, 5 / 7.0, 3 / 4.0, 4 / 5.0, 6 / 7.0, 1};
    for (unsigned i = 0; i < 38400; i++) board.poke8(kFrame + i, uint8_t(((i % 4) * 2 + 1) * 0x10 + (3 - i % 4) * 2));
    // Columns of the 8 pixels of a word: levels 0..15 across two words of a row.
    for (unsigned y = 0; y < kH; y++)
        for (unsigned k = 0; k < 40; k++) {
            uint32_t w = 0;
            // Even words become 0x01234567 and odd ones 0x89abcdef, so pixel x of the top row has
            // level x for x below 16.
            for (unsigned p = 0; p < 8; p++) w = w << 4 | ((k % 2) * 8 + p);
            board.poke32(kFrame + 160 * y + 4 * k, w);
        }
    program(Geometry{});
    // The light 1 - duty, encoded as sRGB (IEC 61966-2-1).
    auto srgb = [](double y) { return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055; };
    std::vector<uint8_t> lum = board.panel().luminance();
    for (unsigned level = 0; level < 16; level++)
        EXPECT_EQ(lum[level], std::lround(255 * srgb(1 - kDuty[level]))) << "level " << level;

    // A wrong pattern shows as a wrong grey: DP3_5 all on lights level 9 in
    // every frame and level 5, its inverse, in none.
    io(kDp3_5, 0xfffff);
    // No virtual time passes after the write, so the luminance must follow the registers and not
    // frames gathered earlier.
    lum = board.panel().luminance();
    EXPECT_EQ(lum[9], 0);
    EXPECT_EQ(lum[5], 255);
}

// Has libpng convert to one grey byte per pixel and checks the size, so the result compares
// directly with luminance(). Failures throw, which gtest reports as a failed test.
std::vector<uint8_t> read_grey_png(const std::string& path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) throw std::runtime_error(img.message);
    img.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (img.width != kW || img.height != kH) throw std::runtime_error("not 320x240");
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) throw std::runtime_error(img.message);
    return px;
}

TEST_F(PanelModel, ScreenshotIsThePngOfWhatTheEyeSees)
{
    scribble(board, kFrame, 38400);
    program(Geometry{});
    ScratchDir tmp("kavio-shot");
    std::string path = (tmp / "shot.png").string();
    board.screenshot(path);
    std::vector<uint8_t> png = read_grey_png(path);
    EXPECT_EQ(png, board.panel().luminance());

    // Two targets that can't be written: a file in a directory that doesn't exist, and a path that
    // is itself a directory. The error must name the path in both cases.
    for (const std::string& bad : {std::string("/nonexistent-kavio-dir/shot.png"), (tmp / "").string()}) {
        SCOPED_TRACE(bad);
        try {
            board.screenshot(bad);
            // Reached only if screenshot() returns normally; without it a silent failure would
            // pass.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot write the screenshot"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kavio::test
