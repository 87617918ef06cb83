// Scenarios of the player: start-up, the main menu, Music, Photos and About,
// driven through the keypad only.
#include <algorithm>

#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "player_fixture.h"

namespace kavio::test {
namespace {

constexpr unsigned kVolMedCode = 0x1f, kVolMaxCode = 0x00, kVolMinCode = 0x3f;   // codec attenuation

bool main_menu(Player& p)
{
    return p.shows("PINIA", 70, 25, 240, 110) > 0.999 && p.text_at(140, 30, "Kavio") && p.text_at(80, 50, "1. Music") &&
           p.text_at(80, 70, "2. Photos") && p.text_at(80, 90, "3. About");
}
bool music_menu(Player& p)
{
    return p.shows("MUSIC", 70, 25, 240, 150) > 0.999 && p.text_at(100, 30, "Kavio - Music") &&
           p.text_at(80, 110, "C. Vol. Up") && p.text_at(80, 130, "D. Vol. Down");
}
bool photos_menu(Player& p) { return p.shows("PICS", 70, 25, 240, 110) > 0.999 && p.text_at(100, 30, "Kavio - Photos"); }
bool about(Player& p)
{
    return p.shows("PINIA", 70, 25, 300, 110) > 0.999 && p.text_at(100, 30, "Kavio - Info") &&
           p.text_at(80, 90, "Brix - 2013-2014");
}

// The firmware's software delays are calibrated at start-up, with the
// display off. While the display scans, its DMA takes about 5% of the bus and
// the delay loop runs that much slower, on the board as in the cycle model
// (TimingFirmware.DelaysRunLongWhileTheDisplayScans). The tests of the
// delays' lengths run on the flat model, where the calibration holds.
void flat_timing(Board& board) { board.cpu().set_cycles_per_insn(4); }

TEST_F(Player, StartsAtMiddleVolumeThroughTheSplash)
{
    flat_timing(board);
    // The five frames, each on the panel for about half a second.
    const std::vector<std::string> frames = {"LD1", "LD2", "LD3", "LD4", "LD5"};
    auto seen = showings(frames, ms(3600), ms(5));
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(seen[i].first, kNever) << frames[i] << " never shown";
        EXPECT_NEAR(to_ms(seen[i].second - seen[i].first), 500, 15) << frames[i];
        if (i) {
            EXPECT_GT(seen[i].first, seen[i - 1].second) << "in order";
        }
    }
    board.run_until(seconds(4));
    EXPECT_TRUE(main_menu(*this));
    EXPECT_EQ(board.codec().state().volume, kVolMedCode);
    EXPECT_EQ(volume_bars(), 2);
    EXPECT_TRUE(stop_square());
    EXPECT_NE(board.console().find("Brix Firmware 0.01"), std::string::npos);
}

TEST_F(Player, KeyPressedDuringTheSplashIsActedOnAfterIt)
{
    board.keypad().tap(1, ms(1500), ms(120));
    boot();
    EXPECT_TRUE(music_menu(*this));
}

TEST_F(Player, MainMenuDispatch)
{
    boot();
    ASSERT_TRUE(main_menu(*this));
    mark(200, 200, 7);
    key('F');
    EXPECT_EQ(px(200, 200), 7) << "F does not redraw the main menu";
    key('0');
    EXPECT_NE(px(200, 200), 7) << "0 redraws it";
    EXPECT_TRUE(main_menu(*this));
    EXPECT_EQ(mailbox(), 'Z');
    for (char k : std::string("456789ABE")) {
        key(k);
        EXPECT_EQ(mailbox(), k) << "ignored keys stay in the mailbox";
        EXPECT_TRUE(main_menu(*this));
    }
    // A press too short to scan (released within the 30 ms settle) cancels the pending key.
    board.keypad().tap(5, board.now() + ms(1), ms(10));
    board.run_for(ms(200));
    EXPECT_EQ(mailbox(), 'Z');
}

// The volume keys on every screen: C up, D down, as the Music menu lists
// them; only the icon is redrawn and the level stops at both ends.
TEST_F(Player, VolumeKeysStepTheVolumeOnEveryScreen)
{
    boot();
    struct Screen {
        const char* name;
        std::string enter;
        bool (*showing)(Player&);
    } screens[] = {{"main", "", main_menu}, {"Music", "1", music_menu}, {"Photos", "2", photos_menu}, {"About", "3", about}};
    for (const auto& s : screens) {
        for (char k : s.enter) key(k);
        ASSERT_TRUE(s.showing(*this)) << s.name;
        mark(300, 230, 9);
        key('C');
        EXPECT_EQ(board.codec().state().volume, kVolMaxCode) << s.name;
        EXPECT_EQ(volume_bars(), 3) << s.name;
        key('C');
        EXPECT_EQ(board.codec().state().volume, kVolMaxCode) << s.name << ": no step past the loudest";
        key('D');
        key('D');
        EXPECT_EQ(board.codec().state().volume, kVolMinCode) << s.name;
        EXPECT_EQ(volume_bars(), 1) << s.name << ": the quietest level shows one bar";
        key('D');
        EXPECT_EQ(board.codec().state().volume, kVolMinCode) << s.name << ": no step past the quietest";
        key('C');
        EXPECT_EQ(volume_bars(), 2) << s.name;
        EXPECT_EQ(px(300, 230), 9) << s.name << ": only the icon is redrawn";
        EXPECT_TRUE(s.showing(*this)) << s.name;
        if (!s.enter.empty()) key('0');
        ASSERT_TRUE(main_menu(*this)) << "back from " << s.name;
    }
}

// Index in the raw channel stream where a song's samples begin, or npos.
size_t find_song(const std::vector<int16_t>& stream, const std::vector<int16_t>& song, size_t from)
{
    for (size_t i = from; i + 64 <= stream.size(); i++)
        if (std::equal(song.begin(), song.begin() + 64, stream.begin() + long(i))) return i;
    return std::string::npos;
}

std::vector<int16_t> channel(const kavio::media::MediaSet& m, const char* name, int ch)
{
    const auto& b = m.find(name)->bytes;
    std::vector<int16_t> out;
    for (size_t i = 4 * 0 + 2 * ch; i + 1 < b.size(); i += 4) out.push_back(int16_t(b[i] | (b[i + 1] << 8)));
    return out;
}

TEST_F(Player, PlayAllPlaysTheThreeSongsOnTheirCovers)
{
    boot();
    key('1');
    ASSERT_TRUE(music_menu(*this));
    board.audio_out();   // samples so far are the silence of the idle interface
    size_t before = board.audio_out().samples().size();
    key('1', ms(120), ms(20));
    const char* covers[3] = {"COVER1", "COVER2", "COVER3"};
    const char* titles[3] = {"Harbour Morning", "Copper Kettle Jig", "Rain on the roof"};
    for (int s = 0; s < 3; s++) {
        // Mid-song: the cover, the texts and the triangle.
        board.run_until([&] { return text_at(130, 40, titles[s]); }, seconds(8), ms(20));
        board.run_for(seconds(2));
        EXPECT_GT(shows(covers[s], 120, 15, 320, 120), 0.999) << covers[s];
        EXPECT_TRUE(text_at(125, 20, "Title: ") && text_at(125, 60, "Author: ") && text_at(125, 100, "Length: 5.5s"));
        EXPECT_TRUE(play_triangle()) << covers[s];
        bool cover_in_volume_box = true;
        std::vector<uint8_t> want = picture(covers[s]);
        for (unsigned y = 1; y <= 9; y++)
            for (unsigned x = 10; x <= 29; x++) cover_in_volume_box &= px(x, y) == want[y * 320 + x];
        EXPECT_TRUE(cover_in_volume_box) << "no volume icon on the playback screen";
    }
    board.run_until([&] { return music_menu(*this); }, seconds(8), ms(20));
    ASSERT_TRUE(music_menu(*this)) << "the Music menu comes back after the last song";
    // Every sample of the three songs reached the codec, in order, channel 0 first.
    std::vector<int16_t> left = board.audio_out().raw(0), right = board.audio_out().raw(1);
    size_t at = before / 2;
    for (const char* song : {"SONG1", "SONG2", "SONG3"}) {
        std::vector<int16_t> l = channel(media, song, 0), r = channel(media, song, 1);
        size_t i = find_song(left, l, at);
        ASSERT_NE(i, std::string::npos) << song;
        ASSERT_LE(i + l.size(), left.size()) << song;
        EXPECT_TRUE(std::equal(l.begin(), l.end(), left.begin() + long(i))) << song << " left";
        EXPECT_TRUE(std::equal(r.begin(), r.end(), right.begin() + long(i))) << song << " right";
        at = i + l.size();
    }
    // The samples of each song came without a gap; the stream paused only
    // between songs, while the next cover was drawn.
    EXPECT_EQ(board.iis().dropouts(), 2u);
}

TEST_F(Player, SongListPlaysTheChosenSongOnly)
{
    boot();
    key('1');
    key('2');
    EXPECT_TRUE(text_at(90, 30, "Kavio - Songlist") && text_at(80, 50, "0") && text_at(90, 50, ".-") &&
                text_at(108, 50, "Harbour Morning") && text_at(108, 90, "Rain on the roof"));
    EXPECT_EQ(volume_bars(), 2);
    key('3');
    EXPECT_TRUE(music_menu(*this)) << "an index without a song plays nothing";
    key('2');
    key('0');
    board.run_for(seconds(1));
    EXPECT_TRUE(text_at(130, 40, "Harbour Morning")) << "0 plays the first song";
    // A key during the song neither stops it nor changes the volume.
    key('D');
    EXPECT_EQ(board.codec().state().volume, kVolMedCode);
    EXPECT_TRUE(play_triangle());
    board.run_until([&] { return stop_square(); }, seconds(5), ms(2));
    EXPECT_TRUE(stop_square()) << "the square replaces the triangle on the cover screen";
    board.run_for(ms(300));
    EXPECT_TRUE(music_menu(*this));
    for (char k : std::string("3456789ABCDEF")) {
        key('2');
        key(k);
        EXPECT_TRUE(music_menu(*this)) << k;
    }
}

// The interface runs all the time, so a song starts in whichever slot is on
// the wire when its key came, and a key pressed during the song stops the
// samples in the middle of a frame for as long as its handler runs. Every
// sample still reaches its own channel.
TEST_F(Player, SongsKeepTheirChannelsWhenEverKeysArePressed)
{
    boot();
    key('1');
    std::vector<int16_t> l = channel(media, "SONG1", 0), r = channel(media, "SONG1", 1);
    for (Picos shift : {Picos(0), us(16), us(32), us(48)}) {
        SCOPED_TRACE(::testing::Message() << "keys " << to_seconds(shift) * 1e6 << " us later");
        board.run_for(shift);
        board.audio_out().clear();
        key('2');
        key('0');
        board.run_for(seconds(1) + shift);
        key('D');   // mid-song
        board.run_until([&] { return music_menu(*this); }, seconds(8), ms(20));
        ASSERT_TRUE(music_menu(*this));
        std::vector<int16_t> left = board.audio_out().raw(0), right = board.audio_out().raw(1);
        size_t i = find_song(left, l, 0);
        ASSERT_NE(i, std::string::npos) << "the song's left samples are not in the left channel";
        ASSERT_LE(i + l.size(), left.size());
        EXPECT_TRUE(std::equal(l.begin(), l.end(), left.begin() + long(i)));
        EXPECT_TRUE(std::equal(r.begin(), r.end(), right.begin() + long(i)));
        const auto& out = board.audio_out().samples();
        size_t pauses = 0;
        for (size_t k = 1; k < out.size(); k++) pauses += out[k].time - out[k - 1].time > ms(100);
        EXPECT_EQ(pauses, 1u) << "the key stopped the samples once";
    }
}

TEST_F(Player, SlideshowShowsEachPhotoForThreeSeconds)
{
    flat_timing(board);
    boot();
    key('2');
    ASSERT_TRUE(photos_menu(*this));
    key('1', ms(100), ms(0));
    // A key during the slideshow does not stop it.
    board.keypad().tap(0, board.now() + seconds(4), ms(100));
    auto seen = showings({"PHOTO1", "PHOTO2", "PHOTO3", "PHOTO4", "PHOTO5"}, board.now() + seconds(17), ms(20));
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(seen[i].first, kNever) << "photo " << i + 1;
        // The press during photo 2 lengthens it by its own length.
        EXPECT_NEAR(to_ms(seen[i].second - seen[i].first), i == 1 ? 3200 : 3000, 60) << "photo " << i + 1;
    }
    EXPECT_TRUE(photos_menu(*this));
}

