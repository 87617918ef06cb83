// What the debugger's watchpoints cost a running player: none set, a set
// that was removed again (the cost of having had them: nothing), and one
// armed write or read watchpoint on a word the player never touches,
// against the same run without watchpoints, and the read watchpoint's also
// against the run with loop skipping off (which a read watchpoint once
// made: idle loops keep being skipped unless they read what it watches).
#include <algorithm>

#include "bench.h"
#include "board/board.h"
#include "debug/gdb_stub.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

// The player from power-on through the splash, the main menu and the Music
// menu into the first song.
constexpr double kSpan = 6.0;

double player_run(bool skip, const char* watch_packet, bool remove)
{
    BoardConfig cfg;
    cfg.idle_skip = skip;
    Board board(cfg);
    board.load(firmware("kavio.elf"));
    load_media(board, default_media_dir());
    board.keypad().tap(1, seconds(3.5), ms(150));
    board.keypad().tap(1, seconds(4.5), ms(150));
    GdbStub stub(board);
    if (watch_packet) {
        stub.handle(watch_packet);
        if (remove) {
            std::string z = watch_packet;
            z[0] = 'z';
            stub.handle(z);
        }
    }
    RunResult r;
    double s = wall_seconds([&] { r = board.run_until(Picos(kSpan * 1e12)); });
    // A hit would end the run early, and the figure compare a shorter run.
    if (r.reason != StopReason::TimeReached)
        throw std::runtime_error(std::string("the watched run stopped early: ") + stop_reason_name(r.reason));
    return s;
}

KAVIO_BENCH("debugger watchpoints")
{
    // A word of free SDRAM (past the songs, which the player reads): armed,
    // every access is checked, none hits.
    const char* kWatch = "Z2,0c600000,4";
    const char* kReadWatch = "Z3,0c600000,4";
    // The short runs are taken at their best of three, after one to warm up.
    auto best = [](auto run) { return std::min({run(), run(), run()}); };
    player_run(true, nullptr, false);
    double plain = best([&] { return player_run(true, nullptr, false); });
    double removed = best([&] { return player_run(true, kWatch, true); });
    double armed = best([&] { return player_run(true, kWatch, false); });
    double reading = best([&] { return player_run(true, kReadWatch, false); });
    double unskipped = player_run(false, nullptr, false);
    figure("player, no watchpoint: real-time factor", kSpan / plain, "x", "6 s: splash, menus, a song starting");
    figure("player, watchpoints set and removed", removed / plain, "x", "of the run that never had one");
    figure("player, one armed write watchpoint", armed / plain, "x", "of the run without watchpoints");
    figure("player, one armed read watchpoint", reading / plain, "x", "of the run without watchpoints");
    figure("player, one armed read watchpoint, against no loop skipping", reading / unskipped, "x",
           "of the run with loop skipping off");
}

}  // namespace
}  // namespace kavio::bench
