// Media sets: the asset map, the manifest grammar, validation of a set
// folder, writing sets safely, the GDB load script, and the default set.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>

#include "default_set.h"
#include "mediaset.h"
#include "test_util.h"

namespace kavio::media {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The default set is made once for all tests here.
const MediaSet& default_set()
{
    // Built on the first call and handed out const, so tests that need a changed set copy it
    // first.
    static const MediaSet set = default_media_set();
    return set;
}

TEST(AssetMap, SlotsAreDisjointAndEachAssetFitsItsSlot)
{
    for (size_t i = 0; i < kAssetMap.size(); ++i) {
        const AssetSlot& s = kAssetMap[i];
        EXPECT_LE(asset_size(s.kind), slot_size(s.kind)) << s.name;
        EXPECT_EQ(s.address % slot_size(AssetKind::Image), 0u) << s.name;
        // Comparing neighbours is enough to prove that no two slots overlap, because it also
        // forces the map to be in ascending address order.
        if (i + 1 < kAssetMap.size()) {
            EXPECT_LE(s.address + slot_size(s.kind), kAssetMap[i + 1].address) << s.name;
        }
        // Compares pointers: the lookup must return the map's own entry, so a name used twice
        // could not pass for both entries.
        EXPECT_EQ(find_slot(s.name), &s);
    }
    // Names must match in full and in case; anything else gives null.
    EXPECT_EQ(find_slot("PHOTO6"), nullptr);
    EXPECT_EQ(find_slot("photo1"), nullptr);
}

TEST(Manifest, AcceptsCommentsBlanksTabsAndCrlf)
{
    // Seven lines, of which 4, 5 and 7 are entries. They cover a CRLF ending, tabs and runs of
    // blanks between fields, trailing blanks, an upper-case 0X with upper-case digits, and a last
    // line without a newline.
    const auto e = parse_manifest("# a comment\n\n  \t\nLD1 0x0c210000 ld1.bmp\r\n"
                                  "\tSONG3\t0X0C4C0000   my-song_3.raw  \n   # indented comment\nPICS 0x0c280000 p",
                                  "m");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].name, "LD1");
    EXPECT_EQ(e[0].address, 0x0c210000u);
    // The carriage return must not end up in the file name.
    EXPECT_EQ(e[0].file, "ld1.bmp");
    // Skipped comments and blank lines still count, so the number matches what an editor shows.
    EXPECT_EQ(e[0].line, 4);
    EXPECT_EQ(e[1].name, "SONG3");
    EXPECT_EQ(e[1].address, 0x0c4c0000u);
    EXPECT_EQ(e[1].file, "my-song_3.raw");
    EXPECT_EQ(e[2].file, "p");
    EXPECT_EQ(e[2].line, 7);
}

TEST(Manifest, RejectsMalformedLinesNamingTheLine)
{
    // Each line breaks one rule: the field count, the address form (prefix missing, no digits, a
    // non-hex digit, nine digits where 32 bits hold eight), or a file name that could lead out of
    // the set folder. The last two hold control or non-ASCII bytes, which the message must show as
    // escapes.
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"LD1 0x0c210000", "found 2 fields"},
        {"LD1 0x0c210000 a.bmp extra", "found 4 fields"},
        {"LD1 0c210000 a.bmp", "bad address"},
        {"LD1 0x a.bmp", "bad address"},
        {"LD1 0x0c21zz00 a.bmp", "bad address"},
        {"LD1 0x10c210000 a.bmp", "bad address"},
        {"LD1 0x0c210000 ../ld1.bmp", "plain file name"},
        {"LD1 0x0c210000 sub/ld1.bmp", "plain file name"},
        {"LD1 0x0c210000 /etc/passwd", "plain file name"},
        {"LD1 0x0c210000 a\\b.bmp", "plain file name"},
        {"LD1 0x0c210000 ..", "plain file name"},
        {"LD1 0x0c210000 .", "plain file name"},
        // The file's own bytes show escaped.
        {"LD1 0x0c21\xff\x07 a.bmp", "bad address '0x0c21\\xff\\x07'"},
        {"LD1 0x0c210000 ../\x1b]0;x", "file '../\\x1b]0;x' must be"},
    };
    for (const auto& c : cases) {
        try {
            parse_manifest(std::string("# ok\nLD2 0x0c220000 ld2.bmp\n") + c.line + "\n", "set/manifest.txt");
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("set/manifest.txt line 3"), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << c.line << ": " << msg;
        }
    }
}

