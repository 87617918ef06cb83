// The firmware's lcd module running on the simulated board: the controller
// set-up it performs, and the pixels, lines, boxes, text and pictures it
// draws, observed on the simulated panel as the controller scans the frame
// buffer out, and in the frame buffer itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "firmware_fixture.h"
#include "lcd_screen.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

// The registers outside the LCD controller's block that lcd_init also writes. The first three
// steps expected in InitWritesItsSequenceInOrder use these addresses.
constexpr uint32_t kClkcon = 0x01d80004, kPcond = 0x01d2001c, kPupd = 0x01d20024;
constexpr uint32_t kLcdBase = 0x01f00000;
constexpr uint32_t kLcdcon1 = kLcdBase + 0x00;
constexpr uint32_t kText = 0x0c700000;      // free SDRAM for strings
constexpr uint32_t kPicture = 0x0c600000;   // free SDRAM for pictures
// Levels as the frame buffer and the panel hold them: a higher number is darker. Picture files run
// the other way, which is why the wallpaper tests expect inverted pixels.
constexpr uint8_t kWhite = 0x0, kLightGray = 0x5, kDarkGray = 0xa, kBlack = 0xf;

// Common ground for the drawing tests. SetUp brings the board up through the firmware's own
// sys_init and lcd_init, which leave the display output off. A test must therefore call lcd_on
// before comparing shown() with a drawing, because until then the panel reads as white whatever
// the buffer holds. Tests draw by calling firmware functions, then look either at the panel
// through shown() or at the raw buffer through word().
class LcdFixture : public LibraryImage {
protected:
    void SetUp() override
    {
        LibraryImage::SetUp();
        board.call("sys_init");
        board.call("lcd_init");
        buffer = board.symbol("lcd_buffer");
        font = board.symbol("font");
    }

    // Calls with more than four arguments: the rest go on the stack.
    void call(const char* fn, std::initializer_list<uint32_t> args) { call(fn, std::vector<uint32_t>(args)); }
    // Runs a firmware function with any number of arguments, following the ARM convention: the
    // first four go in registers and the others in memory from the stack pointer upwards.
    void call(const char* fn, std::vector<uint32_t> a, Picos timeout = seconds(120))
    {
        if (a.size() <= 4) {
            // Padding with zeros lets the four registers be filled whatever the count, so a
            // three-argument call such as lcd_putpixel passes 0 in the fourth.
            a.resize(4);
            board.call(fn, {a[0], a[1], a[2], a[3]}, timeout);
            return;
        }
        uint32_t sp = board.cpu().reg(13);
        // Makes room below the current stack and rounds down to 8 bytes, the alignment the ARM
        // calling convention asks for at a call. With sp ending in 0xf8 and five arguments, 0xf8 -
        // 4 = 0xf4 rounds to 0xf0, and the fifth argument lies exactly at the new sp, where the
        // callee looks for it.
        uint32_t low = (sp - 4 * uint32_t(a.size() - 4)) & ~7u;
        for (size_t i = 4; i < a.size(); i++) board.poke32(low + 4 * uint32_t(i - 4), a[i]);
        board.cpu().set_reg(13, low);
        board.call(fn, {a[0], a[1], a[2], a[3]}, timeout);
        // The callee returns with sp still at `low`. Putting the old value back drops the
        // arguments, so repeated calls do not creep down the stack.
        board.cpu().set_reg(13, sp);
    }
    // `w` counts rows from y downwards, and both xl and xr are covered.
    void hline(unsigned xl, unsigned xr, unsigned y, uint8_t c, unsigned w) { call("lcd_draw_hline", {xl, xr, y, c, w}); }
    // A single line as thick as the screen is high. It paints through lcd_draw_hline itself, so
    // the backgrounds of the text tests depend on that function being right.
    void fill(uint8_t c) { hline(0, kW - 1, 0, c, kH); }

    // Eight pixels to a word and 40 words to a row, 9600 in all. The leftmost pixel of a word is
    // in its top four bits.
    uint32_t word(unsigned i) const { return board.peek32(buffer + 4 * i); }
    // The font holds 16 bytes for each code, one per row, with the leftmost column in bit 7. It is
    // read from the loaded image, so expectations built on it follow the firmware's own glyphs.
    uint8_t glyph_row(uint8_t code, unsigned row) const { return board.peek8(font + 16u * code + row); }
    Screen shown() { return Screen(board.panel().levels()); }

    // Copies the text with its terminating zero to a fixed address. The next call overwrites it,
    // so only one string can be in use at a time.
    uint32_t put_string(const std::string& s)
    {
        for (size_t i = 0; i <= s.size(); i++) board.poke8(kText + uint32_t(i), i < s.size() ? uint8_t(s[i]) : 0);
        return kText;
    }

