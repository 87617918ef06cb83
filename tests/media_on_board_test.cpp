// The media tool's work on the board: a picture and a song made by
// independent tools, converted and packed into a set, show and play on the
// player exactly as converted.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <png.h>

#include "player_fixture.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

// The player with media of the test's own making.
class MediaOnBoard : public Player {
public:
    void SetUp() override {}
};

std::vector<uint8_t> read_grey_png(const std::string& path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) throw std::runtime_error(path + ": " + img.message);
    img.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) throw std::runtime_error(path + ": " + img.message);
    return px;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(MediaOnBoard, UserPictureAndSongShowAndPlay)
{
    if (!have("convert") || !have("sox")) GTEST_SKIP() << "ImageMagick or sox is missing";
    ScratchDir tmp("kavio-media");
    const fs::path& dir = tmp.path();
    std::string png = (dir / "beach.png").string(), wav = (dir / "tune.wav").string(), set = (dir / "set").string();
    ASSERT_EQ(std::system(("convert -size 400x300 gradient:white-black -rotate 90 " + png).c_str()), 0);
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 " + wav + " synth 3 sine 440 vol 0.5").c_str()), 0);
    std::string pack = std::string(KAVIO_BINARY_DIR) + "/media/kavio-media pack --set PHOTO1=" + png +
                       " --set SONG1=" + wav + " " + set + " >/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0);

    Player& p = *this;
    p.board.load(firmware_path("kavio.elf"));
    load_media(p.board, set);
    p.media = kavio::media::load_media_set(set);
    p.boot();
    p.key('2');
    p.key('2');
    EXPECT_EQ(p.board.panel().levels(), p.picture("PHOTO1")) << "the converted picture on the panel";
    // The media tool's preview and the simulator's screenshot show the
    // panel's light the same way.
    std::string preview = (dir / "preview.png").string(), shot = (dir / "shot.png").string();
    std::string show = std::string(KAVIO_BINARY_DIR) + "/media/kavio-media preview " + set + "/" +
                       p.media.find("PHOTO1")->file + " " + preview + " --scale 1 >/dev/null";
    ASSERT_EQ(std::system(show.c_str()), 0);
    p.board.screenshot(shot);
    EXPECT_EQ(read_grey_png(preview), read_grey_png(shot));
    // A gradient from white at the top to black at the bottom, after the
    // quarter turn: dark on one side, light on the other.
    EXPECT_NE(p.px(5, 120), p.px(314, 120));
    p.key('0');
    p.key('0');
    p.key('1');
    p.key('2');
    p.key('0');
    p.board.run_for(seconds(6));
    const auto& song = p.media.find("SONG1")->bytes;
    std::vector<int16_t> left = p.board.audio_out().raw(0);
    size_t first = 0;
    while (first < left.size() && left[first] == 0) first++;
    int16_t s0 = 0;
    size_t lead = 0;   // the converted song's own leading silence
    while (lead * 4 + 1 < song.size() && (s0 = int16_t(song[lead * 4] | (song[lead * 4 + 1] << 8))) == 0) lead++;
    ASSERT_GE(first, lead);
    size_t start = first - lead;
    ASSERT_LE(start + song.size() / 4, left.size());
    for (size_t k = 0; k < song.size() / 4; k++)
        ASSERT_EQ(left[start + k], int16_t(song[4 * k] | (song[4 * k + 1] << 8))) << "frame " << k;
}

TEST(MediaTool, MalformedUserFilesAreRefused)
{
    ScratchDir tmp("kavio-badmedia");
    const fs::path& dir = tmp.path();
    std::ofstream(dir / "notes.png") << "not a picture";
    std::string cmd = std::string(KAVIO_BINARY_DIR) + "/media/kavio-media pack --set PHOTO1=" + (dir / "notes.png").string() +
                      " " + (dir / "set").string() + " 2>" + (dir / "err").string();
    EXPECT_NE(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("notes.png"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "set")) << "nothing is left half-written";
}

}  // namespace
}  // namespace kavio::test