class SetFolderTest : public ::testing::Test {
public:  // the fault table's lambdas work on the fixture
    // GoogleTest makes a new fixture for each test, so each starts from a freshly saved default
    // set. The set sits one level below dir, where anything left beside it by saving can be seen.
    void SetUp() override
    {
        set_dir = dir / "set";
        save_media_set(default_set(), set_dir);
    }
    void edit_manifest(const std::function<std::string(std::string)>& edit)
    {
        test::write_text(set_dir / "manifest.txt", edit(test::read_text(set_dir / "manifest.txt")));
    }
    // Changes the first occurrence only. Text that is not found counts as a failure; otherwise a
    // case could go on with an unspoiled manifest after the saved layout changed.
    static std::string replace(std::string s, const std::string& from, const std::string& to)
    {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    }
    TempDir dir;
    fs::path set_dir;
};

TEST_F(SetFolderTest, SavedDefaultSetLoadsBackUnchanged)
{
    const MediaSet loaded = load_media_set(set_dir);
    ASSERT_EQ(loaded.assets.size(), kAssetMap.size());
    for (size_t i = 0; i < kAssetMap.size(); ++i) {
        const Asset& a = loaded.assets[i];
        EXPECT_EQ(a.name, kAssetMap[i].name);
        EXPECT_EQ(a.address, kAssetMap[i].address);
        EXPECT_EQ(a.bytes, default_set().find(a.name)->bytes) << a.name;
        EXPECT_TRUE(fs::exists(set_dir / a.file));
    }
    // Saving must leave nothing but the set itself in the parent folder.
    EXPECT_TRUE(test::entries_except(dir.path(), {"set"}).empty());
}