    // Where text lands: glyph ink in `color`, the rest of each cell white;
    // what falls off the screen is not there.
    void draw_expected(Screen& s, const std::string& text, unsigned x, unsigned y, uint8_t color, unsigned scale) const
    {
        // Positions are computed in 32 bits and so do not wrap at 65536. For text at x = 65520 the
        // third character starts at 65536, which counts as off the screen and not as column 0.
        for (size_t i = 0; i < text.size(); i++)
            for (unsigned line = 0; line < 16 * scale; line++)
                for (unsigned col = 0; col < 8 * scale; col++) {
                    bool ink = glyph_row(uint8_t(text[i]), line / scale) & (0x80 >> (col / scale));
                    unsigned px = x + unsigned(i) * 8 * scale + col, py = y + line;
                    if (px < kW && py < kH) s.at(px, py) = ink ? color : kWhite;
                }
    }

    // Counts what the simulated controller and panel reported to the board's diagnostics, leaving
    // out reports from other sources.
    size_t lcd_reports()
    {
        size_t n = 0;
        for (const auto& r : board.diag().reports())
            if (r.source == "LCDC" || r.source == "LCD panel") n++;
        return n;
    }

    uint32_t buffer = 0, font = 0;
};

using LcdImage = LibraryImage;
using LcdInit = LcdFixture;
using LcdDraw = LcdFixture;
using LcdText = LcdFixture;
using LcdWallpaper = LcdFixture;

// Uses the plain library image: neither sys_init nor lcd_init has run, and only the placement and
// the contents of the image file are examined.
TEST_F(LcdImage, BufferIsPlacedForTheController)
{
    uint32_t a = board.symbol("lcd_buffer");
    EXPECT_EQ(a % 4, 0u);
    // The first and last byte must share the address bits above bit 21. lcd_init writes those bits
    // only once, with the start address, and gives the end address as its low 22 bits, so a buffer
    // across the boundary could not be described.
    EXPECT_EQ(a >> 22, (a + 38400 - 1) >> 22) << "crosses a 4 MB boundary";
    // Zero at load: the image file holds its 38400 zero bytes, so whatever
    // writes the file into SDRAM clears it.
    bool in_file = false;
    // Only a segment that holds the whole buffer counts. Without the flag, an image with no such
    // segment would pass with nothing checked.
    for (const auto& seg : board.image().segments())
        if (a >= seg.addr && a + 38400 <= seg.addr + seg.data.size()) {
            in_file = true;
            for (uint32_t i = 0; i < 38400; i++) ASSERT_EQ(seg.data[a - seg.addr + i], 0) << "byte " << i;
        }
    EXPECT_TRUE(in_file);
}

TEST_F(LcdImage, InitWritesItsSequenceInOrder)
{
    board.call("sys_init");
    // Read after sys_init, because lcd_init is expected to add its bits to whatever value is there
    // and keep the others.
    uint32_t clkcon_before = board.clkpow().clkcon();
    uint32_t a = board.symbol("lcd_buffer");
    // The trace is emptied first and runs only around lcd_init, so that writes made by sys_init
    // cannot shift the sequence.
    board.bus().clear_trace();
    board.bus().set_trace(true);
    board.call("lcd_init");
    board.bus().set_trace(false);

    // Address and value of each write, in order. The buffer address is split into its 4 MB bank
    // and a halfword offset. For a buffer at 0x0c010000 the bank is 0x30, which moves to
    // 0x06000000, and the offset is 0x10000 / 2 = 0x8000, giving 0x16008000 at +0x08. The end,
    // 0x9600 bytes further, gives 0x19600 / 2 = 0xcb00 at +0x0c.
    const std::pair<uint32_t, uint32_t> expected[] = {
        {kClkcon, clkcon_before | 0x4c0},
        {kPcond, 0xaaaa},
        {kPupd, 0xff},
        {kLcdBase + 0x44, 0x12210},
        {kLcdBase + 0x20, 0xa5a5},
        {kLcdBase + 0x24, 0xba5da65},
        {kLcdBase + 0x28, 0xa5a5f},
        {kLcdBase + 0x2c, 0xd6b},
        {kLcdBase + 0x30, 0xeb7b5ed},
        {kLcdBase + 0x34, 0x7dbe},
        {kLcdBase + 0x38, 0x7ebdf},
        {kLcdBase + 0x3c, 0x7fdfbfe},
        {kLcdBase + 0x14, 0},
        {kLcdBase + 0x18, 0},
        {kLcdBase + 0x1c, 0},
        {kLcdBase + 0x04, 0x13cef},
        {kLcdBase + 0x40, 0},
        {kLcdBase + 0x08, 0x10000000 | ((a >> 22) << 21) | ((a & 0x3fffff) >> 1)},
        {kLcdBase + 0x0c, ((a + 38400) & 0x3fffff) >> 1},
        {kLcdBase + 0x10, 0x50},
        {kLcdcon1, 0xd020},
        {kLcdcon1, 0xd020},   // lcd_off: ENVID cleared once more
    };
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Reads are dropped, so lcd_init may read a register before changing it without upsetting the
    // count.
    for (const auto& acc : board.bus().trace())
        if (acc.write) writes.emplace_back(acc.addr, acc.value);
    // Must stop the test on a mismatch, since the loop below indexes `expected` by the number of
    // writes seen.
    ASSERT_EQ(writes.size(), std::size(expected));
    for (size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].first, expected[i].first) << "step " << i + 1;
        EXPECT_EQ(writes[i].second, expected[i].second) << "step " << i + 1 << " at " << hex32(expected[i].first);
    }
    // The controller holds the values (LCDCON1 without its LINECNT).
    for (size_t i = 3; i < std::size(expected); i++)
        EXPECT_EQ(board.io_read(expected[i].first) & (expected[i].first == kLcdcon1 ? 0x3fffff : ~0u), expected[i].second)
            << hex32(expected[i].first);
    EXPECT_EQ(board.call("lcd_status"), 0u);
    EXPECT_EQ(board.io_read(kLcdcon1) & 1, 0u);
}

