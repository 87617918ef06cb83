// Reverse execution with gdb-multiarch on the player: back one instruction
// to exactly the state the run had there, back to the previous breakpoint
// and watchpoint hits, out of a function back to its call, the history's
// beginning, a debugger's write cutting the history, and a run that went
// back and forward again giving the same screens, audio and console as one
// that never went back.
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <vector>

#include "firmware_fixture.h"
#include "frontend/media_loader.h"
#include "debug/history.h"
#include "gdb_session.h"
#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

class ReverseTest : public GdbServerTest {
protected:
    void SetUp() override
    {
        GdbServerTest::SetUp();
        load_media(board, default_media_dir());
        history = seconds(60);
    }
    // Runs a gdb script against the board; what gdb printed.
    std::string session(const std::string& name, const std::string& script)
    {
        start();
        ScratchDir tmp("kavio-gdb");
        fs::path cmds = tmp / name;
        std::ofstream(cmds) << "set architecture arm\n"
                            << "target remote 127.0.0.1:" << server->port() << "\n"
                            << script << "detach\n";
        std::string out = run_gdb_script(cmds);
        finish();
        return out;
    }
};

// The parts of gdb's output after each "==" marker, up to the next or to
// an "==end" marker.
std::vector<std::string> marked(const std::string& out)
{
    std::vector<std::string> parts;
    size_t at = out.find("==\n");
    while (at != std::string::npos) {
        size_t next = out.find("==\n", at + 3), stop = out.find("==end\n", at + 3);
        parts.push_back(out.substr(at + 3, std::min(next, stop) == std::string::npos ? std::string::npos
                                                                                      : std::min(next, stop) - at - 3));
        at = next;
    }
    return parts;
}

uint32_t value_of(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in:\n" << text;
        return 0;
    }
    return uint32_t(std::stoul(m[1].str(), nullptr, 0));
}

// The state as gdb shows it: registers, the frame buffer's bytes the loop
// writes, and the board's time and instruction count.
const char kShow[] = "define showstate\n"
                     "  echo ==\\n\n"
                     "  info registers r0 r1 r2 r3 r12 sp lr pc cpsr\n"
                     "  x/4xw $fb\n"
                     "  monitor time\n"
                     "  echo ==end\\n\n"
                     "end\n";

TEST_F(ReverseTest, ReverseStepiReturnsToExactlyTheStateOfEachEarlierInstruction)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    constexpr int kSteps = 8;
    std::string script = std::string(kShow) + "break lcd_putWallpaper\ncontinue\nstepi 12\nset $fb = $r3 & ~15\nshowstate\n";
    // Forward through the loop's stores, then back the same way.
    for (int i = 0; i < kSteps; i++) script += "stepi\nshowstate\n";
    for (int i = 0; i < kSteps; i++) script += "reverse-stepi\nshowstate\n";
    std::string out = session("stepi.gdb", script);
    std::vector<std::string> states = marked(out);
    ASSERT_EQ(states.size(), size_t(2 * kSteps + 1)) << out;
    for (int k = 0; k < kSteps; k++)
        EXPECT_EQ(states[size_t(2 * kSteps - k)], states[size_t(k)]) << "back to step " << k << "\n" << out;
    // The steps went through stores into the frame buffer.
    EXPECT_NE(states[0].substr(states[0].find("\n0x")), states[kSteps].substr(states[kSteps].find("\n0x"))) << out;
    EXPECT_EQ(value_of(states[0], R"(, (\d+) instructions)") + kSteps,
              value_of(states[kSteps], R"(, (\d+) instructions)"))
        << out;
}

