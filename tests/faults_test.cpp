// Misbehaving firmware: each fault is reported with the PC, the address and
// the mode, and none of them brings the simulator down.
#include "firmware_fixture.h"

#include <cstring>
#include <memory>

#include "debug/gdb_stub.h"
#include "frontend/headless.h"
#include "frontend/media_loader.h"

namespace kavio::test {
namespace {

struct FaultCase {
    const char* image;
    StopReason reason;
    std::vector<std::string> says;
    bool strict_alignment = false;
};

class Misbehaving : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Misbehaving, IsReportedAndHaltsTheBoard)
{
    const FaultCase& c = GetParam();
    BoardConfig cfg;
    cfg.strict_alignment = c.strict_alignment;
    Board board(cfg);
    board.load(firmware_path((std::string("fault-") + c.image + ".elf").c_str()));
    RunResult r = board.run_for(ms(200));
    EXPECT_EQ(r.reason, c.reason) << r.message;
    for (const auto& s : c.says) EXPECT_NE(r.message.find(s), std::string::npos) << "'" << s << "' in: " << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Images, Misbehaving,
    ::testing::Values(
        FaultCase{"unmapped_jump", StopReason::Fault,
                  {"instruction fetch from unmapped address 0x04000000", "in SVC mode"}},
        FaultCase{"rom_write", StopReason::Fault, {"write to ROM at 0x00000100", "(main+", "in SVC mode"}},
        FaultCase{"unaligned_word", StopReason::Fault,
                  {"unaligned word read of 0x0c700002", "(main+0x4)", "in SVC mode"}, true},
        FaultCase{"stack_overflow", StopReason::Fault, {"stack overflow", "into the handler table at 0x0c7fff", "(main+"}},
        FaultCase{"unclaimed_irq", StopReason::EmptySlot, {"in IRQ mode", "empty handler slot", "(main+"}},
        FaultCase{"fatal_swi", StopReason::Fatal, {"fatal error on the board: ejecutando isr_SWI_dummy"}}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(Misbehaving, UnfedWatchdogResetsTheBoard)
{
    Board board;
    board.load(firmware_path("fault-watchdog_unfed.elf"));
    RunResult r = board.run_for(ms(200));
    EXPECT_EQ(r.reason, StopReason::TimeReached) << r.message;
    EXPECT_GE(board.resets(), 3u) << "the image enables the watchdog again after every reset";
    bool told = false;
    for (const auto& rep : board.diag().reports()) told |= rep.message.find("watchdog time-out") != std::string::npos;
    EXPECT_TRUE(told);
}

// A watchdog resetting the board every few microseconds: every reset brings
// SDRAM back to what the loader left, whatever the run wrote (the image
// counts a word far from its own data up from zero on every start).
TEST(Misbehaving, WatchdogStormResetsTheBoardToTheLoadedStateEveryTime)
{
    Board board;
    board.load(firmware_path("probe-watchdog_storm.elf"));
    RunResult r = board.run_for(ms(20));
    EXPECT_EQ(r.reason, StopReason::TimeReached) << r.message;
    EXPECT_GT(board.resets(), 1000u);
    EXPECT_EQ(board.peek32(0x0c600000), 1u);
    EXPECT_EQ(board.peek32(board.symbol("storm_marks") + 4 * 512), 1u);
}

// After any run, a reset leaves SDRAM and ROM exactly as a board that was
// only loaded, the media included, also after a debugger wrote into both.
TEST(Misbehaving, ResetRestoresExactlyWhatTheLoaderLeft)
{
    auto loaded = [] {
        auto b = std::make_unique<Board>();
        b->load(firmware_path("kavio.elf"));
        load_media(*b, KAVIO_DEFAULT_MEDIA);
        return b;
    };
    auto fresh = loaded();
    auto used = loaded();
    used->run_for(seconds(4));   // the splash, the menu: the frame buffer, stacks, data
    GdbStub stub(*used);
    EXPECT_EQ(stub.handle("M0,4:00000000").text, "OK");
    EXPECT_EQ(stub.handle("M0c300010,4:01020304").text, "OK");   // inside PHOTO5
    EXPECT_EQ(stub.handle("M0c700000,4:01020304").text, "OK");   // free SDRAM
    used->reset();
    fresh->reset();
    EXPECT_EQ(std::memcmp(used->bus().ram(), fresh->bus().ram(), Bus::kRamSize), 0);
    EXPECT_EQ(std::memcmp(used->bus().rom(), fresh->bus().rom(), Bus::kRomSize), 0);
    // And the same again after a second run.
    used->run_for(seconds(1));
    used->reset();
    EXPECT_EQ(std::memcmp(used->bus().ram(), fresh->bus().ram(), Bus::kRamSize), 0);
}

// A guest repeating one mistake: its reports are counted on the first one,
// so the host's memory does not grow with them.
TEST(Misbehaving, RepeatedReportsAreCountedNotKept)
{
    Board board;
    board.load(firmware_path("probe-register_flood.elf"));
    RunResult r = board.run_for(ms(20));
    EXPECT_EQ(r.reason, StopReason::TimeReached) << r.message;
    const size_t errors = board.diag().count(Severity::GuestError);
    EXPECT_GT(errors, 1000u);
    // One report for the block that enters the loop, one for the loop.
    ASSERT_EQ(board.diag().reports().size(), 2u);
    const Report& loop = board.diag().reports().back();
    EXPECT_EQ(board.diag().reports().front().count + loop.count, errors);
    EXPECT_NE(loop.message.find("unassigned register address 0x01c00100"), std::string::npos) << loop.message;
    EXPECT_NE(Diagnostics::format(loop).find(std::to_string(loop.count) + " times"), std::string::npos)
        << Diagnostics::format(loop);
}

// A board told to keep only the console's last part still hands every byte
// to its listener and counts them all.
TEST(Misbehaving, ConsoleKeptInMemoryIsBoundedAndStreamedWhole)
{
    Board board;
    board.load(firmware_path("probe-hello_return.elf"));
    board.set_console_keep(8);
    std::string streamed;
    board.on_console([&](char c) { streamed += c; });
    RunResult r = board.run_for(ms(200));
    EXPECT_EQ(r.reason, StopReason::MainReturned) << r.message;
    board.drain_console();
    EXPECT_NE(streamed.find("probe: last words before main returns"), std::string::npos) << streamed;
    EXPECT_LT(board.console().size(), 16u);
    EXPECT_EQ(board.console_total(), streamed.size());
    EXPECT_EQ(streamed.substr(streamed.size() - board.console().size()), board.console());
}

// A script's restart is the reset button pressed on the board stopped in the
// microsecond before it: the board is reset where it stopped and the run goes
// on. Earlier, the board was still running, and later it had stopped before:
// the run ends at the stop as without it (one that came while the board ran
// is told of). A continue is for a fatal error only.
TEST(Misbehaving, AKeyScriptRestartGoesOnFromTheStopItIsFor)
{
    const std::string words = "probe: last words before main returns";
    auto run = [](Board& board, const std::string& script) {
        board.load(firmware_path("probe-hello_return.elf"));
        HeadlessOptions o;
        o.end = seconds(1);
        o.script = parse_key_script(script);
        return run_headless(board, o);
    };
    auto count = [&](const std::string& console) {
        size_t n = 0;
        for (size_t at = console.find(words); at != std::string::npos; at = console.find(words, at + 1)) n++;
        return n;
    };
    Board alone;
    const HeadlessResult first = run(alone, "");
    ASSERT_EQ(first.reason, "main returned");
    // Where the board stopped, its last words sent.
    const Picos at = (first.ended_at + us(1) - 1) / us(1) * us(1);
    ASSERT_GT(at, first.ended_at) << "the stop falls between whole microseconds";
    const struct {
        KeyAction::Kind kind;
        Picos at;
        bool goes_on, told;
    } cases[] = {
        {KeyAction::Kind::Restart, at, true, false},
        {KeyAction::Kind::Restart, at - us(1), false, true},
        {KeyAction::Kind::Restart, at + us(1), false, false},
        {KeyAction::Kind::Continue, at, false, false},
    };
    for (const auto& c : cases) {
        KeyAction a{};
        a.kind = c.kind;
        a.at = c.at;
        SCOPED_TRACE(key_script_line(a));
        Board board;
        const HeadlessResult r = run(board, key_script_line(a) + "\n");
        EXPECT_EQ(r.exit, kExitDone) << r.reason;
        EXPECT_EQ(r.reason, "main returned");
        EXPECT_EQ(board.resets(), c.goes_on ? 1u : 0u);
        EXPECT_EQ(count(board.console()), c.goes_on ? 2u : 1u) << board.console();
        std::string notes;
        for (const std::string& n : r.notes) notes += n + "\n";
        if (c.goes_on) {
            EXPECT_GT(r.ended_at, first.ended_at) << "it stopped again after the second start";
            EXPECT_NE(notes.find("(main returned) and was reset there: the run went on"), std::string::npos) << notes;
        } else {
            EXPECT_EQ(r.ended_at, first.ended_at);
        }
        EXPECT_EQ(notes.find("restart at " + key_script_line(a).substr(0, key_script_line(a).find(' ')) +
                             " s was not made: the board had not stopped in the microsecond before it") !=
                      std::string::npos,
                  c.told)
            << notes;
    }
}

}  // namespace
}  // namespace kavio::test