TEST_F(LcdInit, OnShowsTheBufferAndOffBlanksIt)
{
    // A fixed seed with wrapping 32-bit arithmetic gives irregular contents that are the same on
    // each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (unsigned i = 0; i < 9600; i++) {
        seed = seed * 1103515245 + 12345;
        board.poke32(buffer + 4 * i, seed);
    }
    Screen want;
    // The buffer layout spelled out independently of the firmware's drawing code. Pixel (9, 1) is
    // in word 1 + 40 = 41, shifted right by 4 * (7 - 1) = 24.
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++) want.at(x, y) = (word(x / 8 + 40 * y) >> (4 * (7 - x % 8))) & 0xf;

    // The buffer is already full here, yet the panel must stay white: contents reach it only once
    // the output is enabled.
    EXPECT_FALSE(board.panel().showing());
    EXPECT_EQ(differences(shown(), Screen(kWhite)), "");

    board.call("lcd_on");
    EXPECT_EQ(board.call("lcd_status"), 1u);
    EXPECT_EQ(board.io_read(kLcdcon1) & 1, 1u);
    EXPECT_TRUE(board.panel().showing());
    EXPECT_EQ(differences(shown(), want), "");

    board.call("lcd_off");
    EXPECT_EQ(board.call("lcd_status"), 0u);
    EXPECT_EQ(board.io_read(kLcdcon1) & 1, 0u);
    EXPECT_EQ(differences(shown(), Screen(kWhite)), "");
    EXPECT_EQ(lcd_reports(), 0u) << "the controller or the panel objected to the set-up";
}

// A program waiting for a line by polling LINECNT sees it come, also when
// the simulator jumps over the waiting loop.
TEST_F(LcdInit, PollingLinecntSeesTheLinesGoBy)
{
    // Hand-assembled so that the polling loop is exactly this one. r0 holds the address of LCDCON1
    // and r2 the line to wait for; the shift by 22 leaves just LINECNT in r1.
    const uint32_t kWaitForLine[] = {
        0xe5901000,   // loop: ldr r1, [r0]
        0xe1a01b21,   //       mov r1, r1, lsr #22
        0xe1510002,   //       cmp r1, r2
        0x1afffffb,   //       bne loop
        0xe12fff1e,   //       bx lr
    };
    std::vector<uint8_t> code;
    // Splits the words into bytes, lowest first, as the little-endian processor reads them:
    // 0xe5901000 becomes 00 10 90 e5.
    for (uint32_t w : kWaitForLine)
        for (int i = 0; i < 4; i++) code.push_back(uint8_t(w >> (8 * i)));
    const uint32_t at = kText + 0x100;
    board.place(at, code, "LINECNT loop");
    board.call("lcd_on");
    // Each wait starts from the line where the previous one ended. The targets include both ends
    // of the count, 0 and 239, so the wrap from one frame to the next is crossed too.
    for (uint32_t line : {100u, 0u, 239u, 238u}) {
        SCOPED_TRACE("line " + std::to_string(line));
        // 20 ms leaves room for more than two frames, so running out of time means the line was
        // never seen, not that the wait was unlucky.
        board.call_address(at, {kLcdcon1, 0, line}, ms(20));   // a frame lasts under 8 ms
        // Reads the register again from outside the program. It still shows the line only if the
        // simulated time stopped right where the loop saw it and did not run on.
        EXPECT_EQ(board.io_read(kLcdcon1) >> 22, line);
    }
}

// Each case gives word = x / 8 + 40 * y and shift = 28 - 4 * (x % 8). For (319, 239) that is 39 +
// 9560 = 9599 and 28 - 28 = 0, the last four bits of the buffer.
TEST_F(LcdDraw, PixelLayoutAtTheEdges)
{
    struct Case {
        unsigned x, y, word, shift;
        uint8_t c;
    } cases[] = {
        {0, 0, 0, 28, 0xf}, {7, 0, 0, 0, 0xa}, {8, 0, 1, 28, 0x5}, {0, 1, 40, 28, 0x3}, {319, 239, 9599, 0, 0xc},
    };
    board.call("lcd_on");
    for (const auto& c : cases) {
        SCOPED_TRACE("pixel (" + std::to_string(c.x) + "," + std::to_string(c.y) + ")");
        board.call("lcd_clear");
        board.call("lcd_putpixel", {c.x, c.y, c.c});
        // Compares the whole buffer, so a write that spills into a neighbouring pixel or another
        // word fails here even if the right pixel was set.
        for (unsigned i = 0; i < 9600; i++) ASSERT_EQ(word(i), i == c.word ? uint32_t(c.c) << c.shift : 0u) << "word " << i;
        EXPECT_EQ(board.call("lcd_getpixel", {c.x, c.y}), c.c);
        Screen want;
        want.at(c.x, c.y) = c.c;
        EXPECT_EQ(differences(shown(), want), "");
    }
}