TEST_F(ReverseTest, ReverseContinueFinishAndTheHistorysBeginning)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string fb_word = std::to_string(board.symbol("_lcdbuffer_end") - 4);
    std::string out = session("continue.gdb", "break lcd_putWallpaper\ncontinue\ncontinue\ncontinue\n"
                                              "echo ==\\n\np/x bmp\n"
                                              "echo ==\\n\nreverse-continue\np/x bmp\n"
                                              "echo ==\\n\nreverse-finish\np/x $pc\n"
                                              // back over the loop's lines and the first frame's delay,
                                              // into the end of its drawing
                                              "reverse-next\nreverse-next\nreverse-next\nreverse-step\np/x $pc\n"
                                              // forward again along the recorded run, to its end
                                              "echo ==\\n\ncontinue\ncontinue\np/x bmp\n"
                                              "delete\nwatch *(unsigned*)" + fb_word + "\n"
                                              "echo ==\\n\nreverse-continue\np/x $pc\n"
                                              "echo ==\\n\n"
                                              // its bytes stored one by one, by the first frame only
                                              "reverse-continue\nreverse-continue\nreverse-continue\nreverse-continue\n"
                                              "p/x $pc\n"
                                              // a write by the debugger: the history begins again there
                                              "echo ==\\n\ndelete\nset var option = 'Z'\nreverse-stepi\np/x $pc\n");
    std::vector<std::string> parts = marked(out);
    ASSERT_EQ(parts.size(), 7u) << out;
    const std::string value = R"(\$\d+ = (0x[0-9a-f]+))";
    // The third splash frame, back to the second, and out of it to its call.
    EXPECT_EQ(value_of(parts[0], value), 0x0c230000u) << out;
    EXPECT_EQ(value_of(parts[1], value), 0x0c220000u) << out;
    const uint32_t call = value_of(parts[2], value);
    const uint32_t insn = board.peek32(call);
    EXPECT_EQ(insn >> 24, 0xebu) << "a BL at " << std::hex << call;
    EXPECT_EQ(call + 8 + uint32_t(int32_t(insn << 8) >> 6), board.symbol("lcd_putWallpaper"));
    EXPECT_EQ(board.image().describe(call).rfind("loading", 0), 0u) << board.image().describe(call);
    // reverse-next went back to the line's start, the loop's and over the
    // whole of the delay before to its line; reverse-step from there into
    // the end of the drawing before.
    EXPECT_NE(parts[2].find("88\t        sw_delay_ms(500);"), std::string::npos) << out;
    std::smatch last;
    std::string rest = parts[2].substr(parts[2].find("sw_delay_ms(500);"));
    ASSERT_TRUE(std::regex_search(rest, last, std::regex(value))) << out;
    const uint32_t stepped_into = uint32_t(std::stoul(last[1].str(), nullptr, 0));
    EXPECT_EQ(board.image().describe(stepped_into).rfind("lcd_putWallpaper", 0), 0u) << out;
    EXPECT_GT(stepped_into, board.symbol("lcd_putWallpaper") + 0x60) << "its last line: " << out;
    EXPECT_EQ(value_of(parts[3], value), 0x0c230000u) << out;   // the end of the history, again
    // Back over the last store to the watched word, to the store itself: the
    // word as it was before.
    const uint32_t store = value_of(parts[4], value);
    EXPECT_EQ(board.image().describe(store).rfind("lcd_putWallpaper", 0), 0u) << out;
    EXPECT_EQ((board.peek32(store) >> 20) & 0xc5, 0x44u) << "a byte store at " << std::hex << store;
    EXPECT_TRUE(std::regex_search(parts[4], std::regex("Hardware watchpoint 2: .*\n+Old value = -?\\d+\nNew value = -?\\d+")))
        << out;
    // Before the first frame's stores the word held what the loader left:
    // back to the beginning, where the debugger attached, in main.
    EXPECT_NE(parts[5].find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_EQ(board.image().describe(value_of(parts[5], value)).rfind("main", 0), 0u) << out;
    // After the write nothing is before it: the board stays.
    EXPECT_NE(parts[6].find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_EQ(value_of(parts[6], value), value_of(parts[5], value)) << out;
    EXPECT_EQ(board.cpu().pc(), value_of(parts[6], value));
}

std::string file_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A headless kavio-sim run with captures, under gdb running `script`;
// gdb's output and the captures, file name to bytes.
struct DebuggedRun {
    std::string gdb;
    std::map<std::string, std::string> files;
};

DebuggedRun debugged_run(const std::string& name, const std::string& script, const std::string& options = "")
{
    ScratchDir tmp("kavio-gdb");
    fs::path cmds = tmp / (name + ".gdb"), out = cmds.parent_path() / name, err = cmds.parent_path() / "sim.err";
    // The port comes first, on gdb's command line.
    std::ofstream(cmds) << script;
    DebuggedRun run;
    run.gdb = run_capture(start_sim_for_gdb(std::string(KAVIO_SIM) + " --gdb 0 " + options + " -t 7 --out " + out.string() +
                                                " -q",
                                            err) +
                          "timeout 120 gdb-multiarch -batch -nx -ex 'set architecture arm' -ex \"target remote "
                          "127.0.0.1:$port\" -x " +
                          cmds.string() + " " + firmware_path("kavio.elf") + " 2>&1; wait $sim");
    for (const auto& e : fs::directory_iterator(out)) run.files[e.path().filename().string()] = file_text(e.path());
    return run;
}

// Two sessions give the player the same keys from the monitor at the same
// stops. One of them goes back over the first key (to the Music menu's
// wallpaper, then to the main menu's start after the key's interrupt) and
// forward again along the recorded run before it goes on. Each stop of the
// run done again is at the same instruction and time as the first time,
// and every screen, the audio of the songs and the console are the same.
TEST(ReverseCommand, GoingBackAndForwardAgainChangesNothingOfTheRun)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    // The main menu's start, its wallpaper and the Music menu's, the Music
    // menu's loop once drawn.
    const std::string first = "break menugral\nbreak kavio.cpp:217\ncontinue\nmonitor key tap 1\n"
                              "break lcd_putWallpaper\ncontinue\ncontinue\nmonitor time\ncontinue\nmonitor time\n";
    const std::string back = "reverse-continue\nmonitor time\nreverse-continue\nreverse-continue\n"
                             "reverse-stepi\nreverse-stepi\nreverse-stepi\nstepi\nstepi\ndelete 1\n"
                             "continue\ncontinue\nmonitor time\ncontinue\nmonitor time\n";
    const std::string then = "monitor key tap 1\ndelete\ncontinue\n";
    DebuggedRun straight = debugged_run("straight", first + then);
    DebuggedRun again = debugged_run("again", first + back + then);

    std::regex when(R"(virtual time [0-9.]+ s, \d+ instructions)");
    auto times = [&](const std::string& out) {
        std::vector<std::string> t;
        for (std::sregex_iterator it(out.begin(), out.end(), when), e; it != e; ++it) t.push_back(it->str());
        return t;
    };
    std::vector<std::string> a = times(straight.gdb), b = times(again.gdb);
    ASSERT_EQ(a.size(), 2u) << straight.gdb;
    ASSERT_EQ(b.size(), 5u) << again.gdb;
    EXPECT_EQ(b[0], a[0]) << again.gdb;
    EXPECT_EQ(b[1], a[1]) << again.gdb;
    EXPECT_EQ(b[2], a[0]) << "back at the wallpaper: " << again.gdb;
    EXPECT_EQ(b[3], a[0]) << "forward again at the wallpaper: " << again.gdb;
    EXPECT_EQ(b[4], a[1]) << "forward again at the loop: " << again.gdb;
    // Before the main menu's first instruction ran, the key's interrupt did:
    // the key given at the stop there was given again.
    EXPECT_TRUE(std::regex_search(again.gdb, std::regex("Breakpoint 1, menugral[^\n]*\n[^\n]*\n[^\n]* in isr_keypad")))
        << again.gdb;

    std::string names;
    for (const auto& [name, bytes] : straight.files) names += name + " ";
    ASSERT_TRUE(straight.files.count("audio.wav") && straight.files.count("console.txt")) << names << straight.gdb;
    size_t screens = 0;
    for (const auto& [name, bytes] : straight.files) screens += name.ends_with(".png");
    EXPECT_GE(screens, 4u) << "splash, main menu, Music menu, a song";
    EXPECT_GT(straight.files["audio.wav"].size(), 100000u) << "a song played";
    EXPECT_EQ(again.files.size(), straight.files.size());
    for (const auto& [name, bytes] : straight.files) {
        ASSERT_TRUE(again.files.count(name)) << name;
        EXPECT_TRUE(again.files[name] == bytes) << name;
    }
}

