// The interactive window: the face it draws from the board's state, the
// audio frames it cuts from the codec's output, and, under a real X server
// (Xvfb), the pixels it puts on the screen and the keys and clicks it takes
// from real X input (xdotool) and hands to the board.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "debug/gdb_server.h"
#include "frontend/console_view.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"
#include "frontend/window.h"
#include "gdb_session.h"
#include "piped_shell.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kKeypadBase = 0x06000000, kSegsLatch = 0x02140000;
constexpr uint32_t kLeft = 1, kRight = 2;
constexpr unsigned kW = LcdPanel::kWidth, kH = LcdPanel::kHeight;

// The column bits of one keypad row as the firmware reads them: row r is
// driven by address bit r + 1 low; a 0 bit is a pressed key.
uint8_t matrix_row(Board& board, int row)
{
    return uint8_t(board.bus().io_read(kKeypadBase + (0xffu & ~(2u << row)), 1));
}
uint8_t pressed_bit(int key) { return uint8_t(8u >> (key % 4)); }

uint32_t grey(uint8_t l) { return 0xff000000u | uint32_t(l) << 16 | uint32_t(l) << 8 | l; }

// A picture of all 16 grey levels in the player's frame buffer, shown.
uint8_t pattern_level(unsigned x, unsigned y) { return uint8_t((x / 20 + y / 60) % 16); }

void show_pattern(Board& board)
{
    board.call("sys_init");
    board.call("lcd_init");
    board.call("lcd_on");
    uint32_t buffer = board.symbol("lcd_buffer");
    for (unsigned y = 0; y < kH; y++)
        for (unsigned w = 0; w < kW / 8; w++) {
            uint32_t word = 0;
            for (unsigned j = 0; j < 8; j++) word |= uint32_t(pattern_level(8 * w + j, y)) << (28 - 4 * j);
            board.poke32(buffer + 4 * (y * (kW / 8) + w), word);
        }
    board.run_for(ms(40));
}

face::Rect inner(face::Rect r) { return {r.x + 1, r.y + 1, r.w - 2, r.h - 2}; }
uint32_t centre(const Frame& f, face::Rect r) { return f.at(r.x + r.w / 2, r.y + r.h / 2); }
std::vector<uint32_t> block(const Frame& f, face::Rect r)
{
    std::vector<uint32_t> v;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) v.push_back(f.at(x, y));
    return v;
}

// ---- the face, drawn without a window ----

TEST(WindowFace, FitTakesTheLargestWholeZoomAndCentres)
{
    using face::kHeight;
    using face::kWidth;
    struct Case {
        int w, h, scale, x, y;
    };
    const Case cases[] = {
        {kWidth, kHeight, 1, 0, 0},
        {2 * kWidth, 2 * kHeight, 2, 0, 0},
        {3 * kWidth + 41, 3 * kHeight + 30, 3, 20, 15},
        {4 * kWidth - 1, 5 * kHeight, 3, (4 * kWidth - 1 - 3 * kWidth) / 2, kHeight},   // width decides
        {5 * kWidth, 2 * kHeight + 7, 2, (5 * kWidth - 2 * kWidth) / 2, 3},              // height decides
        {kWidth - 10, kHeight - 4, 1, -5, -2},                                           // too small: zoom 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        face::Placement p = face::fit(c.w, c.h);
        EXPECT_EQ(p.scale, c.scale);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

TEST(WindowFace, KeysAreLaidOutInScanCodeOrder)
{
    for (int k = 0; k < 16; k++) {
        SCOPED_TRACE(k);
        face::Rect r = face::key(k);
        EXPECT_EQ(face::key_at(r.x + r.w / 2, r.y + r.h / 2), k);
        EXPECT_EQ(face::key_at(r.x, r.y), k);
        EXPECT_EQ(face::key_at(r.x + r.w - 1, r.y + r.h - 1), k);
        if (k % 4) {
            EXPECT_GT(r.x, face::key(k - 1).x) << "left to right within a row";
            EXPECT_EQ(r.y, face::key(k - 1).y);
        }
        if (k >= 4) {
            EXPECT_GT(r.y, face::key(k - 4).y) << "rows top to bottom";
            EXPECT_EQ(r.x, face::key(k - 4).x);
        }
        EXPECT_EQ(face::key_at(r.x + r.w, r.y), -1) << "the gap beside a key is no key";
        EXPECT_EQ(face::key_at(r.x, r.y + r.h), -1) << "nor the gap below it";
    }
    EXPECT_EQ(face::key_at(face::kPanel.x + 10, face::kPanel.y + 10), -1);
}

TEST(WindowFace, KeyboardKeysMapToTheirBoardKeys)
{
    struct Case {
        SDL_Keycode sym;
        SDL_Scancode sc;
        int key;
    };
    const Case cases[] = {
        {SDLK_0, SDL_SCANCODE_0, 0},   {SDLK_5, SDL_SCANCODE_5, 5},     {SDLK_9, SDL_SCANCODE_9, 9},
        {SDLK_a, SDL_SCANCODE_A, 10},  {SDLK_c, SDL_SCANCODE_C, 12},    {SDLK_f, SDL_SCANCODE_F, 15},
        {SDLK_KP_0, SDL_SCANCODE_KP_0, 0}, {SDLK_KP_1, SDL_SCANCODE_KP_1, 1}, {SDLK_KP_9, SDL_SCANCODE_KP_9, 9},
        // The numeric keypad with NumLock off still gives its digits.
        {SDLK_LEFT, SDL_SCANCODE_KP_4, 4},
        {SDLK_g, SDL_SCANCODE_G, -1},  {SDLK_p, SDL_SCANCODE_P, -1},    {SDLK_SPACE, SDL_SCANCODE_SPACE, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SDL_GetScancodeName(c.sc));
        SDL_Keysym k{};
        k.sym = c.sym;
        k.scancode = c.sc;
        EXPECT_EQ(board_key(k), c.key);
    }
}

SDL_Keysym keysym(SDL_Keycode sym, SDL_Scancode sc = SDL_SCANCODE_UNKNOWN)
{
    SDL_Keysym k{};
    k.sym = sym;
    k.scancode = sc;
    return k;
}

TEST(WindowKeyMap, DefaultsAndAFileThatChangesThem)
{
    KeyMap keys;
    EXPECT_EQ(keys.lookup(keysym(SDLK_r)).action, WindowAction::Reset);
    EXPECT_EQ(keys.lookup(keysym(SDLK_TAB)).action, WindowAction::FastHold);
    EXPECT_EQ(keys.lookup(keysym(SDLK_LEFT, SDL_SCANCODE_KP_4)).board_key, 4) << "the keypad by position";
    EXPECT_EQ(keys.lookup(keysym(SDLK_c)).board_key, 12);
    keys.parse("# mine\n"
               "pause = Q          # P and Space no longer pause\n"
               "key C = Right\n"
               "mute = C           # C leaves board key C\n"
               "reset = Keypad 0\n",
               "my.keys");
    EXPECT_EQ(keys.lookup(keysym(SDLK_q)).action, WindowAction::Pause);
    EXPECT_EQ(keys.lookup(keysym(SDLK_p)).action, WindowAction::Nothing);
    EXPECT_EQ(keys.lookup(keysym(SDLK_SPACE)).action, WindowAction::Nothing);
    EXPECT_EQ(keys.lookup(keysym(SDLK_RIGHT)).board_key, 12);
    EXPECT_EQ(keys.lookup(keysym(SDLK_c)).action, WindowAction::Mute);
    EXPECT_EQ(keys.lookup(keysym(SDLK_INSERT, SDL_SCANCODE_KP_0)).action, WindowAction::Reset);
    EXPECT_EQ(keys.lookup(keysym(SDLK_m)).action, WindowAction::Nothing);

    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"pause Q\n", "my.keys: line 1: expected ACTION = KEY"},
        {"\nwarp = W\n", "my.keys: line 2: unknown action 'warp'"},
        {"key G = G\n", "line 1: unknown board key 'g' (keys are 0-9 and A-F)"},
        {"mute = Nosuchkey\n", "line 1: unknown key 'Nosuchkey'"},
        {"mute = M,\n", "line 1: an empty key name"},
    };
    for (const auto& b : bad) {
        KeyMap k;
        try {
            k.parse(std::string("reset = X\n") + b.text, "my.keys");
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            std::string want = b.says;
            if (want.find("line 1") != std::string::npos) want.replace(want.find("line 1"), 6, "line 2");
            else if (want.find("line 2") != std::string::npos) want.replace(want.find("line 2"), 6, "line 3");
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
        EXPECT_EQ(k.lookup(keysym(SDLK_x)).action, WindowAction::Nothing) << "a bad file changes nothing";
    }
}

// A second line for a key or an action would silently undo the first: both
// lines are told. The file's own bytes show escaped.
TEST(WindowKeyMap, AKeyOrActionBoundTwiceIsRefusedNamingBothLines)
{
    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"pause = Q\n# a comment\nmute = M, q\n", "my.keys: line 3: the key 'Q' is bound on line 1 already, to 'pause'"},
        {"key 5 = F7\nkey 6 = Keypad 5, F7\n", "my.keys: line 2: the key 'F7' is bound on line 1 already, to 'key 5'"},
        {"pause = Q\nmute = M\npause = W\n", "my.keys: line 3: 'pause' is bound on line 1 already"},
        {"key c = Right\nkey C = Left\n", "my.keys: line 2: 'key C' is bound on line 1 already"},
        {"screenshot = S, F12, s\n", "my.keys: line 1: the key 'S' is named twice"},
        {"mute = \xff\x1b[2J\n", "my.keys: line 1: unknown key '\\xff\\x1b[2J'"},
        {"\nw\xc3\xa4rp = W\n", "my.keys: line 2: unknown action 'w\xc3\xa4rp'"},
        // What would show nothing, or turn the text around, shows as bytes.
        {"mu\xe2\x80\x8bte = M\n", "my.keys: line 1: unknown action 'mu\\xe2\\x80\\x8bte'"},
        {"mute = \xe2\x80\xaeM\n", "my.keys: line 1: unknown key '\\xe2\\x80\\xaeM'"},
    };
    for (const auto& b : bad) {
        KeyMap k;
        try {
            k.parse(b.text, "my.keys");
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.says, 0), 0u) << e.what();
        }
        EXPECT_EQ(k.lookup(keysym(SDLK_p)).action, WindowAction::Pause) << "a bad file changes nothing";
    }
    // Taking a default key for another action is what the file is for; a
    // byte-order mark and CR LF line ends, as some editors save, are plain lines.
    KeyMap k;
    k.parse("\xEF\xBB\xBFmute = P\r\npause = Q\r\n", "my.keys");
    EXPECT_EQ(k.lookup(keysym(SDLK_p)).action, WindowAction::Mute);
    EXPECT_EQ(k.lookup(keysym(SDLK_q)).action, WindowAction::Pause);
}