TEST_F(LcdDraw, GetpixelIsUnaffectedByTheOtherPixelsOfItsWord)
{
    const unsigned x0 = 16, y = 3;   // word 2 + 3*40
    for (unsigned k = 0; k < 8; k++) {
        // Gives the eight positions the values 1, 3, 5 up to 15, so a value read from the wrong
        // position does not match by being a constant.
        uint8_t mine = uint8_t(k * 2 + 1);
        for (uint8_t others : {uint8_t(0x0), uint8_t(0xf), uint8_t(0x6)}) {
            for (unsigned i = 0; i < 8; i++)
                if (i != k) board.call("lcd_putpixel", {x0 + i, y, others});
            board.call("lcd_putpixel", {x0 + k, y, mine});
            // Changes the neighbours again after the pixel is set: 0 becomes 9, 0xf becomes 6 and
            // 6 becomes 0xf. The pixel must survive writes on both sides in time, and lcd_getpixel
            // must mask the others away.
            for (unsigned i = 0; i < 8; i++)
                if (i != k) board.call("lcd_putpixel", {x0 + i, y, uint8_t(others ^ 0x9)});
            EXPECT_EQ(board.call("lcd_getpixel", {x0 + k, y}), mine) << "pixel " << k << " among " << int(others);
        }
    }
}

// The two line functions order their arguments differently. lcd_draw_vline takes top, bottom and
// then the column, so {5, 7, 10, kBlack, 2} covers rows 5 to 7 of columns 10 and 11. The width
// grows to the right, or downwards for lcd_draw_hline; zero width and reversed ends draw nothing.
TEST_F(LcdDraw, LinesCoverExactlyTheirPixels)
{
    struct Case {
        const char* name;
        const char* fn;
        std::array<uint32_t, 5> args;
        unsigned x0, x1, y0, y1;   // covered pixels, inclusive; x0 > x1: none
    } cases[] = {
        {"hline 3 rows", "lcd_draw_hline", {10, 12, 5, kBlack, 3}, 10, 12, 5, 7},
        {"hline width 0", "lcd_draw_hline", {10, 12, 5, kBlack, 0}, 1, 0, 0, 0},
        {"hline xleft > xright", "lcd_draw_hline", {12, 10, 5, kBlack, 3}, 1, 0, 0, 0},
        {"hline at the bottom right", "lcd_draw_hline", {300, 319, 238, kDarkGray, 2}, 300, 319, 238, 239},
        {"vline 2 columns", "lcd_draw_vline", {5, 7, 10, kBlack, 2}, 10, 11, 5, 7},
        {"vline width 0", "lcd_draw_vline", {5, 7, 10, kBlack, 0}, 1, 0, 0, 0},
        {"vline full height", "lcd_draw_vline", {0, 239, 318, kLightGray, 2}, 318, 319, 0, 239},
    };
    board.call("lcd_on");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.call("lcd_clear");
        call(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]});
        Screen want;
        for (unsigned y = c.y0; c.x0 <= c.x1 && y <= c.y1; y++)
            for (unsigned x = c.x0; x <= c.x1; x++) want.at(x, y) = uint8_t(c.args[3]);
        EXPECT_EQ(differences(shown(), want), "");
    }
}

TEST_F(LcdDraw, BoxRingsGrowInwardAndLeaveTheInterior)
{
    board.call("lcd_on");
    // A grey block two pixels larger than the box to the right and below, to show both that the
    // interior is kept and that nothing is drawn beyond the far sides.
    hline(0, 11, 0, kDarkGray, 12);
    call("lcd_draw_box", {0, 0, 9, 9, kBlack, 2});
    Screen want;
    for (unsigned y = 0; y < 12; y++)
        for (unsigned x = 0; x < 12; x++) {
            // The smallest distance to a side is the ring number. (1, 5) has distance 1 and is
            // black; (2, 2) has distance 2 and stays grey. The tests against 9 must come first,
            // because 9 - x would wrap around in unsigned arithmetic for x above 9.
            bool ring = x <= 9 && y <= 9 && std::min({x, y, 9 - x, 9 - y}) < 2;
            want.at(x, y) = ring ? kBlack : kDarkGray;
        }
    EXPECT_EQ(differences(shown(), want), "");
}

TEST_F(LcdDraw, ClearWhitensEverythingAndKeepsTheOutputState)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "output on" : "output off");
        board.call(on ? "lcd_on" : "lcd_off");
        // The multiplier is odd and i + 1 is not zero, so none of these words is 0. A word that
        // lcd_clear skips is therefore sure to be noticed.
        for (unsigned i = 0; i < 9600; i++) board.poke32(buffer + 4 * i, 0x9abcdef1u * (i + 1));
        board.call("lcd_clear");
        // With the output off the panel is white anyway, so in that round it is this check on the
        // buffer that proves the clearing.
        for (unsigned i = 0; i < 9600; i++) ASSERT_EQ(word(i), 0u) << "word " << i;
        EXPECT_EQ(board.call("lcd_status"), on ? 1u : 0u);
        EXPECT_EQ(board.panel().showing(), on);
        EXPECT_EQ(differences(shown(), Screen(kWhite)), "");
    }
}