// A key script's reset is an event of the board, kept in its snapshots:
// going back over it and forward again stops at the same places.
TEST(ReverseCommand, GoingBackOverAKeyScriptsReset)
{
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    ScratchDir tmp("kavio-gdb");
    fs::path keys = tmp / "reset.keys";
    std::ofstream(keys) << "1.0 reset\n";
    DebuggedRun run = debugged_run("reset",
                                   "break lcd_clear\ncontinue\nmonitor time\ncontinue\nmonitor time\n"
                                   "reverse-continue\nmonitor time\ncontinue\nmonitor time\n",
                                   "--keys " + keys.string());
    std::regex when(R"(virtual time ([0-9.]+) s, \d+ instructions)");
    std::vector<std::string> t;
    for (std::sregex_iterator it(run.gdb.begin(), run.gdb.end(), when), e; it != e; ++it) t.push_back(it->str());
    ASSERT_EQ(t.size(), 4u) << run.gdb;
    EXPECT_NE(t[0], t[1]) << "the splash cleared again after the reset: " << run.gdb;
    EXPECT_EQ(t[2], t[0]) << "back over the reset to the first clear: " << run.gdb;
    EXPECT_EQ(t[3], t[1]) << "forward again to the clear after the reset: " << run.gdb;
    EXPECT_EQ(run.gdb.find("reverse execution failed"), std::string::npos) << run.gdb;
}