class WindowFaceBoard : public LibraryImage {};

TEST_F(WindowFaceBoard, ShowsThePanelLedsDisplayAndHeldKeys)
{
    show_pattern(board);
    std::vector<uint8_t> lum = board.panel().luminance();
    ASSERT_EQ(lum.size(), size_t(kW) * kH);
    ASSERT_GE(std::set<uint8_t>(lum.begin(), lum.end()).size(), 8u) << "the panel shows the grey pattern";

    board.call("led_on", {kLeft});
    board.bus().io_write(kSegsLatch, 0xa4, 1);   // a 2: segments a, b, d, e, g
    Frame f;
    draw_face(board, FaceState{uint16_t(1u << 3 | 1u << 12), false, false}, f);

    unsigned wrong = 0;
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++)
            if (f.at(face::kPanel.x + int(x), face::kPanel.y + int(y)) != grey(lum[y * kW + x])) wrong++;
    EXPECT_EQ(wrong, 0u) << "panel pixels that are not the panel's luminance";

    EXPECT_EQ(centre(f, face::led(0)), face::kLedOn);
    EXPECT_EQ(centre(f, face::led(1)), face::kLedOff);
    for (int bit = 0; bit < 8; bit++)
        EXPECT_EQ(centre(f, face::segment(bit)), (0xa4 >> bit) & 1 ? face::kSegOff : face::kSegOn) << "bit " << bit;
    for (int k = 0; k < 16; k++) {
        face::Rect r = inner(face::key(k));
        EXPECT_EQ(f.at(r.x, r.y), k == 3 || k == 12 ? face::kKeyHeld : face::kKeyUp) << "key " << k;
    }

    board.call("led_toggle", {kLeft | kRight});
    board.bus().io_write(kSegsLatch, 0x7f, 1);   // the dot alone
    draw_face(board, FaceState{}, f);
    EXPECT_EQ(centre(f, face::led(0)), face::kLedOff);
    EXPECT_EQ(centre(f, face::led(1)), face::kLedOn);
    for (int bit = 0; bit < 8; bit++)
        EXPECT_EQ(centre(f, face::segment(bit)), bit == 7 ? face::kSegOn : face::kSegOff) << "bit " << bit;
    for (int k = 0; k < 16; k++) EXPECT_EQ(f.at(inner(face::key(k)).x, inner(face::key(k)).y), face::kKeyUp);
}

TEST_F(WindowFaceBoard, EveryKeyHasItsOwnLabelAndTheStatusTellsTheState)
{
    Frame f;
    draw_face(board, FaceState{}, f);
    for (int a = 0; a < 16; a++)
        for (int b = a + 1; b < 16; b++)
            EXPECT_NE(block(f, face::key(a)), block(f, face::key(b))) << "keys " << a << " and " << b << " look alike";

    std::vector<uint32_t> running = block(f, face::kStatus);
    draw_face(board, FaceState{0, true, false}, f);
    std::vector<uint32_t> paused = block(f, face::kStatus);
    draw_face(board, FaceState{0, false, true}, f);
    std::vector<uint32_t> halted = block(f, face::kStatus);
    EXPECT_NE(running, paused);
    EXPECT_NE(running, halted);
    EXPECT_NE(paused, halted);
    board.run_for(ms(1500));
    draw_face(board, FaceState{}, f);
    EXPECT_NE(block(f, face::kStatus), running) << "the virtual time moved on";
}

// ---- live audio frames ----

class WindowAudio : public ::testing::Test {
protected:
    static constexpr Picos kPeriod = us(64);   // 15625 frames per second
    void SetUp() override { out.set_frame_period(kPeriod); }
    // Frame n as the codec plays it; the raw sample differs, to tell them apart.
    void play(uint64_t n)
    {
        Picos start = n * kPeriod;
        out.record({start, start, int16_t(1000 + n), left(n), 0});
        out.record({start + kPeriod / 2, start, int16_t(-1000), right(n), 1});
    }
    static int16_t left(uint64_t n) { return int16_t(10 * n + 1); }
    static int16_t right(uint64_t n) { return int16_t(-int(10 * n) - 2); }
    std::vector<int16_t> frames(uint64_t from, uint64_t to)   // [from, to)
    {
        std::vector<int16_t> v;
        for (uint64_t n = from; n < to; n++) {
            v.push_back(left(n));
            v.push_back(right(n));
        }
        return v;
    }
    AudioOut out;
    AudioFeed feed;
};

TEST_F(WindowAudio, TakesThePlayedFramesThatHaveEnded)
{
    for (uint64_t n = 0; n < 10; n++) play(n);
    EXPECT_EQ(feed.take(out, 6 * kPeriod - 1), frames(0, 5)) << "frame 5 ends at 6 periods";
    EXPECT_EQ(feed.take(out, 6 * kPeriod), frames(5, 6));
    EXPECT_TRUE(feed.take(out, 6 * kPeriod).empty()) << "nothing twice";
    EXPECT_EQ(feed.take(out, 100 * kPeriod), frames(6, 10));
}

TEST_F(WindowAudio, FillsShortSilencesAndSkipsLongOnes)
{
    play(0);
    play(1);
    play(12);   // ten frames missing
    std::vector<int16_t> want = frames(0, 2);
    want.insert(want.end(), 20, 0);
    std::vector<int16_t> twelve = frames(12, 13);
    want.insert(want.end(), twelve.begin(), twelve.end());
    EXPECT_EQ(feed.take(out, 13 * kPeriod), want);

    uint64_t far = 13 + AudioFeed::kMaxGapFrames + 1;
    play(far);
    EXPECT_EQ(feed.take(out, (far + 1) * kPeriod), frames(far, far + 1)) << "a long pause is not queued as silence";
}

TEST_F(WindowAudio, CompactingKeepsTheFramesNotTaken)
{
    for (uint64_t n = 0; n < 8; n++) play(n);
    EXPECT_EQ(feed.take(out, 4 * kPeriod), frames(0, 4));
    feed.compact(out);
    EXPECT_EQ(out.samples().size(), 8u) << "frames 4 to 7 stay";
    play(8);
    EXPECT_EQ(feed.take(out, 9 * kPeriod), frames(4, 9));

    out.clear();   // a board reset
    play(100);
    EXPECT_EQ(feed.take(out, 101 * kPeriod), frames(100, 101));
}

// ---- under a real X server ----

std::string find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        fs::path p = fs::path(dirs.substr(at, end - at)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return "";
}