// Black ink on a black screen leaves only the white part of the cell visible. A character drawn
// without its background would change nothing and fail.
TEST_F(LcdText, CharacterOverBlackInksOnlyItsGlyph)
{
    board.call("lcd_on");
    for (char ch : {'g', 'A', '|', '_', '0'}) {
        SCOPED_TRACE(std::string("character ") + ch);
        fill(kBlack);
        board.call("lcd_putchar", {40, 100, kBlack, uint8_t(ch)});
        Screen want(kBlack);
        draw_expected(want, std::string(1, ch), 40, 100, kBlack, 1);
        EXPECT_EQ(differences(shown(), want), "");
    }
}

// The numbers include the extremes: 0x80000000 has no positive counterpart in 32 bits, and its
// text is the longest a signed number needs. Three different grey levels for background, ink and
// cell keep a mistake in one from hiding behind another.
TEST_F(LcdText, StringsAndNumbersDrawTheirCharacters)
{
    struct Case {
        const char* fn;
        uint32_t x, y, value;   // value: the number, or unused for strings
        std::string text;
        unsigned scale;
    } cases[] = {
        {"lcd_puts", 0, 0, 0, "AB", 1},
        {"lcd_puts", 3, 17, 0, "Hola, Kavio!", 1},
        {"lcd_putint", 16, 32, 0, "0", 1},
        {"lcd_putint", 16, 32, uint32_t(-5), "-5", 1},
        {"lcd_putint", 16, 32, 2147483647u, "2147483647", 1},
        {"lcd_putint", 16, 32, 0x80000000u, "-2147483648", 1},
        {"lcd_puthex", 200, 224, 0, "0", 1},
        {"lcd_puthex", 200, 224, 0x1f, "1f", 1},
        {"lcd_puthex", 200, 224, 0xffffffffu, "ffffffff", 1},
        {"lcd_puts_x2", 8, 8, 0, "Ab", 2},
        {"lcd_putint_x2", 0, 100, 0x80000000u, "-2147483648", 2},
        {"lcd_putint_x2", 0, 100, 907, "907", 2},
        {"lcd_puthex_x2", 160, 208, 0xffffffffu, "ffffffff", 2},
        {"lcd_puthex_x2", 160, 208, 0xa0, "a0", 2},
    };
    board.call("lcd_on");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " \"" + c.text + "\"");
        fill(kLightGray);
        bool string = std::string(c.fn).find("puts") != std::string::npos;
        board.call(c.fn, {c.x, c.y, kDarkGray, string ? put_string(c.text) : c.value});
        Screen want(kLightGray);
        draw_expected(want, c.text, c.x, c.y, kDarkGray, c.scale);
        EXPECT_EQ(differences(shown(), want), "");
        if (string) continue;
        // The function's own static buffer keeps the text, ending at its last byte.
        std::string fn = c.fn;
        // The C++ symbol name of a static variable `buf` inside a function, with the length of the
        // function's name in front of it: lcd_putint gives _ZZ10lcd_putintE3buf. Renaming that
        // variable in the firmware breaks this lookup.
        uint32_t buf = board.symbol("_ZZ" + std::to_string(fn.size()) + fn + "E3buf");
        // Just enough for the longest text and its zero: "-2147483648" is 11 characters, and eight
        // hex digits make 9 bytes.
        uint32_t size = fn.find("int") != std::string::npos ? 12 : 9;
        EXPECT_EQ(board.peek8(buf + size - 1), 0);
        // Digits are expected right-aligned against the final zero. "-5" in the 12-byte buffer
        // starts at byte 12 - 1 - 2 = 9.
        EXPECT_EQ(board.peek_string(buf + size - 1 - uint32_t(c.text.size())), c.text);
    }
}

