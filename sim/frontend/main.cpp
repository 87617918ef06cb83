// kavio-sim: runs a Kavio firmware image on the simulated S3CEV40 board.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "board/board.h"
#include "debug/gdb_server.h"
#include "frontend/driver.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"
#include "frontend/window.h"

#include <unistd.h>

using namespace kavio;

namespace {

enum Exit { kOk = 0, kBoardFailed = 1, kBadInput = 2 };

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs a Kavio firmware image on the simulated S3CEV40 board (S3C44B0X, 320x240 LCD, keypad,\n"
                 "UDA1341TS codec, UART console).\n\n"
                 "Examples:\n"
                 "  kavio-sim --window                         the player in a window, default media\n"
                 "  kavio-sim --tour --out tour                a headless tour of every screen into tour/\n"
                 "  kavio-sim --keys my.keys --out run -t 30   a key script, captures in run/\n"
                 "  kavio-sim image.elf --no-media -t 2        another image, console only\n"
                 "  kavio-sim --gdb 3333                       wait for gdb-multiarch on 127.0.0.1:3333\n",
                 "kavio-sim"};
    std::string image = KAVIO_DEFAULT_IMAGE;
    double run_seconds = 5.0;
    unsigned cpi = BoardConfig{}.cycles_per_insn;
    bool quiet = false, verbose = false;
    int gdb_port = -1;
    std::string gdb_bind = "127.0.0.1";
    bool window = false;
    int scale = WindowOptions{}.scale;
    app.add_option("image", image, "Firmware image (ARM ELF) to load; default: the built player")->capture_default_str();
    app.add_option("-t,--time", run_seconds, "Virtual seconds to run before stopping")->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--cpi", cpi, "Average CPU cycles per instruction (board timing parameter)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 16u));
    app.add_flag("-q,--quiet", quiet, "Do not copy the board's console to standard output");
    app.add_flag("-v,--verbose", verbose, "Print the simulator's reports (guest errors, features not modelled)");
    app.add_option("--gdb", gdb_port,
                   "After loading, wait for a debugger (gdb-multiarch: target remote HOST:PORT) on this TCP port "
                   "and let it control the run; 0 picks a free port. Key scripts, --time, --stop-on, --out and the "
                   "window work as without it ('monitor help' in gdb lists the board's commands); after it detaches "
                   "the run goes on")
        ->check(CLI::Range(0, 65535));
    app.add_option("--gdb-bind", gdb_bind, "Address to listen on for the debugger")->capture_default_str();
    app.add_flag("-w,--window", window,
                 "Show the board in a window, paced to the wall clock, until it is closed (or until --time, when "
                 "given). Keys 0-9 and A-F (or clicks) press the board's keys; P or Space pauses; S or F12 saves "
                 "kavio-screenshot-NNN.png here; Escape quits");
    app.add_option("--scale", scale, "Initial zoom of the window")->capture_default_str()->check(CLI::Range(1, 16));
    std::string media_dir = default_media_dir().string();
    bool no_media = false, tour = false, headless = false;
    std::string keys_file, out_dir, stop_on;
    app.add_option("-m,--media", media_dir, "Media set folder (manifest.txt and the assets) to place in SDRAM")
        ->capture_default_str();
    app.add_flag("--no-media", no_media, "Place no media (for images that do not use them)");
    app.add_option("-k,--keys", keys_file,
                   "Key script of timed presses (in a window: a demo). One action a line, '#' starts a comment:\n"
                   "  3.5 tap 1        press key 1 at 3.5 s for 0.15 s (tap KEY [SECONDS])\n"
                   "  +1  tap C 0.3    1 s after the previous line, hold C for 0.3 s\n"
                   "  +2  press 2 / +1 release 2 / +0.5 shot menu.png / +1 stop");
    app.add_flag("--tour", tour, "Headless tour of every screen of the player (the built-in key script)");
    app.add_option("-o,--out", out_dir,
                   "Folder for the run's captures: a PNG of every new screen and of each 'shot', the audio "
                   "as audio.wav, the console as console.txt");
    app.add_option("--stop-on", stop_on, "Stop the run once the console shows this text (exit 3 if it never does)");
    app.add_flag("--headless", headless, "Run without a window even when a display is available");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a ParseError too; it exits 0, every usage error 2.
        return app.exit(e) == 0 ? kOk : kBadInput;
    }

    // Combinations that cannot mean anything are refused rather than one
    // option silently winning.
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "kavio-sim: %s\n", why.c_str());
        return kBadInput;
    };
    if (window && headless) return refuse("--window and --headless exclude each other");
    if (tour && !keys_file.empty()) return refuse("--tour and --keys each give a key script; give one of them");

    BoardConfig cfg;
    cfg.cycles_per_insn = cpi;
    cfg.echo_reports = verbose;
    Board board(cfg);
    std::vector<KeyAction> script;
    try {
        board.load(image);
        if (!no_media) load_media(board, media_dir);
        if (tour) script = parse_key_script(tour_script());
        if (!keys_file.empty()) script = load_key_script(keys_file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        return kBadInput;
    }
    size_t shown = 0;
    auto show_console = [&] {
        if (!quiet && board.console().size() > shown) {
            std::fwrite(board.console().data() + shown, 1, board.console().size() - shown, stdout);
            std::fflush(stdout);
            shown = board.console().size();
        }
    };
    std::unique_ptr<GdbServer> server;
    if (gdb_port >= 0) {
        try {
            server = std::make_unique<GdbServer>(board, gdb_bind, uint16_t(gdb_port));
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "kavio-sim: %s\n", e.what());
            return kBadInput;
        }
        std::fprintf(stderr, "kavio-sim: waiting for a debugger on %s:%u\n", gdb_bind.c_str(), server->port());
        // The window shows the console itself.
        if (!window) server->on_slice(show_console);
    }
    Driver driver(board, server.get());

    const bool timed = app.count("--time") > 0;
    HeadlessOptions ho;
    ho.script = std::move(script);
    ho.end = (tour && !timed) ? seconds(120) : Picos(run_seconds * double(kPicosPerSecond));
    ho.out_dir = out_dir;
    ho.stop_on_console = stop_on;
    ho.progress = isatty(2);
    auto summary = [&](const HeadlessResult& hr) {
        std::fprintf(stderr, "\nkavio-sim: %s at %.3f s of virtual time", hr.reason.c_str(), to_seconds(hr.ended_at));
        if (!out_dir.empty())
            std::fprintf(stderr, "; %zu screenshots, audio.wav and console.txt in %s", hr.screenshots.size(),
                         out_dir.c_str());
        std::fprintf(stderr, "\n");
    };

    if (window) {
        WindowOptions wo;
        wo.scale = scale;
        wo.echo_console = !quiet;
        wo.console_shown = shown;
        wo.driver = &driver;
        // In a window the run lasts until it is closed, unless told otherwise.
        if (!timed && !tour) ho.end = kNever;
        wo.end = timed ? ho.end : kNever;
        std::unique_ptr<Recorder> rec;
        if (!ho.script.empty() || !out_dir.empty() || !stop_on.empty()) {
            ho.progress = false;
            rec = std::make_unique<Recorder>(board, ho);
            if (rec->failed()) return refuse(rec->result().reason);
            wo.recorder = rec.get();
        }
        int code = run_window(board, wo);
        if (code == kBadInput && !board.now()) return code;   // no window could be opened
        if (rec) {
            rec->end("the window was closed");
            HeadlessResult hr;
            try {
                hr = rec->finish();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "kavio-sim: %s\n", e.what());
                return kBadInput;
            }
            summary(hr);
            if (hr.exit != HeadlessExit::Completed) code = int(hr.exit);
        }
        driver.finish(code, "the window was closed");
        return code;
    }
    if (tour || !keys_file.empty() || !out_dir.empty() || !stop_on.empty() || headless || server) {
        HeadlessResult hr;
        try {
            hr = run_headless(board, ho, &driver);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kavio-sim: %s\n", e.what());
            return kBadInput;
        }
        show_console();
        summary(hr);
        return int(hr.exit);
    }
    RunResult r{StopReason::TimeReached, ""};
    Picos end = Picos(run_seconds * double(kPicosPerSecond));
    while (board.now() < end) {
        r = board.run_until(std::min(end, board.now() + ms(20)));
        show_console();
        if (r.reason != StopReason::TimeReached) break;
    }
    if (r.reason == StopReason::TimeReached) return kOk;
    std::fprintf(stderr, "\nkavio-sim: stopped at %.6f s: %s\n", to_seconds(board.now()),
                 r.message.empty() ? stop_reason_name(r.reason) : r.message.c_str());
    return r.reason == StopReason::MainReturned ? kOk : kBoardFailed;
}