int shell(const std::string& cmd)
{
    int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

struct XServer {
    pid_t pid = -1;
    std::string display, why;
    std::string saved_display;
    bool had_display = false;
};
XServer xserver;

// Xvfb picks a free display number itself and writes it to the pipe once it
// accepts clients.
void start_xvfb()
{
    std::string bin = find_program("Xvfb");
    if (bin.empty()) {
        xserver.why = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        xserver.why = "no pipe for Xvfb";
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        ::execl(bin.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2048x1536x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid < 0 || number.empty()) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        xserver.why = "Xvfb did not start";
        return;
    }
    xserver.pid = pid;
    xserver.display = ":" + number;
    const char* d = std::getenv("DISPLAY");
    xserver.had_display = d != nullptr;
    if (d) xserver.saved_display = d;
    ::setenv("DISPLAY", xserver.display.c_str(), 1);
}

void stop_xvfb()
{
    if (xserver.pid <= 0) return;
    ::kill(xserver.pid, SIGTERM);
    ::waitpid(xserver.pid, nullptr, 0);
    xserver.pid = -1;
    if (xserver.had_display)
        ::setenv("DISPLAY", xserver.saved_display.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

// The X window id of a kavio-sim process's window, or "" when none appears
// (bounded only so that a window that never appears fails the test).
std::string window_of(pid_t pid)
{
    std::string found;
    std::string search = "timeout 30 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " --name Kavio";
    if (FILE* f = ::popen(search.c_str(), "r")) {
        char line[64];
        if (std::fgets(line, sizeof line, f)) found = std::to_string(std::strtoul(line, nullptr, 10));
        ::pclose(f);
    }
    return found;
}

// What the X server holds for a window, read with ImageMagick's import.
struct Shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const
    {
        size_t i = 3 * (size_t(y) * size_t(w) + size_t(x));
        return 0xff000000u | uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
    }
};

class WindowOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_xvfb(); }
    static void TearDownTestSuite()
    {
        SDL_Quit();
        stop_xvfb();
    }

    void SetUp() override
    {
        if (xserver.pid <= 0) GTEST_SKIP() << xserver.why;
        dir = scratch_.emplace("kavio-window").path();
        opt.audio = false;
        opt.echo_console = false;
        opt.screenshot_dir = dir;
        opt.state_dir = dir;
    }
    void TearDown() override
    {
        win.reset();
        scratch_.reset();
    }

    void need(const char* tool, const char* package)
    {
        if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed (Debian package " << package << ")";
    }
    void open() { win = std::make_unique<Window>(board, opt); }
    std::string id() const { return std::to_string(win->x11_id()); }
    bool xdo(const std::string& args) { return shell("xdotool " + args + " >/dev/null 2>&1") == 0; }
    void focus() { ASSERT_TRUE(xdo("windowfocus --sync " + id())); }

    // Handles the window's events until `done` holds; false when no event
    // came for a long while.
    bool pump_until(const std::function<bool()>& done)
    {
        SDL_Event e;
        while (!done()) {
            if (!SDL_WaitEventTimeout(&e, 10000)) return false;
            win->handle(e);
        }
        return true;
    }
    // Handles events up to and including the first of `type`.
    bool pump_through(Uint32 type)
    {
        SDL_Event e;
        for (;;) {
            if (!SDL_WaitEventTimeout(&e, 10000)) return false;
            win->handle(e);
            if (e.type == type) return true;
        }
    }

    Shot grab()
    {
        Shot s;
        SDL_GetWindowSize(win->sdl_window(), &s.w, &s.h);
        fs::path raw = dir / "shot.rgb";
        EXPECT_EQ(shell("import -window " + id() + " -depth 8 rgb:" + raw.string() + " 2>/dev/null"), 0);
        std::ifstream in(raw, std::ios::binary);
        s.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_EQ(s.rgb.size(), size_t(s.w) * size_t(s.h) * 3) << "import gave the window's size";
        if (s.rgb.size() != size_t(s.w) * size_t(s.h) * 3) s.w = s.h = 0;
        return s;
    }

    // The window shows the face at placement `p` and black around it.
    void expect_face(const Shot& s, const Frame& f, face::Placement p)
    {
        unsigned wrong = 0;
        std::string first;
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                int fx = x - p.x, fy = y - p.y;
                bool inside = fx >= 0 && fy >= 0 && fx < face::kWidth * p.scale && fy < face::kHeight * p.scale;
                uint32_t want = inside ? f.at(fx / p.scale, fy / p.scale) : face::kLetterbox;
                if (s.at(x, y) == want) continue;
                if (wrong++ < 4) {
                    char b[96];
                    std::snprintf(b, sizeof b, " (%d,%d) %08x not %08x;", x, y, s.at(x, y), want);
                    first += b;
                }
            }
        EXPECT_EQ(wrong, 0u) << "window pixels that differ:" << first;
    }

    Board board;
    WindowOptions opt;
    std::unique_ptr<Window> win;
    std::optional<ScratchDir> scratch_;
    fs::path dir;
};

TEST_F(WindowOnX, ShowsThePanelAtTwiceItsSize)
{
    need("import", "imagemagick");
    board.load(firmware_path("kavio-lib.elf"));
    show_pattern(board);
    open();
    ASSERT_NE(win->x11_id(), 0ul);
    board.bus().io_write(kSegsLatch, 0x92, 1);   // a 5
    board.call("led_on", {kRight});
    win->present();
    Shot s = grab();
    ASSERT_EQ(s.w, 2 * face::kWidth);
    ASSERT_EQ(s.h, 2 * face::kHeight);

    std::vector<uint8_t> lum = board.panel().luminance();
    ASSERT_GE(std::set<uint8_t>(lum.begin(), lum.end()).size(), 8u) << "the panel shows the grey pattern";
    unsigned wrong = 0;
    for (int y = 0; y < 2 * int(kH); y++)
        for (int x = 0; x < 2 * int(kW); x++)
            if (s.at(2 * face::kPanel.x + x, 2 * face::kPanel.y + y) != grey(lum[size_t(y / 2) * kW + size_t(x / 2)]))
                wrong++;
    EXPECT_EQ(wrong, 0u) << "panel pixels on the screen that are not the panel's luminance at 2x";
    expect_face(s, win->frame(), {2, 0, 0});
    face::Rect led = face::led(1), seg = face::segment(1);
    EXPECT_EQ(s.at(2 * (led.x + led.w / 2), 2 * (led.y + led.h / 2)), face::kLedOn);
    EXPECT_EQ(s.at(2 * (seg.x + seg.w / 2), 2 * (seg.y + seg.h / 2)), face::kSegOff) << "a 5 leaves b dark";
}

TEST_F(WindowOnX, AResizedWindowKeepsAWholeZoomCentred)
{
    need("import", "imagemagick");
    board.load(firmware_path("kavio-lib.elf"));
    show_pattern(board);
    open();
    const int w = 3 * face::kWidth + 41, h = 3 * face::kHeight + 30;
    SDL_SetWindowSize(win->sdl_window(), w, h);
    ASSERT_TRUE(pump_until([&] {
        int rw = 0, rh = 0;
        SDL_GetRendererOutputSize(SDL_GetRenderer(win->sdl_window()), &rw, &rh);
        return rw == w && rh == h;
    }));
    win->present();
    Shot s = grab();
    ASSERT_EQ(s.w, w);
    ASSERT_EQ(s.h, h);
    expect_face(s, win->frame(), {3, 20, 15});
}

TEST_F(WindowOnX, KeyboardKeysHoldTheirBoardKeysWhileHeld)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio.elf"));
    board.run_for(ms(100));
    open();
    focus();
    struct Case {
        const char* x_key;
        int key;
    };
    const Case cases[] = {{"7", 7}, {"0", 0}, {"c", 12}, {"F", 15}, {"KP_4", 4}, {"KP_9", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x_key);
        ASSERT_TRUE(xdo("keydown " + std::string(c.x_key)));
        ASSERT_TRUE(pump_until([&] { return win->held() == 1u << c.key; }));
        win->advance(ms(5));
        EXPECT_EQ(board.keypad().held(), 1u << c.key);
        for (int row = 0; row < 4; row++)
            EXPECT_EQ(matrix_row(board, row), row == c.key / 4 ? uint8_t(0xff & ~pressed_bit(c.key)) : 0xff)
                << "row " << row;
        win->present();
        face::Rect r = inner(face::key(c.key));
        EXPECT_EQ(win->frame().at(r.x, r.y), face::kKeyHeld);

        win->advance(ms(100));
        EXPECT_EQ(board.keypad().held(), 1u << c.key) << "held as long as the key is held";
        ASSERT_TRUE(xdo("keyup " + std::string(c.x_key)));
        ASSERT_TRUE(pump_until([&] { return win->held() == 0; }));
        win->advance(ms(5));
        EXPECT_EQ(board.keypad().held(), 0u);
        for (int row = 0; row < 4; row++) EXPECT_EQ(matrix_row(board, row), 0xff);
        win->present();
        EXPECT_EQ(win->frame().at(r.x, r.y), face::kKeyUp);
    }
}

// The firmware's own keypad interrupt reads the press and its length.
class WindowOnXFirmware : public WindowOnX {
protected:
    void SetUp() override
    {
        WindowOnX::SetUp();
        if (IsSkipped()) return;
        need("xdotool", "xdotool");
        if (IsSkipped()) return;
        board.load(firmware_path("kavio-lib.elf"));
        board.call("sys_init");
        board.call("keypad_init");
        board.call("keypad_open", {board.symbol("test_keypad_isr")});
        open();
        focus();
    }
    uint32_t key_count() { return board.peek32(board.symbol("test_key_count")); }
    uint8_t key(int i) { return board.peek8(board.symbol("test_keys") + uint32_t(i)); }
    uint16_t key_ms(int i) { return board.peek16(board.symbol("test_key_ms") + 2 * uint32_t(i)); }
};

TEST_F(WindowOnXFirmware, APressLastsAsLongAsTheKeyIsHeld)
{
    ASSERT_TRUE(xdo("keydown b"));
    ASSERT_TRUE(pump_until([&] { return win->held() != 0; }));
    win->advance(ms(320));
    ASSERT_TRUE(xdo("keyup b"));
    ASSERT_TRUE(pump_until([&] { return win->held() == 0; }));
    win->advance(ms(300));
    ASSERT_FALSE(board.fatal()) << board.fatal_message();
    ASSERT_EQ(key_count(), 1u);
    EXPECT_EQ(key(0), 0xbu);
    EXPECT_NEAR(key_ms(0), 320, 1);
}

TEST_F(WindowOnXFirmware, ATapQuickerThanAFrameStillReachesTheFirmware)
{
    ASSERT_TRUE(xdo("key 5"));
    ASSERT_TRUE(pump_through(SDL_KEYUP));
    win->advance(ms(300));
    ASSERT_EQ(key_count(), 1u);
    EXPECT_EQ(key(0), 0x5u);
    EXPECT_NEAR(key_ms(0), to_ms(Window::kMinPress), 1);
}

