// The kavio-media command: exit codes, messages, and that a failed pack
// leaves the existing set alone.

#include <algorithm>

#include "default_set.h"
#include "files.h"
#include "mediaset.h"
#include "picture.h"
#include "song.h"
#include "test_util.h"

namespace kavio::media {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

const std::string kTool = KAVIO_MEDIA_TOOL;

class ToolTest : public ::testing::Test {
protected:
    test::RunResult tool(const std::string& args) { return test::run(test::quote(kTool) + " " + args, dir.path()); }
    std::string at(const std::string& name) { return test::quote((dir / name).string()); }
    TempDir dir;
};

TEST_F(ToolTest, UsageErrorsExitWithTwoAndHelpWithZero)
{
    for (const char* args : {"", "picture", "picture a.png", "frobnicate x", "pack", "preview a b --scale 9"}) {
        const auto r = tool(args);
        EXPECT_EQ(r.status, 2) << "'" << args << "': " << r.err;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    const auto help = tool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"picture", "song", "pack", "default", "check", "Examples"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_EQ(tool("pack --help").status, 0);
}

TEST_F(ToolTest, BadInputExitsWithOneAndNamesTheFile)
{
    test::write_text(dir / "fake.png", "plain text\n");
    const struct {
        std::string args, words;
    } cases[] = {
        {"picture " + at("fake.png") + " " + at("out.bmp"), "fake.png: not a PNG or JPEG"},
        {"song " + at("fake.png") + " " + at("out.raw"), "fake.png: not a readable audio file"},
        {"check " + at("nowhere"), "nowhere: no such folder"},
        {"preview " + at("fake.png") + " " + at("p.png"), "fake.png"},
    };
    for (const auto& c : cases) {
        const auto r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

TEST_F(ToolTest, DefaultSetIsWrittenAndChecked)
{
    ASSERT_EQ(tool("default " + at("a")).status, 0);
    ASSERT_EQ(tool("default " + at("b")).status, 0);
    EXPECT_EQ(test::snapshot(dir / "a"), test::snapshot(dir / "b"));
    const auto r = tool("check " + at("a"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("SONG3   0x0c4c0000  352000  song3.raw"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("complete media set of 19 assets"), std::string::npos) << r.out;

    fs::resize_file(dir / "a" / "photo1.bmp", 100);
    const auto bad = tool("check " + at("a"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("photo1.bmp (PHOTO1): short"), std::string::npos) << bad.err;
}

class PackTest : public ToolTest {
protected:
    void SetUp() override
    {
        if (!test::have_tool("convert") || !test::have_tool("sox")) GTEST_SKIP() << "needs ImageMagick and sox";
        auto r = test::run("convert -size 400x300 gradient:white-black " + at("photo.png"), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        r = test::run("sox -n -r 44100 -c 1 " + at("tune.wav") + " synth 3 sine 660 vol 0.5", dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(PackTest, ReplacesChosenAssetsAndKeepsTheRest)
{
    const auto r = tool("pack --set PHOTO1=" + at("photo.png") + " --set song2=" + at("tune.wav") + " " + at("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converting " + (dir / "photo.png").string() + " -> PHOTO1 ... ok"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("converting " + (dir / "tune.wav").string() + " -> SONG2 ... ok"), std::string::npos) << r.out;

    const MediaSet out = load_media_set(dir / "out");
    const MediaSet base = default_media_set();
    EXPECT_EQ(out.find("PHOTO1")->bytes, encode_bmp(convert_picture(dir / "photo.png")));
    EXPECT_EQ(out.find("SONG2")->bytes, encode_song(convert_song(dir / "tune.wav")));
    for (const Asset& a : out.assets) {
        if (a.name != "PHOTO1" && a.name != "SONG2") {
            EXPECT_EQ(a.bytes, base.find(a.name)->bytes) << a.name;
        }
    }

    // Packing from that set keeps its replacements.
    ASSERT_EQ(tool("pack --from " + at("out") + " --set COVER3=" + at("photo.png") + " " + at("out2")).status, 0);
    const MediaSet out2 = load_media_set(dir / "out2");
    EXPECT_EQ(out2.find("SONG2")->bytes, out.find("SONG2")->bytes);
    EXPECT_EQ(out2.find("COVER3")->bytes, out.find("PHOTO1")->bytes);
}

TEST_F(PackTest, FailuresLeaveTheExistingSetUntouched)
{
    ASSERT_EQ(tool("default " + at("out")).status, 0);
    const auto before = test::snapshot(dir / "out");
    test::write_text(dir / "fake.png", "plain text\n");
    test::write_text(dir / "empty.wav", "");
    test::run("sox -n -r 44100 -c 1 -b 16 " + at("silent.wav") + " trim 0 0", dir.path());
    const struct {
        std::string sets, words;
    } cases[] = {
        {"--set PHOTO9=" + at("photo.png"), "unknown asset PHOTO9"},
        {"--set PHOTO1", "expected NAME=FILE"},
        {"--set PHOTO1=" + at("photo.png") + " --set photo1=" + at("photo.png"), "already set"},
        {"--set PHOTO1=" + at("fake.png"), "fake.png: not a PNG or JPEG"},
        {"--set SONG1=" + at("photo.png"), "photo.png: not a readable audio file"},
        {"--set SONG1=" + at("silent.wav"), "silent.wav: contains no audio"},
        {"--set PHOTO2=" + at("photo.png") + " --set SONG3=" + at("missing.flac"), "missing.flac: no such file"},
        {"--from " + at("nowhere") + " --set PHOTO1=" + at("photo.png"), "nowhere: no such folder"},
    };
    for (const auto& c : cases) {
        const auto r = tool("pack " + c.sets + " " + at("out"));
        EXPECT_EQ(r.status, 1) << c.sets;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << c.sets << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(test::snapshot(dir / "out"), before) << c.sets;
        EXPECT_TRUE(test::entries_except(dir.path(), {"out", "photo.png", "tune.wav", "fake.png", "empty.wav",
                                                      "silent.wav"})
                        .empty())
            << c.sets;
    }
}

}  // namespace
}  // namespace kavio::media