// Drawing that reaches past the screen's edges draws what lies on the screen
// as it would be drawn there, returns, and writes nothing outside the frame
// buffer (the data around it, the other globals included, is unchanged).
TEST_F(LcdDraw, EverythingIsClippedToTheScreen)
{
    struct Rect {
        uint32_t x0, x1, y0, y1;   // inclusive, before clipping
    };
    struct Case {
        const char* name;
        const char* fn;
        std::vector<uint32_t> args;   // a string argument is put in SDRAM
        std::vector<Rect> filled;     // pixels in the colour (args[3] for lines, boxes: their rings)
        std::string text;             // or the text drawn at args[0], args[1]
        unsigned scale = 1;
    };
    // The largest 16-bit coordinate. A loop counting up to it in 16 bits would wrap to 0 and not
    // end, and a sum passing it would come back at the left or top edge; the cases near it look
    // for both.
    const uint32_t kEnd = 0xffff;
    // The expected rectangles list only what remains visible. The box over the corner keeps its
    // top and left sides, since the other two fall outside. The box reaching 65535 is five rows
    // high, so its three rings, rows 0 to 2 and 2 to 4, meet and fill it.
    const Case cases[] = {
        {"pixel past the right edge", "lcd_putpixel", {320, 0, kBlack}, {}, ""},
        {"pixel below the bottom", "lcd_putpixel", {0, 240, kBlack}, {}, ""},
        {"pixel at 65535, 65535", "lcd_putpixel", {kEnd, kEnd, kBlack}, {}, ""},
        {"hline to 65535", "lcd_draw_hline", {300, kEnd, 10, kBlack, 2}, {{300, 319, 10, 11}}, ""},
        {"hline from 65535", "lcd_draw_hline", {kEnd, kEnd, 10, kBlack, 2}, {}, ""},
        {"hline rows past the bottom", "lcd_draw_hline", {0, 10, 238, kBlack, 5}, {{0, 10, 238, 239}}, ""},
        {"hline rows from 65535", "lcd_draw_hline", {0, 10, kEnd, kBlack, 300}, {}, ""},
        {"vline to 65535", "lcd_draw_vline", {230, kEnd, 5, kBlack, 1}, {{5, 5, 230, 239}}, ""},
        {"vline columns past the edge", "lcd_draw_vline", {0, 5, 318, kBlack, 4}, {{318, 319, 0, 5}}, ""},
        {"box over the corner", "lcd_draw_box", {310, 230, 330, 250, kBlack, 2},
         {{310, 319, 230, 231}, {310, 311, 230, 239}}, ""},
        {"box with more rings than room", "lcd_draw_box", {0, 0, 9, 9, kBlack, 20}, {{0, 9, 0, 9}}, ""},
        {"box reaching 65535", "lcd_draw_box", {315, 0, kEnd, 4, kBlack, 3}, {{315, 319, 0, 4}}, ""},
        {"text past the right edge", "lcd_puts", {300, 0, kBlack}, {}, "ABCDEFGH"},
        {"text past the bottom", "lcd_puts", {0, 230, kBlack}, {}, "AB"},
        {"text at 65520", "lcd_puts", {0xfff0, 0, kBlack}, {}, "ABCD"},
        {"doubled text past the corner", "lcd_puts_x2", {300, 220, kBlack}, {}, "Ag", 2},
        {"doubled text at 65520", "lcd_puts_x2", {0xfff0, 100, kBlack}, {}, "ABCD", 2},
        {"number past the edge", "lcd_putint", {312, 100, kBlack, uint32_t(-123)}, {}, "-123"},
    };
    // The range compared before and after: the program image with its globals, and 4 KB beyond the
    // `end` symbol, to catch writes that run past the last variable.
    uint32_t start = board.symbol("_image_start"), end = board.symbol("end") + 0x1000;
    uint32_t number = board.symbol("_ZZ10lcd_putintE3buf");   // the conversion buffer, which may change
    auto outside = [&](uint32_t a) { return (a < buffer || a >= buffer + 38400) && (a < number || a >= number + 12); };
    board.call("lcd_on");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(kLightGray);
        std::vector<uint32_t> args = c.args;
        if (!c.text.empty()) args.push_back(put_string(c.text));
        // Taken after the background and the string have been written, so that a difference later
        // can only come from the call under test.
        std::vector<uint8_t> around;
        for (uint32_t a = start; a < end; a++)
            if (outside(a)) around.push_back(board.peek8(a));
        // The short time limit turns a drawing loop that does not end into a failure of this case,
        // where the default limit would let it run for 120 simulated seconds.
        ASSERT_NO_THROW(call(c.fn, args, ms(500)));
        Screen want(kLightGray);
        // The colour is the fifth argument for boxes, after four coordinates, and the fourth for
        // lines. Overlapping rectangles do no harm, as they are painted in the same colour.
        for (const Rect& r : c.filled)
            for (uint32_t y = r.y0; y <= r.y1; y++)
                for (uint32_t x = r.x0; x <= r.x1; x++)
                    if (x < kW && y < kH) want.at(x, y) = uint8_t(args[c.fn == std::string("lcd_draw_box") ? 4 : 3]);
        if (!c.text.empty()) draw_expected(want, c.text, args[0], args[1], kBlack, c.scale);
        EXPECT_EQ(differences(shown(), want), "");
        std::vector<uint8_t> after;
        for (uint32_t a = start; a < end; a++)
            if (outside(a)) after.push_back(board.peek8(a));
        EXPECT_TRUE(after == around) << "memory outside the frame buffer changed";
    }
}

// States the expected pixels as plain numbers, without the font table or draw_expected, so an
// error shared by those two would show here. The rows of the tip, 6 and 7, are one glyph row
// doubled, and its single pixel at column 3 becomes columns 6 and 7.
TEST_F(LcdText, DoubledCapitalA)
{
    board.call("lcd_on");
    fill(kLightGray);
    board.call("lcd_putchar_x2", {0, 0, kBlack, 'A'});
    Screen s = shown();
    for (unsigned y = 0; y < 32; y++)
        for (unsigned x = 0; x < 16; x++) {
            if (y <= 5 || y >= 24) {
                EXPECT_EQ(s.at(x, y), kWhite) << x << "," << y;
            } else if (y == 6 || y == 7) {
                EXPECT_EQ(s.at(x, y), x == 6 || x == 7 ? kBlack : kWhite) << x << "," << y;
            }
        }
    // Column 16 and row 32 are the first outside the doubled cell, so they must keep the
    // background.
    EXPECT_EQ(s.at(16, 6), kLightGray) << "the cell is 16 pixels wide";
    EXPECT_EQ(s.at(0, 32), kLightGray) << "the cell is 32 pixels high";
}

