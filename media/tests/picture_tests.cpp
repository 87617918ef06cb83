// Board images: panel levels, dithering, the BMP layout, scaling, and the
// conversion of PNG and JPEG files written by ImageMagick.

#include <algorithm>
#include <cmath>
#include <functional>

#include "files.h"
#include "picture.h"
#include "test_util.h"

namespace kavio::media {
namespace {

using test::TempDir;

double mean_luminance(const Picture& p, int x0 = 0, int y0 = 0, int x1 = kScreenWidth, int y1 = kScreenHeight)
{
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += panel_luminance(p.at(x, y));
    return sum / ((x1 - x0) * (y1 - y0));
}

TEST(PanelLevels, QuantiserMapsEachLevelToItselfAndTheExtremesToBlackAndWhite)
{
    EXPECT_EQ(nearest_level(0.0), 0);
    EXPECT_EQ(nearest_level(1.0), 15);
    EXPECT_EQ(nearest_level(-0.3), 0);
    EXPECT_EQ(nearest_level(1.4), 15);
    for (int v = 0; v < 16; ++v) EXPECT_EQ(nearest_level(panel_luminance(v)), v) << "value " << v;
    for (int v = 1; v < 16; ++v) EXPECT_GT(panel_luminance(v), panel_luminance(v - 1)) << "value " << v;
    // Between two levels the nearer one wins.
    const double a = panel_luminance(7), b = panel_luminance(8);
    EXPECT_EQ(nearest_level(a + 0.4 * (b - a)), 7);
    EXPECT_EQ(nearest_level(a + 0.6 * (b - a)), 8);
}

TEST(Dither, FlatLevelStaysCleanAndInBetweenGreyKeepsItsLight)
{
    for (int v : {0, 5, 15}) {
        const Picture p = dither(GreyImage(kScreenWidth, kScreenHeight, float(panel_luminance(v))));
        for (uint8_t px : p.v) ASSERT_EQ(px, v);
    }
    // Two thirds of the way from level 3 to level 4: only those two levels
    // appear, in a mix that keeps the average light.
    const double want = panel_luminance(3) + (panel_luminance(4) - panel_luminance(3)) * 2 / 3;
    const Picture p = dither(GreyImage(kScreenWidth, kScreenHeight, float(want)));
    for (uint8_t px : p.v) ASSERT_TRUE(px == 3 || px == 4);
    EXPECT_NEAR(mean_luminance(p), want, 1e-3);
    // Away from the edges every small block is already right on average.
    EXPECT_NEAR(mean_luminance(p, 100, 100, 124, 124), want, 0.01);
}

TEST(Dither, GradientIsReproducedColumnByColumn)
{
    GreyImage ramp(kScreenWidth, kScreenHeight);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) ramp.at(x, y) = float(x / 319.0);
    const Picture p = dither(ramp);
    for (int x0 = 0; x0 < kScreenWidth; x0 += 40)
        EXPECT_NEAR(mean_luminance(p, x0, 0, x0 + 40, kScreenHeight), (x0 + 19.5) / 319.0, 0.01) << "columns " << x0;
}

TEST(Bmp, HeaderFieldsAndPixelLayout)
{
    Picture p;
    p.at(0, 0) = 0xA;     // top left: last stored row, high nibble
    p.at(1, 0) = 0x5;
    p.at(0, 239) = 0x3;   // bottom left: first stored row
    p.at(319, 239) = 0xC; // bottom right: low nibble of byte 159
    const std::vector<uint8_t> f = encode_bmp(p);
    ASSERT_EQ(f.size(), 38518u);
    auto le32 = [&](size_t o) { return f[o] | f[o + 1] << 8 | f[o + 2] << 16 | uint32_t(f[o + 3]) << 24; };
    auto le16 = [&](size_t o) { return f[o] | f[o + 1] << 8; };
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(le32(2), 38518u);
    EXPECT_EQ(le32(10), 118u);
    EXPECT_EQ(le32(14), 40u);
    EXPECT_EQ(le32(18), 320u);
    EXPECT_EQ(le32(22), 240u);
    EXPECT_EQ(le16(26), 1);
    EXPECT_EQ(le16(28), 4);
    EXPECT_EQ(le32(30), 0u);
    EXPECT_EQ(le32(34), 38400u);
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(f[54 + 4 * v], v * 17);
        EXPECT_EQ(f[55 + 4 * v], v * 17);
        EXPECT_EQ(f[56 + 4 * v], v * 17);
        EXPECT_EQ(f[57 + 4 * v], 0);
    }
    EXPECT_EQ(f[118], 0x30);
    EXPECT_EQ(f[118 + 159], 0x0C);
    EXPECT_EQ(f[118 + 239 * 160], 0xA5);
    EXPECT_EQ(decode_bmp(f, "t"), p);
}

