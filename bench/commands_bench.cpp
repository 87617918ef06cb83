// kavio-sim as users run it, as a separate process: real-time factors
// (virtual seconds per wall second) of the tour, of songs playing, of an
// idle menu and of menus being drawn, by default and with --no-skip; the
// memory of a long run of songs against a short one; and the start-up time.
// The tour and the songs also run in the bench's own process, with the same
// captures, to tell what the command adds.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/scratch_dir.h"
#include "bench.h"
#include "board/board.h"
#include "command.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

namespace fs = std::filesystem;

struct Scratch {
    test::ScratchDir tmp{"kavio-bench"};
    fs::path dir = tmp.path();
    fs::path file(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
};

std::string sim() { return build_dir() + "/kavio-sim"; }

// One run of kavio-sim with captures into a fresh folder.
CommandRun sim_run(const Scratch& s, std::vector<std::string> args, bool skip)
{
    fs::path out = s.dir / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    args.insert(args.begin(), sim());
    args.insert(args.end(), {"--out", out.string(), "-q"});
    if (!skip) args.push_back("--no-skip");
    CommandRun r = run_command(args);
    if (r.status != 0) fail("kavio-sim " + args[1] + ": exit " + std::to_string(r.status) + ": " + r.err);
    return r;
}

double factor(const CommandRun& r) { return r.seconds > 0 ? sim_virtual_seconds(r) / r.seconds : 0; }

// The Music menu's Play All again each time the three songs have played.
std::string songs_script(double seconds)
{
    std::string s = "3.5 tap 1\n+1 tap 1\n";
    for (double t = 4.5 + 18.5; t < seconds; t += 18.5) s += "+18.5 tap 1\n";
    return s;
}

// Between the Photos menu and the main menu, a redraw of the whole screen
// every 0.3 s.
std::string drawing_script(double seconds)
{
    std::string s = "3.5 tap 2\n";
    for (double t = 3.8; t < seconds; t += 0.6) s += "+0.3 tap 0 0.1\n+0.3 tap 2 0.1\n";
    return s;
}

// The same run as kavio-sim's default, in this process: the player, the
// default media set and the captures into a fresh folder.
double in_process(const Scratch& s, const std::string& script, double seconds_run)
{
    fs::path out = s.dir / "in-process";
    std::error_code ec;
    fs::remove_all(out, ec);
    Board board;
    board.load(firmware("kavio.elf"));
    load_media(board, default_media_dir());
    board.set_console_keep(64 << 10);
    board.audio_out().set_keep(false);   // streamed into audio.wav, as kavio-sim does
    HeadlessOptions opt;
    opt.script = parse_key_script(script);
    opt.end = seconds(seconds_run);
    opt.out_dir = out;
    HeadlessResult r;
    double wall = wall_seconds([&] { r = run_headless(board, opt); });
    if (r.exit != kExitDone) fail("in-process run: " + r.reason);
    return wall > 0 ? to_seconds(r.ended_at) / wall : 0;
}

void pair(const std::string& what, double dflt, double noskip, const char* goal)
{
    char text[96];
    std::snprintf(text, sizeof text, "--no-skip %.1f x; %s", noskip, goal);
    figure(what, dflt, "x real time", text);
}

KAVIO_BENCH("commands")
{
    Scratch s;
    CommandRun tour = sim_run(s, {"--tour"}, true), tour_slow = sim_run(s, {"--tour"}, false);
    pair("kavio-sim --tour --out DIR", factor(tour), factor(tour_slow), "goal 100 x");
    figure("... the same tour in the bench's process", in_process(s, tour_script(), 60), "x real time",
           "the captures as the command writes them");

    fs::path songs = s.file("songs.keys", songs_script(300));
    CommandRun long_songs = sim_run(s, {"--keys", songs.string(), "-t", "300"}, true);
    CommandRun short_songs = sim_run(s, {"--keys", songs.string(), "-t", "30"}, true);
    CommandRun slow_songs = sim_run(s, {"--keys", songs.string(), "-t", "30"}, false);
    pair("songs playing (--keys, 300 s)", factor(long_songs), factor(slow_songs), "goal 100 x");
    figure("... the same songs in the bench's process", in_process(s, songs_script(300), 300), "x real time",
           "the captures as the command writes them");

    CommandRun idle = sim_run(s, {"-t", "300"}, true), idle_slow = sim_run(s, {"-t", "30"}, false);
    pair("the main menu, idle (300 s)", factor(idle), factor(idle_slow), "goal 1000 x");

    fs::path drawing = s.file("drawing.keys", drawing_script(60));
    CommandRun draw = sim_run(s, {"--keys", drawing.string(), "-t", "60"}, true);
    CommandRun draw_slow = sim_run(s, {"--keys", drawing.string(), "-t", "60"}, false);
    pair("menus drawn, one every 0.3 s (60 s)", factor(draw), factor(draw_slow), "goal 10 x");

    char text[96];
    std::snprintf(text, sizeof text, "30 s of songs: %.0f MB; goal: flat", short_songs.peak_mb);
    figure("peak memory, 300 s of songs with --out", long_songs.peak_mb, "MB", text);

    // The least of 5: the start-up as the program itself makes it, without
    // the noise of a busy host.
    auto start_up = [](const std::vector<std::string>& args) {
        double best = 1e9;
        for (int i = 0; i < 5; i++) {
            CommandRun r = run_command(args);
            if (r.status != 0) fail(args[1] + ": exit " + std::to_string(r.status));
            best = std::min(best, r.seconds);
        }
        return best * 1000;
    };
    const double version = start_up({sim(), "--version"});
    figure("start-up: kavio-sim -t 0.001, the least of 5", start_up({sim(), "-t", "0.001", "-q"}), "ms",
           "goal under 50 ms; kavio-sim --version " + std::to_string(int(version + 0.5)) + " ms");
}

}  // namespace
}  // namespace kavio::bench