TEST_F(SetFolderTest, EveryFaultIsReportedWithItsPlaceAndReason)
{
    using Spoil = std::function<void(SetFolderTest&)>;
    // Each case spoils a good set in one way and lists words the message must contain. Line
    // numbers such as 22 for an appended entry depend on the manifest layout save_media_set
    // writes. The sizes sit close to the limits: an image is 118 + 38400 = 38518 bytes, so 38519
    // is one too many, and a song is 88000 * 4 = 352000 bytes, so 351998 lacks one sample.
    const struct {
        const char* what;
        Spoil spoil;
        std::vector<std::string> words;
    } cases[] = {
        {"unknown asset",
         [](auto& t) { t.edit_manifest([](auto m) { return m + "PHOTO6 0x0c310000 photo5.bmp\n"; }); },
         {"manifest.txt line 22", "unknown asset PHOTO6"}},
        {"duplicate",
         [](auto& t) { t.edit_manifest([](auto m) { return m + "LD3 0x0c230000 ld3.bmp\n"; }); },
         {"line 22", "duplicate asset LD3", "first on line 5"}},
        {"bad address",
         [](auto& t) { t.edit_manifest([](auto m) { return replace(m, "0x0c2a0000", "0x0c2a0100"); }); },
         {"line 12", "bad address 0x0c2a0100 for COVER2", "0x0c2a0000"}},
        {"missing asset",
         [](auto& t) { t.edit_manifest([](auto m) { return replace(m, "SONG2   0x0c460000 song2.raw\n", ""); }); },
         {"manifest.txt", "missing asset SONG2"}},
        {"parent path",
         [](auto& t) { t.edit_manifest([](auto m) { return replace(m, "pics.bmp", "../pics.bmp"); }); },
         {"line 10", "plain file name"}},
        {"missing file",
         [](auto& t) { fs::remove(t.set_dir / "photo3.bmp"); },
         {"photo3.bmp (PHOTO3)", "missing file"}},
        {"short image",
         [](auto& t) { fs::resize_file(t.set_dir / "cover1.bmp", 38000); },
         {"cover1.bmp (COVER1)", "short: 38000 bytes", "38518"}},
        {"oversized image",
         [](auto& t) { fs::resize_file(t.set_dir / "music.bmp", 38519); },
         {"music.bmp (MUSIC)", "oversized: 38519 bytes"}},
        {"image beyond its slot",
         [](auto& t) { fs::resize_file(t.set_dir / "ld1.bmp", 70000); },
         {"ld1.bmp (LD1)", "oversized: 70000", "slot 65536"}},
        {"short song",
         [](auto& t) { fs::resize_file(t.set_dir / "song1.raw", 351998); },
         {"song1.raw (SONG1)", "short: 351998 bytes", "352000"}},
        {"oversized song",
         [](auto& t) { fs::resize_file(t.set_dir / "song3.raw", 400000); },
         {"song3.raw (SONG3)", "oversized"}},
        {"not a board image",
         [](auto& t) {
             auto b = test::read_text(t.set_dir / "pinia.bmp");
             // Byte 28 of a BMP is the low byte of its bits-per-pixel field. The file size stays
             // right, so only the header check can find this fault.
             b[28] = 8;
             test::write_text(t.set_dir / "pinia.bmp", b);
         },
         {"pinia.bmp (PINIA)", "4 bits"}},
        // Files put in as they are, unconverted, are told as such.
        {"a PNG for an image",
         [](auto& t) { test::write_text(t.set_dir / "photo2.bmp", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"); },
         {"photo2.bmp (PHOTO2): a PNG picture, not an image in the board's layout",
          "kavio-media pack --set PHOTO2=FILE"}},
        {"a WAV file for a song, larger than its slot",
         [](auto& t) {
             std::string wav = "RIFF....WAVEfmt ";
             // Zero bytes fill the file to more than a song's 352000. The expected message names
             // the format and not the size, so the content has to be recognised before a size
             // fault is reported.
             wav.resize(500000);
             test::write_text(t.set_dir / "song2.raw", wav);
         },
         {"song2.raw (SONG2): a WAV file, not a song in the board's layout", "--set SONG2=FILE"}},
        {"an image for a song",
         [](auto& t) { fs::copy_file(t.set_dir / "pics.bmp", t.set_dir / "song1.raw", fs::copy_options::overwrite_existing); },
         {"song1.raw (SONG1): a BMP picture, not a song"}},
        {"no manifest", [](auto& t) { fs::remove(t.set_dir / "manifest.txt"); }, {"no manifest.txt"}},
        {"no folder", [](auto& t) { fs::remove_all(t.set_dir); }, {"no such folder"}},
    };
    for (const auto& c : cases) {
        // Every case starts from a new folder, so faults do not add up; some cases delete files or
        // the whole folder.
        fs::remove_all(set_dir);
        save_media_set(default_set(), set_dir);
        c.spoil(*this);
        try {
            load_media_set(set_dir);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            // Whatever the fault, the message has to name the set folder as well.
            EXPECT_NE(msg.find(set_dir.string()), std::string::npos) << c.what << ": " << msg;
            for (const auto& w : c.words) EXPECT_NE(msg.find(w), std::string::npos) << c.what << ": " << msg;
        }
    }
}

TEST_F(SetFolderTest, ReplacingIsAllOrNothing)
{
    // A complete new set replaces the old one.
    MediaSet changed = default_set();
    // Another picture of the same set keeps the changed set valid while making the replacement
    // visible after loading.
    changed.find("PHOTO2")->bytes = changed.find("PHOTO4")->bytes;
    save_media_set(changed, set_dir);
    EXPECT_EQ(load_media_set(set_dir).find("PHOTO2")->bytes, default_set().find("PHOTO4")->bytes);

    // An incomplete or broken one leaves the folder exactly as it was.
    const auto before = test::snapshot(set_dir);
    MediaSet missing = default_set();
    // Three ways to be invalid: the last asset missing, a song of 100 bytes, and an address 4
    // bytes away from its slot.
    missing.assets.pop_back();
    MediaSet short_song = default_set();
    short_song.find("SONG1")->bytes.resize(100);
    MediaSet moved = default_set();
    moved.find("LD2")->address += 4;
    for (const MediaSet* bad : {&missing, &short_song, &moved}) {
        EXPECT_THROW(save_media_set(*bad, set_dir), std::runtime_error);
        EXPECT_EQ(test::snapshot(set_dir), before);
    }
    // Refused saves must not leave partial output beside the set either.
    EXPECT_TRUE(test::entries_except(dir.path(), {"set"}).empty());

    // A folder that is not a media set is never replaced.
    fs::create_directory(dir / "photos");
    // A file that no media set has, standing for a user's own folder passed by mistake.
    test::write_text(dir / "photos" / "holiday.jpg", "precious");
    EXPECT_THROW(save_media_set(default_set(), dir / "photos"), std::runtime_error);
    EXPECT_EQ(test::read_text(dir / "photos" / "holiday.jpg"), "precious");
    EXPECT_TRUE(test::entries_except(dir.path(), {"set", "photos"}).empty());
}

TEST_F(SetFolderTest, GdbScriptLoadsTheImageThenEveryAssetAtItsAddressThenRunsMain)
{
    const std::string script = test::read_text(set_dir / "load.gdb");
    const MediaSet set = load_media_set(set_dir);
    std::vector<std::string> commands;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') commands.push_back(line);
    // Fatal on failure, because the last and second-to-last commands are read by index below.
    ASSERT_GE(commands.size(), 2 + set.assets.size());
    // With load first and the last two places fixed, the restore commands can only stand between
    // them: after the program image and before execution starts.
    EXPECT_EQ(commands.front(), "load");
    EXPECT_EQ(commands.back(), "continue");
    EXPECT_EQ(commands[commands.size() - 2], "set $pc = main");
    // Takes a file name without blanks and exactly eight lower-case hex digits.
    const std::regex restore(R"(restore (\S+) binary 0x([0-9a-f]{8}))");
    size_t restored = 0;
    for (const std::string& cmd : commands) {
        std::smatch m;
        // Commands of another form are passed over here. A restore written differently is not
        // lost, though, since the count after the loop would then fall short.
        if (!std::regex_match(cmd, m, restore)) continue;
        ++restored;
        const auto it = std::find_if(set.assets.begin(), set.assets.end(),
                                     [&](const Asset& a) { return a.file == m[1].str(); });
        ASSERT_NE(it, set.assets.end()) << cmd;
        // The captured digits exclude the 0x prefix, hence the explicit base 16.
        EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), it->address) << cmd;
        EXPECT_TRUE(fs::exists(set_dir / m[1].str())) << cmd;
    }
    EXPECT_EQ(restored, set.assets.size());
}

