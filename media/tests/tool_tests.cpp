// The kavio-media command: exit codes, messages, and that a failed pack
// leaves the existing set alone.

#include <algorithm>
#include <functional>
#include <sstream>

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

// The path comes from the build as a macro. It is quoted at each use because the commands are
// shell text: some tests put a variable, sh or timeout in front of it.
const std::string kTool = KAVIO_MEDIA_TOOL;

// gtest makes a new fixture object for each test, so each one starts with a TempDir of its own.
// That is what lets tests reuse names such as "out" and "set", and lets them treat an unexpected
// entry in the folder as something the tool left there.
class ToolTest : public ::testing::Test {
protected:
    // The arguments are pasted in as they stand, so several options can go in one string; a path
    // among them must have gone through at() first.
    test::RunResult tool(const std::string& args) { return test::run(test::quote(kTool) + " " + args, dir.path()); }
    // Gives the name as a quoted path under dir, ready for a command line. For file system calls
    // the tests use dir / name instead, since the quotes would become part of the name.
    std::string at(const std::string& name) { return test::quote((dir / name).string()); }
    TempDir dir;
};

TEST_F(ToolTest, UsageErrorsExitWithTwoAndHelpWithZero)
{
    // The cases are no command, too few arguments (none or one of two), an unknown command, a pack
    // without a target and an option value out of range. A scale of 9 is refused, while
    // FailedWritesExitWithFourAndLeaveNothing relies on 8 being accepted.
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
    // The usage line first, the exit statuses last, every line within the terminal's width.
    const auto wrapped = test::run("COLUMNS=64 " + test::quote(kTool) + " pack --help", dir.path());
    // rfind with position 0 can match at index 0 alone, so this is a test for a prefix that does
    // not search the rest of the text.
    EXPECT_EQ(wrapped.out.rfind("Usage: kavio-media pack", 0), 0u) << wrapped.out.substr(0, 100);
    EXPECT_NE(wrapped.out.find("Exit status:"), std::string::npos);
    std::istringstream lines(wrapped.out);
    std::string previous;
    // The step expression stores the line just handled, so the body sees neighbours as a pair. On
    // the first round previous is empty and the paragraph check is passed over.
    for (std::string l; std::getline(lines, l); previous = l) {
        EXPECT_LE(l.size(), 64u) << l;
        // A paragraph is filled to the width, not broken where a wider text had its line ends.
        if (!l.empty() && l[0] != ' ' && !previous.empty() && previous[0] != ' ' && previous.back() != ':') {
            // Two neighbouring unindented lines belong to one paragraph. With 64 columns, 48
            // leaves 16 for the break, enough for a space and a word of 15 characters that did not
            // fit. Indented lines, and lines after one ending in a colon, are exempt because they
            // are lists or headings.
            EXPECT_GE(previous.size(), 48u) << previous << "\n" << l;
        }
    }
    const auto version = tool("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("kavio-media ", 0), 0u) << version.out;
    const auto bad = tool("preview a b --scale 9");
    EXPECT_EQ(bad.err.rfind("kavio-media: ", 0), 0u) << bad.err;
}

// A failed conversion exits with 1, an input that cannot be used at all with
// 2; either names the file in one line.
TEST_F(ToolTest, BadInputExitsWithItsStatusAndNamesTheFile)
{
    test::write_text(dir / "fake.png", "plain text\n");
    fs::create_directory(dir / "folder.png");
    // Each row holds the arguments, a part of the expected message and the exit status. The same
    // fake.png gives 1 where its content fails to convert, but 2 where the command line is already
    // wrong, as with "--start soon" or a start time for a picture.
    const struct {
        std::string args, words;
        int status;
    } cases[] = {
        {"picture " + at("fake.png") + " " + at("out.bmp"), "fake.png: not a PNG or JPEG", 1},
        {"song " + at("fake.png") + " " + at("out.raw"), "fake.png: not a readable audio file", 1},
        {"check " + at("nowhere"), "nowhere: no such folder", 2},
        {"preview " + at("fake.png") + " " + at("p.png"), "fake.png", 1},
        {"picture /dev/zero " + at("out.bmp"), "/dev/zero: not a regular file", 2},
        {"song /dev/zero " + at("out.raw"), "/dev/zero: not a regular file", 2},
        {"preview /dev/zero " + at("p.png"), "/dev/zero: not a regular file", 2},
        {"picture " + at("folder.png") + " " + at("out.bmp"), "folder.png: is a folder", 2},
        {"picture " + at("absent.png") + " " + at("out.bmp"), "absent.png: no such file", 2},
        {"song --start soon " + at("fake.png") + " " + at("out.raw"), "--start: expected a number of seconds", 2},
        {"pack --set PHOTO1=" + at("fake.png") + " --start PHOTO1=3 " + at("set"), "PHOTO1 is not a song given with --set", 2},
    };
    for (const auto& c : cases) {
        const auto r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // Exactly one newline means one complete line: a second message, or a usage text after the
        // first, would fail here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The picture cases share out.bmp and the song cases share out.raw, so one look after the loop
    // covers them all: a single case that wrote output would leave its file here.
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

TEST_F(ToolTest, DefaultSetIsWrittenAndChecked)
{
    ASSERT_EQ(tool("default " + at("a")).status, 0);
    ASSERT_EQ(tool("default " + at("b")).status, 0);
    // Two separate runs must give the same snapshot, so nothing that varies between runs, such as
    // a time or the target's name, may get into the files.
    EXPECT_EQ(test::snapshot(dir / "a"), test::snapshot(dir / "b"));
    const auto r = tool("check " + at("a"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The spacing is part of the expected text: name, SDRAM address, size in bytes and file are
    // printed in aligned columns, so a change to the table's layout fails here too.
    EXPECT_NE(r.out.find("SONG3   0x0c4c0000  352000  song3.raw"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("complete media set of 19 assets"), std::string::npos) << r.out;

    // Cuts the picture to 100 bytes and leaves the manifest as it was, so the check has to notice
    // that the file no longer agrees with what the set should hold.
    fs::resize_file(dir / "a" / "photo1.bmp", 100);
    const auto bad = tool("check " + at("a"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("photo1.bmp (PHOTO1): short"), std::string::npos) << bad.err;
}

class PackTest : public ToolTest {
protected:
    // Makes the two inputs with outside programs: a 400x300 gradient and three seconds of a 660 Hz
    // tone, mono at 44100 Hz. The length matters, as the expected messages below quote it. A skip
    // or a failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        if (!test::have_tool("convert") || !test::have_tool("sox")) GTEST_SKIP() << "needs ImageMagick and sox";
        auto r = test::run("convert -size 400x300 gradient:white-black " + at("photo.png"), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        r = test::run("sox -n -r 44100 -c 1 " + at("tune.wav") + " synth 3 sine 660 vol 0.5", dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(PackTest, StartAndFitReachTheConversion)
{
    // The start time names the asset in lower case while --set has it in upper case, so the two
    // must be matched without regard to case. Starting 1.5 s into a 3 s tune leaves 1.5 s to 3 s
    // to play.
    const auto r = tool("pack --fit --set PHOTO1=" + at("photo.png") + " --set SONG2=" + at("tune.wav") +
                        " --start song2=1.5 " + at("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PHOTO1 ... ok: fitted inside the screen"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SONG2 ... ok: 3.000 s long; the board plays 1.500 s to 3.000 s"), std::string::npos) << r.out;
    const MediaSet out = load_media_set(dir / "out");
    // The expected bytes come from calling the conversion library directly with the same options.
    // The test thus shows that --fit and --start get through the command, not that the conversion
    // itself is right.
    EXPECT_EQ(out.find("PHOTO1")->bytes, encode_bmp(convert_picture(dir / "photo.png", Framing::Fit)));
    EXPECT_EQ(out.find("SONG2")->bytes, encode_song(convert_song(dir / "tune.wav", SongOptions{1.5})));
}

TEST_F(PackTest, ReplacesChosenAssetsAndKeepsTheRest)
{
    const auto r = tool("pack --set PHOTO1=" + at("photo.png") + " --set song2=" + at("tune.wav") + " " + at("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("converting " + (dir / "photo.png").string() + " -> PHOTO1 ... ok"), std::string::npos)
        << r.out;
    // The tune is shorter than the asset's room: 3.000 s of sound and 2.632 s of silence fill
    // 5.632 s.
    EXPECT_NE(r.out.find("converting " + (dir / "tune.wav").string() +
                         " -> SONG2 ... ok: 3.000 s long; the board plays 0.000 s to 3.000 s, then 2.632 s of silence"),
              std::string::npos)
        << r.out;

    const MediaSet out = load_media_set(dir / "out");
    const MediaSet base = default_media_set();
    EXPECT_EQ(out.find("PHOTO1")->bytes, encode_bmp(convert_picture(dir / "photo.png")));
    EXPECT_EQ(out.find("SONG2")->bytes, encode_song(convert_song(dir / "tune.wav")));
    // Goes through the packed set rather than the default one, so every asset that was not
    // replaced is compared with its default bytes.
    for (const Asset& a : out.assets) {
        if (a.name != "PHOTO1" && a.name != "SONG2") {
            EXPECT_EQ(a.bytes, base.find(a.name)->bytes) << a.name;
        }
    }

    // Packing from that set keeps its replacements.
    ASSERT_EQ(tool("pack --from " + at("out") + " --set COVER3=" + at("photo.png") + " " + at("out2")).status, 0);
    // The first set carried a replaced SONG2, which must come through unchanged. COVER3 was made
    // from the same photo as PHOTO1 in the first set, so those two must agree byte for byte.
    const MediaSet out2 = load_media_set(dir / "out2");
    EXPECT_EQ(out2.find("SONG2")->bytes, out.find("SONG2")->bytes);
    EXPECT_EQ(out2.find("COVER3")->bytes, out.find("PHOTO1")->bytes);
}

TEST_F(PackTest, FailuresLeaveTheExistingSetUntouched)
{
    ASSERT_EQ(tool("default " + at("out")).status, 0);
    // Taken once, before the loop. All cases aim at this same folder, so damage done by one case
    // would also show in those after it.
    const auto before = test::snapshot(dir / "out");
    test::write_text(dir / "fake.png", "plain text\n");
    test::write_text(dir / "empty.wav", "");
    // Trimming to zero length gives a WAV file with a valid header and no samples. It can be
    // opened as audio, so it reaches the "contains no audio" message and not the one for
    // unreadable files.
    test::run("sox -n -r 44100 -c 1 -b 16 " + at("silent.wav") + " trim 0 0", dir.path());
    // Wrong arguments and missing files give 2, files whose content does not convert give 1.
    // PHOTO1 and photo1 count as the same asset given twice. The case with PHOTO2 and a missing
    // SONG3 shows that one good replacement is not written when another fails.
    const struct {
        std::string sets, words;
        int status;
    } cases[] = {
        {"--set PHOTO9=" + at("photo.png"), "unknown asset PHOTO9", 2},
        {"--set PHOTO1", "expected NAME=FILE", 2},
        {"--set PHOTO1=" + at("photo.png") + " --set photo1=" + at("photo.png"), "already set", 2},
        {"--set PHOTO1=" + at("fake.png"), "fake.png: not a PNG or JPEG", 1},
        {"--set SONG1=" + at("photo.png"), "photo.png: not a readable audio file", 1},
        {"--set SONG1=" + at("silent.wav"), "silent.wav: contains no audio", 1},
        {"--set PHOTO2=" + at("photo.png") + " --set SONG3=" + at("missing.flac"), "missing.flac: no such file", 2},
        {"--from " + at("nowhere") + " --set PHOTO1=" + at("photo.png"), "nowhere: no such folder", 2},
    };
    for (const auto& c : cases) {
        const auto r = tool("pack " + c.sets + " " + at("out"));
        EXPECT_EQ(r.status, c.status) << c.sets;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << c.sets << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(test::snapshot(dir / "out"), before) << c.sets;
        // The list names what the test itself put there. Anything else, such as a half-built set
        // beside the target, makes the result non-empty and fails the case.
        EXPECT_TRUE(test::entries_except(dir.path(), {"out", "photo.png", "tune.wav", "fake.png", "empty.wav",
                                                      "silent.wav"})
                        .empty())
            << c.sets;
    }
}

}  // namespace
}  // namespace kavio::media

namespace kavio::media {
namespace {

// A folder is replaced only when it holds nothing but a set this tool wrote;
// otherwise the command is refused, names the foreign files and changes
// nothing.
TEST_F(ToolTest, ReplacesOnlyFoldersThatHoldItsOwnSet)
{
    ASSERT_EQ(tool("default " + at("own")).status, 0);
    // A valid board image kept outside the case folders. One case copies it in as a foreign file,
    // another links to it; the limit of 1 << 20 bytes is 1 MiB.
    test::write_bytes(dir / "picture.bmp", read_input_file(dir / "own" / "photo2.bmp", 1 << 20, "a board image"));
    const struct {
        const char* name;
        // A std::function, because some of the lambdas capture the fixture to reach dir and others
        // capture nothing; the rows need one type for both.
        std::function<void(const fs::path&)> fill;
        const char* command;   // %s: the folder
        int status;
        const char* words;
    } cases[] = {
        {"work folder with a manifest",
         [](const fs::path& d) {
             test::write_text(d / "thesis.tex", "\\documentclass{article}\n");
             fs::create_directory(d / "src");
             test::write_text(d / "src" / "main.c", "int main(void) { return 0; }\n");
             test::write_text(d / "manifest.txt", "my own list\n");
         },
         "default %s", 2, "files kavio-media did not write: src/, thesis.tex"},
        {"set with its own source picture and notes",
         [&](const fs::path& d) {
             fs::copy(dir / "own", d);
             fs::copy_file(dir / "picture.bmp", d / "beach.bmp");
             test::write_text(d / "NOTES.txt", "where the pictures came from\n");
         },
         "pack --from %s --set PHOTO1=%s/beach.bmp %s", 2, "did not write: NOTES.txt, beach.bmp"},
        {"only somebody's manifest.txt",
         [](const fs::path& d) { test::write_text(d / "manifest.txt", "groceries\n"); },
         "default %s", 2, "its manifest.txt is not one this tool wrote"},
        {"a link under an asset's name",
         [&](const fs::path& d) {
             fs::copy(dir / "own", d);
             fs::remove(d / "photo1.bmp");
             // The link has an asset's name and leads to a valid image, so neither name nor
             // content gives it away. It must still count as foreign, because the tool writes
             // plain files.
             fs::create_symlink(dir / "picture.bmp", d / "photo1.bmp");
         },
         "default %s", 2, "did not write: photo1.bmp"},
        {"its own set", [&](const fs::path& d) { fs::copy(dir / "own", d); },
         "pack --from %s --set PHOTO1=%s/photo2.bmp %s", 0, ""},
        {"an empty folder", [](const fs::path&) {}, "default %s", 0, ""},
    };
    // Numbers the folders case0 to case5, the names listed in the check for leftovers below. A new
    // row in the table needs its folder added there.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path d = dir / ("case" + std::to_string(n++));
        fs::create_directory(d);
        c.fill(d);
        const auto before = test::snapshot(d);
        std::string cmd = c.command;
        // Replaces one %s at a time until none is left, since a pack command names the folder up
        // to three times. In "%s/beach.bmp" the quotes end before the slash, and the shell joins
        // the two parts into one path.
        for (size_t at_ = cmd.find("%s"); at_ != std::string::npos; at_ = cmd.find("%s"))
            cmd.replace(at_, 2, test::quote(d.string()));
        const auto r = tool(cmd);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.words), std::string::npos) << c.name << ": " << r.err;
            // A refusal has to come before any change: foreign files, the manifest and the assets
            // must all be as they were. The successful cases are judged by loading the result
            // instead.
            EXPECT_EQ(test::snapshot(d), before) << c.name;
        } else {
            EXPECT_NO_THROW(load_media_set(d)) << c.name;
        }
        EXPECT_TRUE(test::entries_except(dir.path(), {"own", "picture.bmp", "case0", "case1", "case2", "case3", "case4",
                                                      "case5"})
                        .empty())
            << c.name << ": a temporary was left behind";
    }
    // The link in one case leads here, so this shows that handling that folder did not remove the
    // link's target.
    EXPECT_TRUE(fs::exists(dir / "picture.bmp"));
}

// A write that fails (a full disk, a path that cannot be a file) is an I/O
// error, exit 4, naming the file; nothing half-written is left.
TEST_F(ToolTest, FailedWritesExitWithFourAndLeaveNothing)
{
    // A plain file used as a parent folder. Creating "plain/set" below it fails for root as well,
    // which a folder without write permission would not.
    test::write_text(dir / "plain", "a file, not a folder\n");
    // With XFSZ ignored, a write past the size limit returns an error instead of killing the
    // process, and exec hands both the limit and the ignored signal on to the tool. The words of
    // each row show which write failed.
    const struct {
        std::string command, words;
    } cases[] = {
        // The file size limit stands in for a full disk (root ignores permissions).
        {"sh -c \"trap '' XFSZ; ulimit -f 64; exec " + test::quote(kTool) + " default " + at("set") + "\"",
         "write error: File too large"},
        {test::quote(kTool) + " default " + at("plain/set"), "plain: cannot create"},
        {"sh -c \"trap '' XFSZ; ulimit -f 8; exec " + test::quote(kTool) + " preview " +
             at("set-ok/photo1.bmp") + " " + at("big.png") + " --scale 8\"",
         "big.png: write error"},
    };
    // Must come before the loop, because the preview case reads its picture from this set. It runs
    // without a size limit, so the set is complete.
    ASSERT_EQ(tool("default " + at("set-ok")).status, 0);
    for (const auto& c : cases) {
        const auto r = test::run(c.command, dir.path());
        EXPECT_EQ(r.status, 4) << c.command << ": " << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_TRUE(test::entries_except(dir.path(), {"plain", "set-ok"}).empty()) << c.command;
    }
}

// Ctrl-C or SIGTERM while a set is written leaves no temporary behind and
// exits with 128 + the signal.
TEST_F(ToolTest, InterruptedWritesLeaveNothingBehind)
{
    // SIGINT is 2 and SIGTERM 15, hence 128 + 2 = 130 and 128 + 15 = 143. Without
    // --preserve-status, timeout would return its own 124 and hide the tool's status.
    for (auto [sig, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
        const auto r = test::run("timeout --preserve-status -s " + std::string(sig) + " 0.2 " + test::quote(kTool) + " default " +
                                     at(std::string("set-") + sig),
                                 dir.path());
        // Whether 0.2 s is enough to finish depends on the machine, so both outcomes are accepted:
        // either a set that loads or a clean stop with the signal's status.
        if (r.status == 0) {   // done before the signal came: a complete set
            EXPECT_NO_THROW(load_media_set(dir / (std::string("set-") + sig)));
            continue;
        }
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_TRUE(test::entries_except(dir.path(), {}).empty()) << sig << ": a temporary or a part of the set stayed";
    }
}

// A manifest entry that is not a regular file is refused without reading it.
TEST_F(ToolTest, SetFilesThatAreNotRegularFilesAreRefused)
{
    ASSERT_EQ(tool("default " + at("set")).status, 0);
    // The file has to go first, since create_symlink does not replace an existing entry. The
    // manifest still lists song2.raw, so the check does come to the link.
    fs::remove(dir / "set" / "song2.raw");
    // /dev/zero never ends, so a check that tried to read the whole file would not come back; the
    // type has to be looked at before the content.
    fs::create_symlink("/dev/zero", dir / "set" / "song2.raw");
    const auto r = tool("check " + at("set"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("song2.raw (SONG2): not a regular file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kavio::media