// With a debugger the window stays live: HALTED while the debugger has the
// board stopped (and while one is awaited), keys taken then, and applied at
// the virtual time the board runs again.
TEST_F(WindowOnX, StaysLiveWhileTheDebuggerHasTheBoardStopped)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio-lib.elf"));
    board.call("sys_init");
    board.call("keypad_init");
    board.call("keypad_open", {board.symbol("test_keypad_isr")});
    GdbServer server(board, "127.0.0.1", 0);
    Driver driver(board, &server);
    opt.driver = &driver;
    open();
    focus();
    auto key_count = [&] { return board.peek32(board.symbol("test_key_count")); };
    auto key = [&](int i) { return board.peek8(board.symbol("test_keys") + uint32_t(i)); };
    auto key_ms = [&](int i) { return board.peek16(board.symbol("test_key_ms") + 2 * uint32_t(i)); };
    auto shows_halted = [&] {
        Frame want;
        draw_face(board, FaceState{0, false, true}, want);
        win->present();
        return win->frame().pixels == want.pixels;
    };
    const Picos t0 = board.now();
    win->advance(ms(50));
    EXPECT_EQ(board.now(), t0) << "nothing runs before a debugger comes";
    EXPECT_TRUE(win->debugger_holds());
    EXPECT_TRUE(shows_halted());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto say = [&](const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); };
    win->advance(ms(20));   // accepts the debugger, which has the board stopped
    ASSERT_TRUE(xdo("key 5"));
    ASSERT_TRUE(pump_through(SDL_KEYUP));
    win->advance(ms(20));
    EXPECT_EQ(board.now(), t0);
    EXPECT_TRUE(shows_halted());
    EXPECT_EQ(key_count(), 0u);

    say("$c#63");
    win->advance(ms(300));
    EXPECT_FALSE(win->debugger_holds());
    EXPECT_GE(board.now(), t0 + ms(299));
    ASSERT_EQ(key_count(), 1u) << "the key pressed while halted reached the board";
    EXPECT_EQ(key(0), 0x5u);
    EXPECT_NEAR(key_ms(0), to_ms(Window::kMinPress), 1);

    say("\x03");
    win->advance(ms(20));
    EXPECT_TRUE(win->debugger_holds()) << "the interrupt stopped the board";
    ::close(fd);
    win->advance(ms(20));
    EXPECT_FALSE(win->debugger_holds()) << "gone without a word: the board runs on";
}

TEST_F(WindowOnX, ClickingAKeyHoldsItUntilTheButtonComesUp)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio.elf"));
    open();
    face::Rect r = face::key(9);
    std::string at = std::to_string(2 * (r.x + r.w / 2)) + " " + std::to_string(2 * (r.y + r.h / 2));
    ASSERT_TRUE(xdo("mousemove --sync --window " + id() + " " + at));
    ASSERT_TRUE(xdo("mousedown 1"));
    ASSERT_TRUE(pump_until([&] { return win->held() != 0; }));
    EXPECT_EQ(win->held(), 1u << 9);
    win->advance(ms(60));
    EXPECT_EQ(matrix_row(board, 2), uint8_t(0xff & ~pressed_bit(9)));
    ASSERT_TRUE(xdo("mouseup 1"));
    ASSERT_TRUE(pump_until([&] { return win->held() == 0; }));
    win->advance(ms(5));
    EXPECT_EQ(matrix_row(board, 2), 0xff);

    // A click beside the keys holds nothing.
    ASSERT_TRUE(xdo("mousemove --sync --window " + id() + " 100 100"));
    ASSERT_TRUE(xdo("mousedown 1"));
    ASSERT_TRUE(pump_through(SDL_MOUSEBUTTONDOWN));
    EXPECT_EQ(win->held(), 0u);
    ASSERT_TRUE(xdo("mouseup 1"));
    ASSERT_TRUE(pump_through(SDL_MOUSEBUTTONUP));
    win->advance(ms(5));
    EXPECT_EQ(board.keypad().held(), 0u);
}

TEST_F(WindowOnX, PauseScreenshotAndQuitKeys)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio.elf"));
    std::ofstream(dir / "kavio-screenshot-000.png") << "taken before";
    open();
    focus();

    ASSERT_TRUE(xdo("key p"));
    ASSERT_TRUE(pump_until([&] { return win->paused(); }));
    Picos t = board.now();
    win->advance(ms(100));
    EXPECT_EQ(board.now(), t) << "no virtual time passes while paused";
    win->present();
    EXPECT_NE(std::string(SDL_GetWindowTitle(win->sdl_window())).find("paused"), std::string::npos);
    ASSERT_TRUE(xdo("key space"));
    ASSERT_TRUE(pump_until([&] { return !win->paused(); }));
    win->advance(ms(100));
    EXPECT_GE(board.now(), t + ms(100));
    EXPECT_LT(board.now(), t + ms(100) + us(10)) << "the run ends with the instruction that reaches its end";

    ASSERT_TRUE(xdo("key F12"));
    ASSERT_TRUE(pump_until([&] { return win->screenshots().size() == 1; }));
    ASSERT_TRUE(xdo("key s"));
    ASSERT_TRUE(pump_until([&] { return win->screenshots().size() == 2; }));
    EXPECT_EQ(win->screenshots()[0], dir / "kavio-screenshot-001.png") << "an existing file is not overwritten";
    EXPECT_EQ(win->screenshots()[1], dir / "kavio-screenshot-002.png");
    for (const auto& p : win->screenshots()) {
        std::ifstream in(p, std::ios::binary);
        std::vector<unsigned char> head(24);
        in.read(reinterpret_cast<char*>(head.data()), 24);
        ASSERT_TRUE(in) << p;
        EXPECT_EQ(std::string(head.begin() + 1, head.begin() + 4), "PNG");
        auto be32 = [&](int i) {
            return uint32_t(head[i]) << 24 | uint32_t(head[i + 1]) << 16 | uint32_t(head[i + 2]) << 8 | head[i + 3];
        };
        EXPECT_EQ(be32(16), kW);
        EXPECT_EQ(be32(20), kH);
    }

    EXPECT_FALSE(win->quit());
    ASSERT_TRUE(xdo("key Escape"));
    ASSERT_TRUE(pump_until([&] { return win->quit(); }));
    EXPECT_EQ(win->exit_status(), 0);
}

// F5 saves the board into the quick-save file of the screenshot folder and F9
// loads it back: the run goes on from there as it went the first time (a
// key tap to come included). A file of another kind at that name is never
// replaced, nor loaded.
TEST_F(WindowOnX, QuickSaveKeysSaveAndLoadTheBoard)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio.elf"));
    load_media(board, default_media_dir());
    board.keypad().tap(1, ms(4500), ms(120));   // the Music menu, after the save
    open();
    focus();
    auto key = [&](const char* name, const char* note) {
        ASSERT_TRUE(xdo(std::string("key ") + name));
        ASSERT_TRUE(pump_until([&] { return win->note() == note; })) << name << ": " << win->note();
    };
    const fs::path quick = dir / Window::kQuickState;
    win->advance(seconds(4));
    key("F5", "STATE SAVED");
    const Picos saved = board.now();
    std::ifstream in(quick, std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, "KAVSTATE");
    win->advance(seconds(2));
    const Picos end = board.now();
    const std::vector<uint8_t> panel = board.panel().levels();
    const std::string console = board.console();
    key("F9", "STATE LOADED");
    EXPECT_EQ(board.now(), saved);
    win->advance(end - saved);
    EXPECT_EQ(board.now(), end);
    EXPECT_TRUE(board.panel().levels() == panel) << "the same screen (the Music menu)";
    EXPECT_EQ(board.console(), console);

    fs::remove(quick);
    std::ofstream(quick) << "precious";
    key("F5", "NOT SAVED");
    key("F9", "NOT LOADED");
    EXPECT_EQ(board.now(), end);
    std::ifstream kept(quick);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "precious");
}

TEST_F(WindowOnX, TheConsoleToggleGivesTheKeyboardToTheConsole)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("console-echo.elf"));
    board.run_for(ms(5));
    open();
    focus();
    // Handles the window's events and runs the board until the console ends
    // with `text` (or 10 s have passed).
    auto echoes = [&](const std::string& text) {
        for (int i = 0; i < 2000; i++) {
            SDL_Event e;
            while (SDL_PollEvent(&e)) win->handle(e);
            win->advance(ms(2));
            const std::string& c = board.console();
            if (c.size() >= text.size() && c.compare(c.size() - text.size(), text.size(), text) == 0) return true;
            SDL_Delay(5);
        }
        return false;
    };

    ASSERT_TRUE(xdo("key F2"));
    ASSERT_TRUE(pump_until([&] { return win->console_focus(); }));
    win->present();
    face::Rect t = face::kConsoleToggle;
    EXPECT_EQ(win->frame().at(t.x, t.y), face::kKeyHeld) << "the toggle shows the console has the keyboard";
    ASSERT_TRUE(xdo("type 'a1 sP'"));
    ASSERT_TRUE(xdo("key Return BackSpace ctrl+c"));
    EXPECT_TRUE(echoes("a1 sP\r\b\x03")) << board.console();
    EXPECT_EQ(board.keypad().held(), 0u) << "1 went to the console, not to the keypad";
    EXPECT_FALSE(win->paused()) << "P and Space are text while the console has the keyboard";
    EXPECT_TRUE(win->screenshots().empty()) << "so is S";

    // Escape gives the keyboard back without quitting; a click on the toggle
    // takes it again.
    ASSERT_TRUE(xdo("key Escape"));
    ASSERT_TRUE(pump_until([&] { return !win->console_focus(); }));
    EXPECT_FALSE(win->quit());
    ASSERT_TRUE(xdo("keydown 1"));
    ASSERT_TRUE(pump_until([&] { return win->held() == 1u << 1; }));
    ASSERT_TRUE(xdo("keyup 1"));
    ASSERT_TRUE(pump_until([&] { return win->held() == 0; }));
    std::string at = std::to_string(2 * (t.x + t.w / 2)) + " " + std::to_string(2 * (t.y + t.h / 2));
    ASSERT_TRUE(xdo("mousemove --sync --window " + id() + " " + at + " click 1"));
    ASSERT_TRUE(pump_until([&] { return win->console_focus(); }));
    ASSERT_TRUE(xdo("type 'z'"));
    EXPECT_TRUE(echoes("\x03z")) << board.console();
}