TEST(DefaultSet, IsTheSameEveryTimeAndComplete)
{
    // A second, separate build is compared byte for byte with the shared one, so anything that
    // varies between builds, such as an unseeded random value, would show.
    const MediaSet again = default_media_set();
    ASSERT_EQ(again.assets.size(), default_set().assets.size());
    for (size_t i = 0; i < again.assets.size(); ++i)
        EXPECT_EQ(again.assets[i].bytes, default_set().assets[i].bytes) << again.assets[i].name;
    EXPECT_NO_THROW(validate_media_set(again));
}

// Where the firmware writes its texts (black on white 8x16 cells, and the
// white status icon boxes), the pictures must already be white, or the
// cells show as patches.
TEST(DefaultSet, TextAreasOfMenusAndCoversAreWhite)
{
    // Top left pixel of the first character cell, and the text whose length gives the width of the
    // area.
    struct Text {
        int x, y;
        const char* s;
    };
    // One list for two screens, as both sets of texts are checked against the PINIA picture.
    const std::vector<Text> main_and_info = {{140, 30, "Kavio"}, {80, 50, "1. Music"}, {80, 70, "2. Photos"},
                                             {80, 90, "3. About"}, {100, 30, "Kavio - Info"},
                                             {80, 70, "A credit line of 28 chars.."}, {80, 90, "Brix - 2013-2014"}};
    const std::vector<Text> music = {{100, 30, "Kavio - Music"}, {80, 50, "0. Back"},    {80, 70, "1. Play All"},
                                     {80, 90, "2. Choose song"}, {80, 110, "C. Vol. Up"}, {80, 130, "D. Vol. Down"}};
    const std::vector<Text> photos = {{100, 30, "Kavio - Photos"}, {80, 50, "0. Back"}, {80, 70, "1. Slideshow"},
                                      {80, 90, "2. View All"}};
    const std::vector<Text> cover = {{125, 20, "Title: "}, {130, 40, "Copper Kettle Jig"}, {125, 60, "Author: "},
                                     {130, 80, "Lena Marovitz...."}, {125, 100, "Length: 5.5s"}};
    const struct {
        const char* asset;
        const std::vector<Text>* texts;
    } screens[] = {{"PINIA", &main_and_info}, {"MUSIC", &music},  {"PICS", &photos},
                   {"COVER1", &cover},        {"COVER2", &cover}, {"COVER3", &cover}};
    for (const auto& screen : screens) {
        const Picture p = decode_bmp(default_set().find(screen.asset)->bytes, screen.asset);
        // Counted and checked once per picture, so a bad background gives one failure with a total
        // instead of one per pixel.
        int off_white = 0;
        // Covers the cells and one pixel around them: "Kavio" at 140, 30 checks columns 139 to 180
        // and rows 29 to 46. Picture::at does not check its range, so added texts must keep this
        // border inside 320x240.
        for (const Text& t : *screen.texts)
            for (int y = t.y - 1; y < t.y + 17; ++y)
                for (int x = t.x - 1; x < t.x + 8 * int(std::strlen(t.s)) + 1; ++x) off_white += p.at(x, y) != 15;
        EXPECT_EQ(off_white, 0) << screen.asset;
    }
}