TEST(Bmp, ReaderRefusesFilesTheBoardWouldShowWrongly)
{
    const std::vector<uint8_t> good = encode_bmp(Picture{});
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"short", [](auto& f) { f.resize(1000); }, "1000 bytes"},
        {"long", [](auto& f) { f.push_back(0); }, "38519 bytes"},
        {"signature", [](auto& f) { f[0] = 'X'; }, "not a BMP"},
        {"offset", [](auto& f) { f[10] = 122; }, "byte 118"},
        {"width", [](auto& f) { f[18] = 0x41; }, "321x240"},
        {"top-down", [](auto& f) { f[22] = 0x10; f[23] = 0xFF; f[24] = 0xFF; f[25] = 0xFF; }, "top-down"},
        {"depth", [](auto& f) { f[28] = 8; }, "4 bits"},
        {"compressed", [](auto& f) { f[30] = 2; }, "compressed"},
        {"palette", [](auto& f) { f[54 + 4 * 3] = 0; }, "palette entry 3"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        c.spoil(f);
        try {
            decode_bmp(f, "pic.bmp");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("pic.bmp"), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << c.what << ": " << msg;
        }
    }
}

TEST(CoverCrop, KeepsAspectCropsTheMiddleAndAveragesWhenShrinking)
{
    // 640x240 needs no scaling; of its black left quarter, white rest only
    // the middle columns 160..479 may show, all white.
    GreyImage wide(640, 240, 1.0f);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 160; ++x) wide.at(x, y) = 0.0f;
    const GreyImage a = cover_crop(wide, 320, 240);
    ASSERT_EQ(a.width, 320);
    ASSERT_EQ(a.height, 240);
    EXPECT_FLOAT_EQ(*std::min_element(a.y.begin(), a.y.end()), 1.0f);

    // Tall 100x400 with a vertical ramp: scaled to 320 wide (x3.2), so only
    // the middle 75 source rows show; the centre keeps the middle value.
    GreyImage tall(100, 400);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 100; ++x) tall.at(x, y) = float(y / 399.0);
    const GreyImage b = cover_crop(tall, 320, 240);
    EXPECT_NEAR(b.at(160, 120), 0.5, 0.01);
    EXPECT_NEAR(b.at(10, 0), (200 - 37.5) / 399.0, 0.01);
    EXPECT_NEAR(b.at(10, 239), (200 + 37.5) / 399.0, 0.01);

    // A one-pixel checkerboard shrunk four times comes out as even grey,
    // which only an averaging filter gives.
    GreyImage check(1280, 960);
    for (int y = 0; y < 960; ++y)
        for (int x = 0; x < 1280; ++x) check.at(x, y) = float((x + y) % 2);
    const GreyImage c = cover_crop(check, 320, 240);
    for (float v : c.y) ASSERT_NEAR(v, 0.5f, 1e-4f);
}

TEST(FitLetterbox, ShowsAllOfThePictureOnBlackBars)
{
    const struct {
        int w, h;
        int bar_x, bar_y;   // black bar widths at the sides and at top and bottom
    } cases[] = {
        {640, 200, 0, 20},    // wide: 320x100 in the middle, bars above and below
        {200, 300, 80, 0},    // tall: 160x240, bars left and right
        {160, 120, 0, 0},     // the screen's own shape fills it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        GreyImage src(c.w, c.h, 1.0f);
        for (int y = 0; y < c.h; ++y) src.at(0, y) = 0.5f;   // its left column is grey
        const GreyImage out = fit_letterbox(src, 320, 240);
        ASSERT_EQ(out.width, 320);
        ASSERT_EQ(out.height, 240);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                bool bar = x < c.bar_x || x >= 320 - c.bar_x || y < c.bar_y || y >= 240 - c.bar_y;
                if (bar) {
                    ASSERT_EQ(out.at(x, y), 0.0f) << x << "," << y;
                }
            }
        EXPECT_FLOAT_EQ(out.at(160, 120), 1.0f);
        EXPECT_LT(out.at(c.bar_x, 120), 0.9f) << "the picture's left column is not cropped away";
    }
}