TEST_F(WindowOnX, ResetFastForwardFrameMuteFullScreenAndConsoleKeys)
{
    need("xdotool", "xdotool");
    board.load(firmware_path("kavio.elf"));
    open();
    focus();
    auto press = [&](const char* key, const std::function<bool()>& done) {
        EXPECT_TRUE(xdo(std::string("key ") + key)) << key;
        EXPECT_TRUE(pump_until(done)) << key;
    };

    win->advance(ms(300));
    unsigned resets = board.resets();
    press("r", [&] { return board.resets() == resets + 1; });
    EXPECT_EQ(board.cpu().pc(), board.symbol("main")) << "the board starts again";

    press("g", [&] { return win->fast(); });
    win->present();
    Frame fast;
    draw_face(board, FaceState{.held = 0, .paused = false, .halted = false, .fast = true, .muted = false}, fast);
    EXPECT_EQ(win->frame().pixels, fast.pixels) << "the status says FAST";
    press("g", [&] { return !win->fast(); });
    ASSERT_TRUE(xdo("keydown Tab"));
    ASSERT_TRUE(pump_until([&] { return win->fast(); }));
    ASSERT_TRUE(xdo("keyup Tab"));
    ASSERT_TRUE(pump_until([&] { return !win->fast(); }));

    // Paused, N runs one frame and stays paused.
    press("p", [&] { return win->paused(); });
    Picos t = board.now();
    press("n", [&] { return board.now() > t; });
    EXPECT_TRUE(win->paused());
    EXPECT_GE(board.now() - t, ms(16));
    EXPECT_LT(board.now() - t, ms(17) + us(10));

    press("m", [&] { return win->muted(); });
    press("m", [&] { return !win->muted(); });
    press("F11", [&] { return win->fullscreen(); });
    press("F11", [&] { return !win->fullscreen(); });

    press("space", [&] { return !win->paused(); });
    win->advance(ms(100));
    press("F3", [&] { return win->console_strip(); });
    win->present();
    EXPECT_EQ(win->frame().height, face::kHeight + ConsoleView::kHeight);
    auto lines = win->console_lines();
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("*****"), std::string::npos) << "the banner the player sent: " << all;
    press("F3", [&] { return !win->console_strip(); });
    win->present();
    EXPECT_EQ(win->frame().height, face::kHeight);
}

// A window session recorded as kavio-sim --window --record runs it: the
// run's plan (a key script played as a demo, --stop-on) in a Recorder, the
// inputs in a SessionRecord, and its replay, headless, on a board of its own.
class WindowOnXRecording : public WindowOnX {
protected:
    void start(const char* image, const std::string& script = "", const std::string& stop_on = "")
    {
        board.load(firmware_path(image));
        plan.end = opt.end;
        plan.script = parse_key_script(script);
        plan.stop_on_console = stop_on;
        rec = std::make_unique<Recorder>(board, plan);
        record.emplace(keys);
        for (const KeyAction& a : plan.script) record->script(a);
        if (!stop_on.empty()) record->stop_on(stop_on);
        opt.recorder = rec.get();
        opt.record = &*record;
        open();
    }
    // The session's end as kavio-sim makes it; the recorded key script.
    HeadlessResult finish()
    {
        rec->end("the window was closed");
        HeadlessResult r = rec->finish();
        record->finish(board.now());
        return r;
    }
    HeadlessResult replay(Board& again, const char* image)
    {
        again.load(firmware_path(image));
        HeadlessOptions o;
        o.end = kNever;
        o.script = load_key_script(keys.string());
        return run_headless(again, o);
    }
    size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }

    ScratchDir session_dir{"kavio-session"};
    fs::path keys = session_dir / "session.keys";
    HeadlessOptions plan;
    std::unique_ptr<Recorder> rec;
    std::optional<SessionRecord> record;
};

// R while a demo script's reset is still to come: the board's button holds
// one press, yet both resets are made, each at its time, as the replay makes
// them.
TEST_F(WindowOnXRecording, AResetKeyKeepsTheDemoScriptsResetToCome)
{
    need("xdotool", "xdotool");
    opt.end = ms(900);
    opt.fast = true;
    start("kavio.elf", "0.6 reset\n");
    focus();
    win->advance(ms(200));
    ASSERT_TRUE(xdo("key r"));
    ASSERT_TRUE(pump_through(SDL_KEYUP));
    win->advance(ms(100));
    EXPECT_EQ(board.resets(), 1u) << "the window's reset, at the next whole microsecond";
    EXPECT_EQ(win->run(), 0);
    EXPECT_EQ(board.resets(), 2u) << "the script's reset too";
    const HeadlessResult live = finish();
    ASSERT_EQ(live.exit, kExitDone) << live.reason;
    const std::string banner = "Brix Firmware 0.01";
    EXPECT_EQ(count(board.console(), banner), 3u) << board.console();
    Board again;
    const HeadlessResult r = replay(again, "kavio.elf");
    ASSERT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(again.resets(), 2u);
    EXPECT_EQ(r.ended_at, board.now());
    EXPECT_TRUE(again.console() == board.console()) << again.console();
}

// A session that --stop-on ends runs on to the next whole microsecond, where
// its recorded stop is and where its replay's last slice ends: the same
// picosecond, the same console.
TEST_F(WindowOnXRecording, AStopOnTextEndsTheSessionWhereItsReplayEnds)
{
    opt.fast = true;
    start("kavio.elf", "", "Memoria total usada");
    EXPECT_EQ(win->run(), 0);
    const HeadlessResult live = finish();
    ASSERT_EQ(live.exit, kExitDone) << live.reason;
    EXPECT_EQ(live.reason, "the console showed \"Memoria total usada\"");
    const std::vector<KeyAction> script = load_key_script(keys.string());
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.front().kind, KeyAction::Kind::StopOn) << "the replay stops on the text too";
    EXPECT_EQ(script.front().text, "Memoria total usada");
    EXPECT_EQ(script.back().kind, KeyAction::Kind::Stop);
    EXPECT_GE(board.now(), script.back().at) << "the session ran to its stop";
    Board again;
    const HeadlessResult r = replay(again, "kavio.elf");
    ASSERT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(r.reason, live.reason);
    EXPECT_EQ(r.ended_at, board.now()) << "the replay ends where the session did";
    EXPECT_TRUE(again.console() == board.console()) << again.console();
}

// R on a board that stopped (main returned): the board starts again where it
// stopped and the session goes on, its captures too; the recording keeps the
// reset as a restart, so the replay goes on from the same stop as well.
TEST_F(WindowOnXRecording, AResetOfTheStoppedBoardGoesOnInTheReplay)
{
    need("xdotool", "xdotool");
    start("probe-hello_return.elf");
    focus();
    win->advance(ms(100));
    ASSERT_TRUE(win->halted());
    ASSERT_TRUE(xdo("key r"));
    ASSERT_TRUE(pump_through(SDL_KEYUP));
    EXPECT_FALSE(win->halted());
    win->advance(ms(100));
    EXPECT_FALSE(win->quit()) << "the session goes on";
    EXPECT_TRUE(win->halted()) << "main returned again";
    const HeadlessResult live = finish();
    EXPECT_EQ(live.exit, kExitDone) << live.reason;
    const std::string words = "probe: last words before main returns";
    EXPECT_EQ(count(board.console(), words), 2u) << board.console();
    std::ifstream in(keys);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" restart\n"), std::string::npos) << text;
    Board again;
    const HeadlessResult r = replay(again, "probe-hello_return.elf");
    EXPECT_EQ(r.exit, kExitDone) << r.reason;
    EXPECT_EQ(r.reason, "main returned");
    EXPECT_EQ(again.resets(), 1u);
    EXPECT_EQ(r.ended_at, board.now());
    EXPECT_TRUE(again.console() == board.console()) << again.console();
}

// A fatal error does not stop the window's board: it runs on, flashing its
// display, until R starts it again. The recording keeps each as a continue,
// so that the replay's board, which stops at a fatal error, runs on too.
TEST_F(WindowOnXRecording, ABoardThatRunsOnThroughAFatalErrorDoesSoInTheReplay)
{
    need("xdotool", "xdotool");
    opt.end = ms(600);
    opt.fast = true;
    start("fault-fatal_swi.elf");
    focus();
    win->advance(ms(200));
    ASSERT_TRUE(board.fatal()) << board.console();
    EXPECT_FALSE(win->halted()) << "the display flashes on";
    ASSERT_TRUE(xdo("key r"));
    ASSERT_TRUE(pump_through(SDL_KEYUP));
    win->advance(ms(200));
    EXPECT_FALSE(win->quit());
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_EQ(win->run(), 1) << "the board shows its fatal error at the end";
    const HeadlessResult live = finish();
    EXPECT_EQ(live.exit, kExitFailed) << "the board shows its fatal error at the end";
    const std::string message = "ejecutando isr_SWI_dummy";
    EXPECT_EQ(count(board.console(), message), 2u) << board.console();
    std::ifstream in(keys);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(text, " continue\n"), 2u) << text;
    Board again;
    const HeadlessResult r = replay(again, "fault-fatal_swi.elf");
    EXPECT_EQ(r.exit, kExitFailed);
    EXPECT_EQ(r.reason, "fatal error on the board: " + message);
    EXPECT_EQ(again.resets(), 1u);
    EXPECT_EQ(r.ended_at, board.now());
    EXPECT_TRUE(again.console() == board.console()) << again.console();
    EXPECT_TRUE(again.panel().levels() == board.panel().levels()) << "the display at the same point of its flashing";
}