TEST_F(Player, ViewerStepsWithoutWrapping)
{
    boot();
    key('2');
    key('2');
    auto showing = [&](int n) { return board.panel().levels() == picture("PHOTO" + std::to_string(n)); };
    EXPECT_TRUE(showing(1)) << "the viewer opens on the first photo";
    key('C');
    EXPECT_TRUE(showing(1)) << "no step before the first";
    for (int n = 2; n <= 5; n++) {
        key('D');
        EXPECT_TRUE(showing(n));
    }
    key('D');
    EXPECT_TRUE(showing(5)) << "no step past the last";
    EXPECT_EQ(board.codec().state().volume, kVolMedCode) << "C and D move between photos here";
    mark(100, 100, 3);
    key('F');
    EXPECT_TRUE(showing(5)) << "F redraws the photo";
    key('0');
    EXPECT_TRUE(photos_menu(*this));
    key('0');
    EXPECT_TRUE(main_menu(*this));
}

TEST_F(Player, AboutIgnoresEverythingButBackAndVolume)
{
    boot();
    key('3');
    ASSERT_TRUE(about(*this));
    EXPECT_TRUE(text_at(80, 50, "0. Back"));
    mark(200, 200, 7);
    key('F');
    key('5');
    EXPECT_EQ(px(200, 200), 7) << "F does not redraw About";
    key('0');
    EXPECT_TRUE(main_menu(*this));
}