TEST(CoverCrop, AThinPictureOfAMillionRowsShowsItsMiddleRows)
{
    // 1x1000000 with a vertical ramp: enlarged 320 times, so the screen
    // shows 0.75 of a source row around the middle, in every column.
    GreyImage thin(1, 1'000'000);
    for (int y = 0; y < thin.height; ++y) thin.at(0, y) = float(y / 999'999.0);
    const GreyImage c = cover_crop(thin, 320, 240);
    ASSERT_EQ(c.width, 320);
    ASSERT_EQ(c.height, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) ASSERT_NEAR(c.at(x, y), 0.5, 2e-6) << x << "," << y;
    EXPECT_LT(c.at(0, 0), c.at(0, 239));
}

class ImageMagickTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    }
    // Writes a picture with ImageMagick from `args` into dir/name; a name
    // may start with an output format such as "PNG8:".
    std::filesystem::path make(const std::string& args, const std::string& name)
    {
        const size_t colon = name.find(':');
        const std::string format = colon == std::string::npos ? "" : name.substr(0, colon + 1);
        const auto file = dir / name.substr(format.size());
        const auto r = test::run("convert " + args + " " + format + test::quote(file.string()), dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return file;
    }
    TempDir dir;
};

TEST_F(ImageMagickTest, ConvertsPngAndJpegToTheBoardImage)
{
    // Left half black, right half white, 640x480: scaled by one half.
    const std::string halves = "-size 640x480 xc:white -fill black -draw 'rectangle 0,0 319,479'";
    struct Case {
        std::string args, name;
    };
    const Case cases[] = {
        {halves, "halves.png"},
        {halves + " -depth 16", "halves16.png"},
        {halves + " -type Palette", "PNG8:halves-palette.png"},
        {halves + " -quality 95", "halves.jpg"},
        {halves + " -colorspace Gray -quality 95", "halves-grey.jpg"},
        // content decides, not the name
        {halves + " -quality 95", "JPEG:jpeg-named.png"},
    };
    for (const Case& c : cases) {
        const Picture p = convert_picture(make(c.args, c.name));
        const auto bmp = encode_bmp(p);
        EXPECT_EQ(bmp.size(), 38518u) << c.name;
        for (int y : {0, 120, 239}) {
            EXPECT_EQ(p.at(20, y), 0) << c.name << " row " << y;
            EXPECT_EQ(p.at(150, y), 0) << c.name << " row " << y;
            EXPECT_EQ(p.at(170, y), 15) << c.name << " row " << y;
            EXPECT_EQ(p.at(300, y), 15) << c.name << " row " << y;
        }
    }
}

TEST_F(ImageMagickTest, GreysColoursAndTransparencyComeOutAtTheirLuminance)
{
    struct Case {
        std::string args, name;
        double luminance;  // linear light expected on average
    };
    const Case cases[] = {
        // sRGB 50% grey is 21.4% of white's light
        {"-size 64x48 xc:'gray(50%)'", "grey.png", 0.2140},
        {"-size 64x48 xc:'gray(50%)' -depth 16", "grey16.png", 0.2140},
        // pure red carries the red share of luminance
        {"-size 64x48 xc:red", "red.png", 0.2126},
        {"-size 64x48 xc:'rgb(0,0,255)' -quality 100", "blue.jpg", 0.0722},
        // transparent pixels are laid on white
        {"-size 64x48 xc:none", "PNG32:clear.png", 1.0},
        {"-size 64x48 xc:'rgba(0,0,0,0.5)'", "PNG32:halfblack.png", 0.5},
        {"-size 64x48 xc:white -colorspace CMYK -quality 95", "cmyk.jpg", 1.0},
    };
    for (const Case& c : cases) {
        const Picture p = convert_picture(make(c.args, c.name));
        EXPECT_NEAR(mean_luminance(p), c.luminance, 0.01) << c.name;
    }
}

TEST_F(ImageMagickTest, DamagedOrForeignFilesAreRefusedByName)
{
    const auto png = make("-size 200x200 plasma:fractal -seed 1", "whole.png");
    const auto jpg = make("-size 200x200 plasma:fractal -seed 1 -quality 90", "whole.jpg");
    std::vector<uint8_t> png_bytes = read_input_file(png, 1 << 30, "a picture"), jpg_bytes = read_input_file(jpg, 1 << 30, "a picture");
    png_bytes.resize(png_bytes.size() / 2);
    jpg_bytes.resize(jpg_bytes.size() / 2);
    test::write_bytes(dir / "cut.png", png_bytes);
    test::write_bytes(dir / "cut.jpg", jpg_bytes);
    test::write_text(dir / "notes.png", "these are not pixels\n");
    test::write_text(dir / "empty.jpg", "");
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"cut.png", "damaged PNG"},
        {"cut.jpg", "damaged JPEG"},
        {"notes.png", "not a PNG or JPEG"},
        {"empty.jpg", "empty file"},
        {"absent.png", "no such file"},
    };
    for (const Case& c : cases) {
        try {
            convert_picture(dir / c.name);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        }
    }
}

}  // namespace
}  // namespace kavio::media