// R on a board stopped again and again, once followed at once by R on the
// board running again: each restart, and the reset in the microsecond of a
// restart, replay at their times.
TEST_F(WindowOnXRecording, RestartsAndAResetRightAfterOneReplayAsMade)
{
    need("xdotool", "xdotool");
    start("probe-hello_return.elf");
    focus();
    for (int i = 0; i < 3; i++) {
        win->advance(ms(100));
        ASSERT_TRUE(win->halted());
        ASSERT_TRUE(xdo(i == 1 ? "key r r" : "key r"));
        ASSERT_TRUE(pump_through(SDL_KEYUP));
        if (i == 1) {
            ASSERT_TRUE(pump_through(SDL_KEYUP));
        }
    }
    win->advance(ms(100));
    const HeadlessResult live = finish();
    std::ifstream in(keys);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(text, " restart\n"), 3u) << text;
    EXPECT_EQ(count(text, " reset\n"), 1u) << text;
    EXPECT_EQ(board.resets(), 4u);
    Board again;
    const HeadlessResult r = replay(again, "probe-hello_return.elf");
    EXPECT_EQ(r.exit, live.exit) << r.reason;
    EXPECT_EQ(r.reason, "main returned");
    EXPECT_EQ(again.resets(), board.resets());
    EXPECT_EQ(r.ended_at, board.now());
    EXPECT_TRUE(again.console() == board.console()) << again.console();
}

// --stop-on text in a fatal error's message ends the session at the fatal
// error, where the replay, stopping on the same text, ends too with the same
// result: not a slice later.
TEST_F(WindowOnXRecording, AStopOnTextInAFatalErrorEndsTheSessionThere)
{
    opt.end = ms(600);
    opt.fast = true;
    start("fault-fatal_swi.elf", "", "isr_SWI_dummy");
    win->run();
    const HeadlessResult live = finish();
    EXPECT_EQ(live.exit, kExitDone) << live.reason;
    EXPECT_EQ(live.reason, "the console showed \"isr_SWI_dummy\"");
    Board again;
    const HeadlessResult r = replay(again, "fault-fatal_swi.elf");
    EXPECT_EQ(r.exit, live.exit);
    EXPECT_EQ(r.reason, live.reason);
    EXPECT_EQ(r.ended_at, board.now());
    EXPECT_TRUE(again.console() == board.console()) << again.console();
    EXPECT_TRUE(again.panel().levels() == board.panel().levels());
}

// ---- the command ----

struct SimRun {
    int status;
    std::string out, err;
};

// With `piped`, standard input is a pipe holding those bytes.
SimRun run_sim(const std::string& env, const std::string& args, const fs::path& scratch,
               const std::string* piped = nullptr)
{
    fs::path out = scratch / "out", err = scratch / "err";
    const std::string cmd = env + " " + KAVIO_SIM + " " + args + " >" + out.string() + " 2>" + err.string();
    int status = -1;
    if (!piped) {
        status = shell(cmd);
    } else {
        const int raw = shell_with_input(cmd, *piped);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return {status, slurp(out), slurp(err)};
}

TEST_F(WindowOnX, CommandPrintsTheConsoleAsAHeadlessRunDoes)
{
    SimRun window = run_sim("SDL_AUDIODRIVER=dummy", "--window --time 0.3", dir);
    SimRun headless = run_sim("", "--headless --time 0.3", dir);
    EXPECT_EQ(window.status, 0) << window.err;
    ASSERT_EQ(headless.status, 0) << headless.err;
    ASSERT_FALSE(headless.out.empty());
    auto first = std::mismatch(window.out.begin(), window.out.end(), headless.out.begin(), headless.out.end()).first;
    size_t differ = size_t(first - window.out.begin());
    EXPECT_EQ(window.out.size(), headless.out.size());
    EXPECT_EQ(differ, window.out.size()) << "the same virtual time prints the same console; they differ from byte "
                                         << differ;
}

// A timed window whose board stops (here main returns) ends there, as the
// headless run does: the board's time stands still from then on.
TEST_F(WindowOnX, CommandWithATimeEndsWhereTheBoardStops)
{
    const std::string probe = std::string(KAVIO_FIRMWARE_DIR) + "/probe-hello_return.elf --no-media -t 30";
    SimRun window = run_sim("SDL_AUDIODRIVER=dummy timeout 60", probe + " --window", dir);
    SimRun headless = run_sim("", probe, dir);
    ASSERT_NE(window.status, 124) << "the window stayed open";
    EXPECT_EQ(window.status, headless.status) << window.err;
    EXPECT_EQ(window.out, headless.out);
    // Both stop once the UART has sent main's last words.
    auto stop_time = [](const std::string& err) {
        size_t at = err.find("stopped at ");
        return at == std::string::npos ? std::string("none") : err.substr(at, err.find(' ', at + 11) - at);
    };
    EXPECT_NE(stop_time(headless.err), "none") << headless.err;
    EXPECT_EQ(stop_time(window.err), stop_time(headless.err)) << window.err;
}

// The window tells a fatal error at the moment it came (its board runs on,
// showing it), the time at which the headless run stops.
TEST_F(WindowOnX, CommandTellsAFatalErrorWhenItCame)
{
    const std::string image = std::string(KAVIO_FIRMWARE_DIR) + "/fault-fatal_swi.elf -t 0.3";
    SimRun window = run_sim("SDL_AUDIODRIVER=dummy timeout 60", image + " --window", dir);
    SimRun headless = run_sim("", image, dir);
    EXPECT_EQ(headless.status, 1) << headless.err;
    auto time_after = [](const std::string& err, const std::string& what) {
        size_t at = err.find(what);
        return at == std::string::npos ? std::string("none") : err.substr(at + what.size(), err.find(' ', at + what.size()) - at - what.size());
    };
    const std::string when = time_after(headless.err, "stopped at ");
    EXPECT_NE(when, "none") << headless.err;
    EXPECT_EQ(time_after(window.err, "fatal error on the board at "), when) << window.err;
}

// A key script in the window is a demo: it plays at its virtual times, and
// the captures are those of the same script run headless.
TEST_F(WindowOnX, CommandPlaysAKeyScriptAndWritesItsCaptures)
{
    fs::path keys = dir / "demo.keys";
    std::ofstream(keys) << "3.5 tap 1   # Music\n+0.6 shot music.png\n+0.1 stop\n";
    SimRun window = run_sim("SDL_AUDIODRIVER=dummy", "--window -q --keys " + keys.string() + " --out " + (dir / "w").string(), dir);
    SimRun headless = run_sim("", "-q --keys " + keys.string() + " --out " + (dir / "h").string(), dir);
    ASSERT_EQ(window.status, 0) << window.err;
    ASSERT_EQ(headless.status, 0) << headless.err;
    EXPECT_NE(window.err.find("the run reached its end at 4.200 s"), std::string::npos) << window.err;
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string shot = slurp(dir / "w" / "music.png");
    EXPECT_FALSE(shot.empty());
    EXPECT_EQ(shot, slurp(dir / "h" / "music.png")) << "the same screen at the same virtual time";
    EXPECT_EQ(slurp(dir / "w" / "console.txt"), slurp(dir / "h" / "console.txt"));
}

// Fast-forward is not paced: 30 s of virtual time take far less than 30 s.
TEST_F(WindowOnX, CommandFastForwardsAsFastAsTheHostAllows)
{
    auto start = std::chrono::steady_clock::now();
    SimRun fast = run_sim("SDL_AUDIODRIVER=dummy", "--window -q --fast -t 30", dir);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fast.status, 0) << fast.err;
    EXPECT_LT(wall, 15.0);
    EXPECT_EQ(run_sim("", "--fast -t 1", dir).status, 2) << "a window option without the window is refused";
}