// The history keeps the length of virtual time it was asked for, and less
// when its snapshots would hold more than its memory budget.
TEST(History, ThinsToItsLengthAndToItsMemory)
{
    struct Sized : History::Store {
        size_t each;
        explicit Sized(size_t n) : each(n) {}
        std::shared_ptr<const void> take(const void*) override { return std::make_shared<int>(0); }
        void restore(const void*) override {}
        size_t bytes(const void*) const override { return each; }
    };
    struct Case {
        size_t each;
        double kept_at_least, kept_at_most;   // virtual seconds from the history's beginning to its end
    } cases[] = {
        {16 << 10, 2.0, 2.2},           // small snapshots: the length asked for
        {size_t(60) << 20, 0.2, 0.45},  // 60 MB each: what 200 MB hold
    };
    for (const Case& c : cases) {
        Board board;
        board.load(firmware_path("kavio.elf"));
        History h(board, std::make_unique<Sized>(c.each), seconds(2));
        h.start();
        for (int i = 0; i < 40; i++) {
            board.run_for(ms(100));
            h.ran(false, Board::Arrival::Breakpoint, false, 1.0);   // a second of the host's time each
        }
        const double kept = to_seconds(h.end().time - h.begin().time);
        EXPECT_GE(kept, c.kept_at_least) << c.each;
        EXPECT_LE(kept, c.kept_at_most) << c.each;
        EXPECT_LE(h.bytes(), (size_t(200) << 20) + c.each) << c.each;
    }
}

TEST(ReverseCommand, HistoryOptionIsCheckedBeforeTheRun)
{
    struct Case {
        const char* args;
        const char* said;
    } cases[] = {
        {"--history 5 -t 0.01", "kavio-sim: --history is an option of the debugger: add --gdb PORT"},
        {"--gdb 0 --history -1", "kavio-sim: --history -1: the time must be more than 0 s"},
        {"--gdb 0 --history 1m", "kavio-sim: --history 1m: not a number of seconds (e.g. --history 30 or --history 2.5)"},
    };
    for (const Case& c : cases) {
        std::string out = run_capture(std::string(KAVIO_SIM) + " " + c.args + " </dev/null 2>&1; echo status $?");
        EXPECT_EQ(out, std::string(c.said) + "\nstatus 2\n") << c.args;
    }
}

}  // namespace
}  // namespace kavio::test