// A key script's reset is the board's reset button: the player starts again
// with its splash; a key held across it stays held until its release, and
// the script's keys after the reset reach the player that started again.
TEST_F(Player, AKeyScriptResetStartsThePlayerAgainAndTheKeysAfterItCount)
{
    HeadlessOptions o;
    o.script = parse_key_script("4.5 tap 1\n5.5 tap 3 1\n+0.5 reset\n+1 tap 2\n");
    o.end = seconds(11);
    Recorder rec(board, o);
    auto to = [&](Picos t) {
        while (board.now() < t && !rec.over()) {
            board.run_until(rec.next_stop(t));
            rec.after_run();
        }
    };
    to(ms(6100));
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_TRUE(board.keypad().held(3)) << "held across the reset";
    to(o.end);
    HeadlessResult r = rec.finish();
    ASSERT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_EQ(board.keypad().held(), 0);
    const std::string& c = board.console();
    const size_t first = c.find("Brix Firmware 0.01");
    ASSERT_NE(first, std::string::npos) << c;
    EXPECT_NE(c.find("Brix Firmware 0.01", first + 1), std::string::npos) << "the player started twice: " << c;
    EXPECT_TRUE(photos_menu(*this)) << "the tap after the reset, made during the splash, is acted on after it";
}

// Every reset of a script is made, each at its time, though the board's
// button holds one press to come; two at one time are one press.
TEST_F(Player, EveryResetOfAKeyScriptIsMade)
{
    HeadlessOptions o;
    o.script = parse_key_script("1 reset\n2 reset\n2 reset\n3 stop\n");
    HeadlessResult r = run_headless(board, o);
    ASSERT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(board.resets(), 2u);
    const std::string& c = board.console();
    size_t banners = 0;
    for (size_t at = c.find("Brix Firmware 0.01"); at != std::string::npos; at = c.find("Brix Firmware 0.01", at + 1))
        banners++;
    EXPECT_EQ(banners, 3u) << "the player started at power-on and after each reset: " << c;
}

}  // namespace
}  // namespace kavio::test
