// Reverse execution on the running player, with the default history (60 s
// of virtual time): what the snapshots cost the run (speed against the same
// run without a history, and memory), and how long the debugger waits for
// a step back and for a continue back, while a song plays and while the
// main menu waits. The board is driven through the debugger's stub in the
// slices the server runs it in.
#include <algorithm>

#include "bench.h"
#include "board/board.h"
#include "debug/gdb_stub.h"
#include "debug/history.h"
#include "debug/rsp.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

constexpr double kHistory = 60.0;
// A few seconds past the history's length, so that its oldest part has gone.
constexpr double kSpan = kHistory + 5.0;

struct Player {
    Board board;
    GdbStub stub{board};
    explicit Player(bool song, bool history)
    {
        board.load(firmware("kavio.elf"));
        load_media(board, default_media_dir());
        if (song) {
            // Music, then Play All again each time the three songs have played.
            board.keypad().tap(1, seconds(3.5), ms(150));
            for (double t = 4.5; t < kSpan; t += 18.5) board.keypad().tap(1, Picos(t * 1e12), ms(150));
        }
        if (history) stub.enable_history(board_snapshots(board), seconds(kHistory));
    }
    // Runs as the server does: 1 ms slices of virtual time until `t`.
    double run_to(double t)
    {
        stub.handle("c");
        return wall_seconds([&] {
            while (board.now() < Picos(t * 1e12))
                if (stub.run_slice(ms(1))) break;
        });
    }
    double packet(const std::string& p)
    {
        return wall_seconds([&] { stub.handle(p); });
    }
};

void measure(const char* what, bool song)
{
    const std::string w = what;
    // Without and with a history, best of two each.
    double plain = 1e9, kept = 1e9;
    for (int i = 0; i < 2; i++) {
        plain = std::min(plain, Player(song, false).run_to(kSpan));
        kept = std::min(kept, Player(song, true).run_to(kSpan));
    }
    figure(w + ": run speed with the history", plain / kept, "x",
           "of the same " + std::to_string(int(kSpan)) + " s without one (" + std::to_string(int(kSpan / plain)) +
               " x real time); goal: at least 0.91 x, snapshots costing under 10 %");

    Player p(song, true);
    p.run_to(kSpan);
    const History& h = *p.stub.history();
    figure(w + ": history memory", double(h.bytes()) / 1e6, "MB",
           std::to_string(h.snapshots()) + " snapshots over " +
               std::to_string(to_seconds(h.end().time - h.begin().time)).substr(0, 4) + " s; goal: under 200 MB");
    // Steps back from the end of the history: each restores a snapshot and
    // runs again to the instruction before.
    double worst = 0, sum = 0;
    constexpr int kSteps = 10;
    const uint64_t at = p.board.cpu().instructions();
    for (int i = 0; i < kSteps; i++) {
        double t = p.packet("bs");
        worst = std::max(worst, t);
        sum += t;
    }
    if (p.board.cpu().instructions() != at - kSteps) fail(w + ": the steps back did not go back one instruction each");
    figure(w + ": reverse-stepi", sum / kSteps * 1e3, "ms",
           "mean of " + std::to_string(kSteps) + ", worst " + std::to_string(int(worst * 1e3)) + " ms; goal: under 500 ms");
    // A breakpoint on playsong: back to the start of the song playing, or,
    // in the main menu, which plays none, back over the whole history.
    const Picos before = p.board.now();
    char z[40];
    std::snprintf(z, sizeof z, "Z0,%x,4", p.board.symbol("playsong"));
    p.stub.handle(z);
    double t = p.packet("bc");
    figure(w + (song ? ": reverse-continue to the song's start" : ": reverse-continue over the whole history"), t * 1e3,
           "ms",
           "back " + std::to_string(to_seconds(before - p.board.now())).substr(0, 4) + " s of virtual time" +
               (song ? "" : " to the history's beginning, no hit") +
               ", loops that hold no breakpoint jumped as in a run");
}

KAVIO_BENCH("reverse debugging")
{
    measure("song playing", true);
    measure("main menu", false);
}

}  // namespace
}  // namespace kavio::bench