TEST_F(LcdText, BothCodesOfNWithTildeDrawTheSameGlyph)
{
    // Written out here and not read from the font, so that a change to either glyph in the
    // firmware is noticed.
    const uint8_t kNTilde[16] = {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0};
    board.call("lcd_on");
    board.call("lcd_putchar", {0, 0, kBlack, 0xd1});
    board.call("lcd_putchar", {8, 0, kBlack, 0xf1});
    Screen s = shown();
    for (unsigned y = 0; y < 16; y++)
        for (unsigned x = 0; x < 8; x++) {
            uint8_t want = (kNTilde[y] & (0x80 >> x)) ? kBlack : kWhite;
            EXPECT_EQ(s.at(x, y), want) << "0xd1 at " << x << "," << y;
            EXPECT_EQ(s.at(8 + x, y), want) << "0xf1 at " << x << "," << y;
        }
}

TEST_F(LcdText, BlankCodesClearTheirCellAndEmptyStringsDrawNothing)
{
    board.call("lcd_on");
    // A newline is included because lcd_putchar has no control codes here: it must clear its cell
    // like a space.
    for (uint8_t code : {uint8_t(' '), uint8_t(0x80), uint8_t('\n'), uint8_t(0xff)}) {
        SCOPED_TRACE("code " + std::to_string(code));
        fill(kBlack);
        board.call("lcd_putchar", {64, 48, kBlack, code});
        Screen want(kBlack);
        for (unsigned y = 48; y < 64; y++)
            for (unsigned x = 64; x < 72; x++) want.at(x, y) = kWhite;
        EXPECT_EQ(differences(shown(), want), "");
    }
    for (const char* fn : {"lcd_puts", "lcd_puts_x2"}) {
        SCOPED_TRACE(fn);
        fill(kBlack);
        // The string is just its terminating zero, so not even one cell may be turned white.
        board.call(fn, {64, 48, kDarkGray, put_string("")});
        EXPECT_EQ(differences(shown(), Screen(kBlack)), "");
    }
}

// A picture as the loader would place it: `header` bytes, then 240 stored
// rows of 160 bytes, bottom row first.
class Picture {
public:
    // The header value also fills the pixel area until fill() or stored() replaces it.
    explicit Picture(unsigned header, uint8_t header_fill = 0x00) : bytes_(header + 38400, header_fill), header_(header) {}
    // Stored row 0 is the bottom row of the screen; each byte holds two pixels, the left one in
    // the high four bits.
    uint8_t& stored(unsigned row, unsigned byte) { return bytes_[header_ + row * 160 + byte]; }
    // Leaves the header bytes alone, so they can differ from the picture.
    void fill(uint8_t v) { std::fill(bytes_.begin() + header_, bytes_.end(), v); }
    void place(Board& b) const
    {
        for (size_t i = 0; i < bytes_.size(); i++) b.poke8(kPicture + uint32_t(i), bytes_[i]);
    }
    unsigned header() const { return header_; }

private:
    std::vector<uint8_t> bytes_;
    unsigned header_;
};

// The stored values are inverted on the way to the buffer: byte 0x77 must become 0x88, a word of
// 0x88888888 and level 8.
TEST_F(LcdWallpaper, UniformPicturesFillTheScreen)
{
    struct Case {
        uint8_t byte;
        uint32_t word;
        uint8_t level;
    } cases[] = {{0x00, 0xffffffff, kBlack}, {0xff, 0x00000000, kWhite}, {0x77, 0x88888888, 0x8}};
    board.call("lcd_on");
    for (const auto& c : cases) {
        SCOPED_TRACE("pixel bytes " + std::to_string(c.byte));
        call("lcd_draw_box", {0, 0, 319, 239, kDarkGray, 3});   // must not survive
        // A header of 0x5a would turn into 0xa5 in the buffer, unlike any of the expected words,
        // so header bytes mistaken for pixels show up.
        Picture p(118, 0x5a);
        p.fill(c.byte);
        p.place(board);
        board.call("lcd_putWallpaper", {kPicture, 118});
        for (unsigned i = 0; i < 9600; i++) ASSERT_EQ(word(i), c.word) << "word " << i;
        EXPECT_EQ(differences(shown(), Screen(c.level)), "");
    }
    EXPECT_EQ(board.call("lcd_status"), 1u);
}

TEST_F(LcdWallpaper, FirstPixelByteLandsAtTheBottomLeft)
{
    board.call("lcd_on");
    Picture p(118);
    p.fill(0xff);
    p.stored(0, 0) = 0x0f;
    p.place(board);
    board.call("lcd_putWallpaper", {kPicture, 118});
    // Word 9560 = 40 * 239 starts the bottom row. Its leftmost pixels are in the most significant
    // byte, which little-endian memory keeps at offset 3. The stored 0x0f is inverted to 0xf0: one
    // black pixel, then a white one.
    EXPECT_EQ(board.peek8(buffer + 4 * 9560 + 3), 0xf0);
    Screen want(kWhite);
    want.at(0, 239) = kBlack;
    EXPECT_EQ(differences(shown(), want), "");
}