// The sound device is never left without samples while a song plays: what it
// plays holds no silence the board did not play (SDL's disk driver takes the
// samples at the device's own pace).
TEST_F(WindowOnX, CommandAudioFollowsTheSoundDeviceWithoutGaps)
{
#ifdef KAVIO_SANITIZED
    GTEST_SKIP() << "the sanitizers slow the simulator too much for a sound device that plays in real time";
#endif
    fs::path keys = dir / "play.keys", raw = dir / "device.raw";
    std::ofstream(keys) << "3.5 tap 1\n+1 tap 1   # Play All\n+5.5 stop\n";
    SimRun run = run_sim("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw.string(),
                         "--window -q --keys " + keys.string() + " --out " + (dir / "o").string(), dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // A host too slow for the board starves any sound device; the window
    // says so.
    if (run.err.find("could not keep up with the board") != std::string::npos ||
        run.err.find("fell behind, the gaps are not the board's") != std::string::npos)
        GTEST_SKIP() << run.err;
    auto read_all = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Silences of 5 ms or more between the first sound and `frames` later.
    auto silences = [](const std::string& bytes, size_t from_byte, size_t frames) {
        size_t n = (bytes.size() - from_byte) / 4, first = n, count = 0, run = 0;
        auto zero = [&](size_t f) { return std::memcmp(bytes.data() + from_byte + 4 * f, "\0\0\0\0", 4) == 0; };
        for (size_t f = 0; f < n && first == n; f++)
            if (!zero(f)) first = f;
        for (size_t f = first; f < std::min(n, first + frames); f++) {
            if (zero(f)) {
                run++;
                continue;
            }
            count += run >= 78;
            run = 0;
        }
        return std::make_pair(count, n - std::min(n, first));
    };
    // The first five seconds of the song; paced by the wall clock, the
    // device ran dry every 2-3 s.
    const size_t span = 5 * 15625;
    auto board_side = silences(read_all(dir / "o" / "audio.wav"), 44, span);
    auto device_side = silences(read_all(raw), 0, span);
    ASSERT_GE(board_side.second, span) << "the song played";
    ASSERT_GE(device_side.second, span) << "the device played it";
    EXPECT_EQ(device_side.first, board_side.first) << "silences the device added";
}

// The window with a debugger, as a user runs them: the window is there
// while gdb attaches, gdb continues the board, and --time ends the run with
// gdb told that the program exited.
TEST_F(WindowOnX, CommandWithADebuggerEndsAtItsTimeAndTellsTheDebugger)
{
    if (shell("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
    need("xdotool", "xdotool");
    fs::path gdb_out = dir / "gdb.out", found = dir / "found", err = dir / "sim.err";
    // The window is looked for while the simulator waits for gdb.
    int status = shell(start_sim_for_gdb("SDL_AUDIODRIVER=dummy " + std::string(KAVIO_SIM) + " --window -q --gdb 0 -t 1", err) +
                       "timeout 10 xdotool search --sync --name Kavio >" + found.string() +
                       " 2>&1; timeout 60 gdb-multiarch -batch -nx -ex \"target remote 127.0.0.1:$port\" -ex continue " +
                       firmware_path("kavio.elf") + " >" + gdb_out.string() + " 2>&1; wait $sim");
    std::ifstream in(gdb_out);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream f(found), e(err);
    std::string window_id((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string sim_said((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << sim_said << said;
    EXPECT_FALSE(window_id.empty()) << "no window while waiting for the debugger";
    EXPECT_NE(said.find("kavio-sim: the run reached its end"), std::string::npos) << said;
    EXPECT_NE(said.find("exited normally"), std::string::npos) << said;
}

// main returning under gdb ends the window's run as a headless one ends:
// its last words sent first, the same time told.
TEST_F(WindowOnX, CommandWithADebuggerEndsWhereMainReturnedWithItsLastWords)
{
    if (shell("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string image = firmware_path("probe-hello_return.elf");
    const fs::path out = dir / "sim.out", err = dir / "sim.err", gdb_out = dir / "gdb.out";
    int status = shell(start_sim_for_gdb("SDL_AUDIODRIVER=dummy timeout 60 " + std::string(KAVIO_SIM) + " " + image +
                                             " --no-media --window --gdb 0 >" + out.string(),
                                         err) +
                       "timeout 60 gdb-multiarch -batch -nx -ex \"target remote 127.0.0.1:$port\" -ex continue " + image +
                       " >" + gdb_out.string() + " 2>&1; wait $sim");
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string said = slurp(err);
    EXPECT_EQ(status, 0) << said << slurp(gdb_out);
    EXPECT_NE(slurp(gdb_out).find("exited normally"), std::string::npos) << slurp(gdb_out);
    SimRun headless = run_sim("", image + " --no-media", dir);
    EXPECT_EQ(slurp(out), headless.out) << "the last words too";
    const size_t at = headless.err.find("stopped at ");
    ASSERT_NE(at, std::string::npos) << headless.err;
    const std::string when = headless.err.substr(at + 11, headless.err.find(' ', at + 11) - at - 11);
    EXPECT_NE(said.find("main returned at " + when + " s"), std::string::npos) << said;
}

TEST_F(WindowOnX, CommandQuitsWithEscape)
{
    need("xdotool", "xdotool");
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(KAVIO_SIM, "kavio-sim", "--window", "-q", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string found = window_of(pid);
    // A real key event (XTest) to the focused window.
    bool sent = !found.empty() && xdo("windowfocus --sync " + found) && xdo("key Escape");
    if (!sent) ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
}

// A session driven by real X input (keys held and tapped, text typed on the
// console) and recorded replays headless bit for bit: the panel every 20 ms
// (the GIF of both runs), the screens, the audio and the console.
// A session recorded with --stop-on replays with its result, the text seen
// or not: the replay needs no --stop-on, and another one is refused.
TEST_F(WindowOnX, CommandRecordedWithAStopOnTextReplaysWithItsResult)
{
    const std::string probe = std::string(KAVIO_FIRMWARE_DIR) + "/probe-hello_return.elf --no-media";
    const fs::path keys = dir / "session.keys";
    const struct {
        std::string run;
        int status;
    } cases[] = {
        {"--fast -t 5 --stop-on 'Memoria total usada'", 0},   // seen: the session ends there
        {"--fast -t 0.5 --stop-on 'never printed'", 3},        // its time ran out first
        {probe + " -t 1 --stop-on 'never printed'", 3},        // main returned first
    };
    auto last_line = [](const std::string& err) {
        size_t end = err.find_last_not_of('\n');
        size_t from = err.rfind("\nkavio-sim: ", end);
        return from == std::string::npos ? err : err.substr(from + 1, err.find('\n', from + 1) - from - 1);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        fs::remove(keys);
        SimRun live = run_sim("SDL_AUDIODRIVER=dummy", "--window -q --record " + keys.string() + " " + c.run, dir);
        ASSERT_EQ(live.status, c.status) << live.err;
        const bool probed = c.run.rfind(probe, 0) == 0;
        SimRun replay = run_sim("", std::string(probed ? probe : "") + " -q --keys " + keys.string(), dir);
        EXPECT_EQ(replay.status, live.status) << replay.err;
        const std::string said = last_line(live.err.substr(0, live.err.find("kavio-sim: the session's")));
        EXPECT_NE(replay.err.find(said.substr(0, said.find(" at "))), std::string::npos)
            << "live: " << said << "\nreplay: " << replay.err;
    }
    SimRun other = run_sim("", "-q --keys " + keys.string() + " --stop-on 'something else'", dir);
    EXPECT_EQ(other.status, 2) << other.err;
    EXPECT_NE(other.err.find("line 2 stops on \"never printed\" instead"), std::string::npos) << other.err;
}

// --record replaces only what cannot be lost: nothing, an empty file or an
// earlier recorded session; any other file is refused before the window opens.
TEST_F(WindowOnX, CommandRecordReplacesOnlyASessionItRecorded)
{
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const fs::path keys = dir / "session.keys";
    const struct {
        const char* before;   // nullptr: no file
        int status;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"# A window session recorded by kavio-sim: replay it with kavio-sim --keys FILE\n0.100000 stop\n", 0},
        {"3.5 tap 1   # my demo, written by hand\n", 2},
        {"notes\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "no file");
        fs::remove(keys);
        if (c.before) std::ofstream(keys, std::ios::binary) << c.before;
        SimRun r = run_sim("SDL_AUDIODRIVER=dummy", "--window -q --fast -t 0.2 --record " + keys.string(), dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(slurp(keys).find("0.200000 stop"), std::string::npos) << slurp(keys);
        } else {
            EXPECT_EQ(slurp(keys), c.before) << "left as it was";
            EXPECT_NE(r.err.find(keys.string() + " is not replaced: it is not a session kavio-sim recorded"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(WindowOnX, CommandRecordsASessionThatReplaysBitForBit)
{
    need("xdotool", "xdotool");
    const fs::path keys = dir / "session.keys", w = dir / "w", r = dir / "r";
    const std::string gif_w = (dir / "w.gif").string(), gif_r = (dir / "r.gif").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::execl(KAVIO_SIM, "kavio-sim", "--window", "-q", "-t", "8", "--record", keys.c_str(), "--out", w.c_str(),
                "--gif", gif_w.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string found = window_of(pid);
    // The keys go at the board's virtual times, read from the window's title:
    // a loaded host runs the board slower than the wall clock, and a key
    // before the menu is up would choose nothing.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto at = [&](double t) {
        while (std::chrono::steady_clock::now() < give_up) {
            std::string title;
            if (FILE* f = ::popen(("xdotool getwindowname " + found + " 2>/dev/null").c_str(), "r")) {
                char line[128];
                if (std::fgets(line, sizeof line, f)) title = line;
                ::pclose(f);
            }
            double now = 0;
            // The window is called plain "Kavio" until its first frame.
            if (std::sscanf(title.c_str(), "Kavio - %lf s", &now) != 1 && title != "Kavio\n") return false;
            if (now >= t) return true;
            ::usleep(20000);
        }
        return false;
    };
    // The main menu shows from about 3.5 s: Music, then Play All held a while,
    // then the console, then back to the keypad for the song list, then the
    // board's reset button and a key during the splash it starts again with.
    bool sent = !found.empty() && xdo("windowfocus --sync " + found);
    if (sent) {
        sent = at(3.8) && xdo("key 1");
        sent = sent && at(4.5) && xdo("keydown 1");
        sent = sent && at(4.8) && xdo("keyup 1") && xdo("key F2") && xdo("type 'ls -l'") &&
               xdo("key Return ctrl+c Escape");
        sent = sent && at(5.1) && xdo("key 2");
        sent = sent && at(5.4) && xdo("key r");
        sent = sent && at(5.6) && xdo("key 3");
    }
    if (!sent) ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;

    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string script = slurp(keys);
    std::string typed, presses;
    const std::vector<KeyAction> actions = parse_key_script(script);
    for (const KeyAction& a : actions) {
        if (a.kind == KeyAction::Kind::Type) typed += a.text;
        if (a.kind == KeyAction::Kind::Press) presses += char('0' + a.key);
        if (a.kind == KeyAction::Kind::Reset) presses += 'R';
    }
    EXPECT_EQ(typed, "ls -l\r\x03") << script;
    EXPECT_EQ(presses, "112R3") << script;
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().kind, KeyAction::Kind::Stop) << script;
    EXPECT_GE(actions.back().at, seconds(8)) << "the stop is at the session's end, to the microsecond after it";
    EXPECT_LE(actions.back().at, seconds(8) + us(1));

    SimRun replay = run_sim("", "-q --keys " + keys.string() + " --out " + r.string() + " --gif " + gif_r, dir);
    ASSERT_EQ(replay.status, 0) << replay.err;
    std::string gif = slurp(gif_w);
    ASSERT_GT(gif.size(), 1000u);
    EXPECT_TRUE(gif == slurp(gif_r)) << "the panel every 20 ms";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(w)) names.insert(e.path().filename().string());
    EXPECT_GT(names.size(), 8u);
    for (const std::string& n : names) EXPECT_TRUE(slurp(w / n) == slurp(r / n)) << n;
    std::set<std::string> again;
    for (const auto& e : fs::directory_iterator(r)) again.insert(e.path().filename().string());
    EXPECT_EQ(names, again);
    ASSERT_TRUE(fs::exists(w / "audio.wav")) << "the song played";
    EXPECT_GT(fs::file_size(w / "audio.wav"), 44u + 4 * 15625) << "the song played";
}

// The window's last slice passes its end by as much as the block it ends in
// takes. The session's stop is that end, where the replay's last slice ends
// too, not the microsecond after it: here the panel changes at the film's
// look at the end, which a replay one microsecond longer would take. Fast
// forward cuts the slices where the wall clock falls.
TEST_F(WindowOnX, CommandRecordedSessionStopsWhereItEnded)
{
    const fs::path keys = dir / "session.keys", w = dir / "w", r = dir / "r", later = dir / "later.keys";
    SimRun live = run_sim("SDL_AUDIODRIVER=dummy", "--window --fast -q -t 0.68 --record " + keys.string() + " --out " +
                                                       w.string() + " --gif " + (dir / "w.gif").string(),
                          dir);
    ASSERT_EQ(live.status, 0) << live.err;
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::vector<KeyAction> actions = parse_key_script(slurp(keys));
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().kind, KeyAction::Kind::Stop);
    EXPECT_EQ(actions.back().at, ms(680));
    SimRun replay = run_sim("", "-q --keys " + keys.string() + " --out " + r.string() + " --gif " + (dir / "r.gif").string(), dir);
    ASSERT_EQ(replay.status, 0) << replay.err;
    const std::string gif = slurp(dir / "w.gif");
    ASSERT_FALSE(gif.empty());
    EXPECT_TRUE(gif == slurp(dir / "r.gif"));
    std::set<std::string> names, again;
    for (const auto& e : fs::directory_iterator(w)) names.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(r)) again.insert(e.path().filename().string());
    EXPECT_EQ(names, again);
    for (const std::string& n : names) EXPECT_TRUE(slurp(w / n) == slurp(r / n)) << n;
    // The fixture holds: a microsecond more gives another film.
    std::ofstream(later) << "0.680001 stop\n";
    SimRun longer = run_sim("", "-q --keys " + later.string() + " --gif " + (dir / "l.gif").string(), dir);
    ASSERT_EQ(longer.status, 0) << longer.err;
    EXPECT_FALSE(gif == slurp(dir / "l.gif")) << "the panel no longer changes at 0.68 s: choose another end";
}

// Console input prepared for a recorded window session, from a file or piped
// into standard input, is recorded as typed where it reached the line: the
// replay needs neither and gives the same console.
TEST_F(WindowOnX, CommandRecordsPreparedConsoleInput)
{
    const std::string echo = firmware_path("console-echo.elf");
    const std::string typed_in = "hello\rworld\r";
    const fs::path in = dir / "in.txt";
    std::ofstream(in) << typed_in;
    const struct {
        const char* name;
        std::string args;
        const std::string* piped;
    } cases[] = {
        {"file", "--console-in " + in.string(), nullptr},
        {"pipe", "", &typed_in},
    };
    auto slurp = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path keys = dir / (std::string(c.name) + ".keys"), w = dir / (std::string(c.name) + "-w"),
                       r = dir / (std::string(c.name) + "-r");
        SimRun live = run_sim("SDL_AUDIODRIVER=dummy",
                              echo + " --no-media --window -q -t 0.4 --record " + keys.string() + " --out " + w.string() +
                                  " " + c.args,
                              dir, c.piped);
        ASSERT_EQ(live.status, 0) << live.err;
        std::string typed;
        for (const KeyAction& a : parse_key_script(slurp(keys)))
            if (a.kind == KeyAction::Kind::Type) typed += a.text;
        EXPECT_EQ(typed, "hello\rworld\r") << slurp(keys);
        SimRun replay = run_sim("", echo + " --no-media -q --keys " + keys.string() + " --out " + r.string() + " </dev/null", dir);
        ASSERT_EQ(replay.status, 0) << replay.err;
        const std::string console = slurp(w / "console.txt");
        EXPECT_NE(console.find("hello\rworld\r"), std::string::npos) << "the board echoed it: " << console;
        EXPECT_TRUE(console == slurp(r / "console.txt")) << console;
    }
}

// The film keys start a video with sound (V) and an animated GIF (I) into the
// screenshot folder, each on its own, and stop them; one still running when
// the window closes is completed then.
TEST_F(WindowOnX, CommandFilmKeysStartAndStopAVideoAndAGif)
{
    need("xdotool", "xdotool");
    need("ffprobe", "ffmpeg");
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Escape ends the run: a time limit would race the keys on a busy
        // host (the window's time follows the wall clock). -t only bounds it.
        ::execl(KAVIO_SIM, "kavio-sim", "--window", "-q", "-t", "120", "--screenshot-dir", dir.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string found = window_of(pid);
    bool sent = !found.empty() && xdo("windowfocus --sync " + found) && xdo("key v i");
    ::usleep(1500 * 1000);
    sent = sent && xdo("key v i") && xdo("key v i");
    ::usleep(1500 * 1000);
    sent = sent && xdo("key Escape");
    if (!sent) ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    for (const char* name : {"kavio-video-001.mp4", "kavio-video-002.mp4"}) {
        SCOPED_TRACE(name);
        fs::path out = dir / "probe.txt";
        ASSERT_EQ(shell("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + (dir / name).string() +
                        " >" + out.string()),
                  0);
        std::ifstream in(out);
        std::string video, audio;
        std::getline(in, video);
        std::getline(in, audio);
        ASSERT_EQ(video.substr(0, 6), "video,");
        ASSERT_EQ(audio.substr(0, 6), "audio,");
        EXPECT_GT(std::stod(video.substr(6)), 0.2) << "the film lasts from one key to the next";
        EXPECT_LT(std::stod(video.substr(6)), 4.0);
    }
    for (const char* name : {"kavio-gif-001.gif", "kavio-gif-002.gif"}) {
        SCOPED_TRACE(name);
        int err = 0;
        GifFileType* g = DGifOpenFileName((dir / name).c_str(), &err);
        ASSERT_TRUE(g) << GifErrorString(err);
        ASSERT_EQ(DGifSlurp(g), GIF_OK);
        unsigned cs = 0;
        for (int i = 0; i < g->ImageCount; i++) {
            GraphicsControlBlock gcb{};
            DGifSavedExtensionToGCB(g, i, &gcb);
            cs += unsigned(gcb.DelayTime);
        }
        EXPECT_EQ(g->SWidth, 320);
        EXPECT_GE(g->ImageCount, 1);
        DGifCloseFile(g, &err);
        EXPECT_GT(cs, 20u) << "the GIF lasts from one key to the next";
        EXPECT_LT(cs, 400u);
    }
}

// With no display the window fails at once with its message, also when SDL
// would fall back to a driver that shows nothing.
TEST(WindowCommand, NoDisplayIsOneClearLine)
{
    ScratchDir tmp("kavio-window-nodisplay");
    const fs::path& scratch = tmp.path();
    const struct {
        const char *env, *says;
    } cases[] = {
        {"env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11", "kavio-sim: cannot open a window: no display"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER", "kavio-sim: cannot open a window: no display"},
        // A display nobody serves: SDL would fall back to drawing nowhere.
        {"env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:7777 XDG_RUNTIME_DIR=/tmp",
         "kavio-sim: cannot open a window on display :7777: only SDL's invisible 'offscreen' video driver"},
    };
    for (const auto& [env, says] : cases) {
        SimRun r = run_sim(env, "--window", scratch);
        EXPECT_EQ(r.status, 2) << env;
        EXPECT_NE(r.err.find(says), std::string::npos) << env << ": " << r.err;
        // One line of ours (the sanitizers' leak summary of SDL's probing may follow it).
        size_t ours = 0;
        for (size_t at = r.err.find("kavio-sim"); at != std::string::npos; at = r.err.find("kavio-sim", at + 1)) ours++;
        EXPECT_EQ(ours, 1u) << r.err;
        EXPECT_EQ(r.err.rfind("kavio-sim: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace kavio::test