TEST(DefaultSet, SongsPeakNearMinusThreeDecibelsAndStartAndEndInSilence)
{
    for (const char* name : {"SONG1", "SONG2", "SONG3"}) {
        const SongSamples s = decode_song(default_set().find(name)->bytes, name);
        int peak = 0;
        double power = 0;
        for (int16_t v : s) {
            // Widened to int first, as the magnitude of -32768 does not fit in 16 bits.
            peak = std::max(peak, std::abs(int(v)));
            power += double(v) * v;
        }
        // -3 dB is a peak of about 23200 out of 32768.
        const double peak_db = 20 * std::log10(peak / 32768.0);
        // The factor is 10 and not 20 because the mean is of squares. The lower bound of -30 dB
        // catches a song that has one loud peak but is otherwise close to silent.
        const double rms_db = 10 * std::log10(power / s.size() / (32768.0 * 32768.0));
        EXPECT_NEAR(peak_db, -3.0, 0.3) << name;
        EXPECT_GT(rms_db, -30.0) << name;
        // Eight samples are four stereo frames at each end. Staying below 64, about -54 dB, means
        // playback can begin and stop without a jump.
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_LT(std::abs(int(s[i])), 64) << name << " sample " << i;
            EXPECT_LT(std::abs(int(s[s.size() - 1 - i])), 64) << name << " sample " << s.size() - 1 - i;
        }
    }
}

}  // namespace
}  // namespace kavio::media