TEST_F(LcdWallpaper, RowOrderAndWordValueForEveryHeaderSize)
{
    // Neighbouring bytes differ by 13, and no value repeats within the 160 bytes of a row, so
    // shifted or swapped bytes cannot match by chance.
    auto source = [](unsigned row, unsigned byte) { return uint8_t(row * 7 + byte * 13 + (row >> 3) + 0x21); };
    board.call("lcd_on");
    // The odd sizes 7 and 255 put the pixels at odd addresses, so the copy cannot rely on aligned
    // word loads from the picture.
    for (unsigned header : {118u, 0u, 7u, 255u}) {
        SCOPED_TRACE("header " + std::to_string(header));
        Picture p(header, 0x00);
        for (unsigned r = 0; r < 240; r++)
            for (unsigned j = 0; j < 160; j++) p.stored(r, j) = source(r, j);
        p.place(board);
        board.call("lcd_putWallpaper", {kPicture, header});
        // Bytes s0..s3 of stored row 239 - y give word (NOT s0, NOT s1, NOT s2, NOT s3), most significant first.
        for (unsigned y = 0; y < 240; y++)
            for (unsigned k = 0; k < 40; k++) {
                uint32_t want = 0;
                // For y = 239 and k = 0 the stored bytes are 0x21, 0x2e, 0x3b and 0x48; inverted
                // and joined in that order they make 0xded1c4b7.
                for (unsigned i = 0; i < 4; i++) want = want << 8 | uint8_t(~source(239 - y, 4 * k + i));
                ASSERT_EQ(word(40 * y + k), want) << "row " << y << " word " << k;
            }
        Screen s = shown();
        uint8_t top_left = source(239, 0);
        EXPECT_EQ(s.at(0, 0), 15 - (top_left >> 4));
        EXPECT_EQ(s.at(1, 0), 15 - (top_left & 0xf));
    }
}

TEST_F(LcdWallpaper, BmpWrittenByImageMagickShowsAsTheSamePicture)
{
    // A grey pattern in which every pixel differs from its neighbours and
    // the rows are not symmetric, so byte, nibble and row order all show.
    auto grey_index = [](unsigned x, unsigned y) { return unsigned((x + 3 * y + x / 16) % 16); };
    ScratchDir tmp("kavio-lcd");
    std::string pgm = (tmp / "pattern.pgm").string(), bmp = (tmp / "pattern.bmp").string();
    {
        // The inner block closes the file before the converter reads it; otherwise part of the
        // picture could still be waiting in the stream's buffer. Multiplying by 17 spreads 0 to 15
        // evenly over 0 to 255, so sixteen palette entries hold the greys exactly.
        std::ofstream f(pgm, std::ios::binary);
        f << "P5\n320 240\n255\n";
        for (unsigned y = 0; y < kH; y++)
            for (unsigned x = 0; x < kW; x++) f.put(char(grey_index(x, y) * 17));
    }
    // Needs ImageMagick's convert command on the machine running the tests. The BMP3: prefix
    // selects the format with the 40-byte information header checked below.
    std::string cmd = "convert " + pgm + " -type Palette -depth 4 -compress none BMP3:" + bmp;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(bmp, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // The file must be what the firmware expects: 320x240, 4 bits, bottom-up,
    // uncompressed, pixels right after 118 bytes, palette entry v grey 17 v.
    ASSERT_EQ(file.size(), 118u + 38400u);
    // Multi-byte BMP fields are little-endian and are put together byte by byte, so neither
    // alignment nor the byte order of the test machine matters.
    auto u32 = [&](size_t at) { return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24); };
    auto u16 = [&](size_t at) { return unsigned(file[at] | file[at + 1] << 8); };
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(u32(10), 118u) << "pixel data offset";
    EXPECT_EQ(u32(14), 40u) << "information header size";
    EXPECT_EQ(int32_t(u32(18)), 320);
    EXPECT_EQ(int32_t(u32(22)), 240) << "positive height: bottom-up";
    EXPECT_EQ(u16(28), 4u) << "bits per pixel";
    EXPECT_EQ(u32(30), 0u) << "compression";
    // The palette follows the 14-byte file header and the 40-byte information header, hence 54.
    // Sixteen entries of four bytes end at 118, where the pixels begin.
    for (unsigned v = 0; v < 16; v++)
        for (unsigned c = 0; c < 3; c++) ASSERT_EQ(file[54 + 4 * v + c], v * 17) << "palette entry " << v;

    // The complete file is placed, headers included, and the firmware is told to skip 118 bytes.
    for (size_t i = 0; i < file.size(); i++) board.poke8(kPicture + uint32_t(i), file[i]);
    board.call("lcd_on");
    board.call("lcd_putWallpaper", {kPicture, 118});
    Screen want;
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++) want.at(x, y) = uint8_t(15 - grey_index(x, y));
    EXPECT_EQ(differences(shown(), want), "");
}

}  // namespace
}  // namespace kavio::test
