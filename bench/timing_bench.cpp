// The cycle model: instruction sequences, each against its cycles counted by
// hand from the data sheet's rules; the firmware's drawing and polling with
// the cache off (as the firmware sets it) and on, against the flat model; and
// what the model costs in run speed against the flat model.
#include <cstdio>
#include <string>

#include "../tests/timing_sequences.h"
#include "bench.h"
#include "board/board.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

std::string num(double v, const char* fmt = "%.0f")
{
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

KAVIO_BENCH("cycle model: instruction sequences")
{
    Board board;
    for (const timing::Sequence& s : timing::sequences()) {
        unsigned got = timing::run_sequence(board, s);
        std::string vs = "by hand " + std::to_string(s.hand) + " (" + s.rule + ")";
        if (s.model) vs += "; the model approximates: " + std::string(s.why);
        figure(s.name, got, "cycles", vs);
    }
}

struct Config {
    const char* name;
    unsigned cpi;
    uint32_t syscfg;
};
const Config kConfigs[] = {
    {"cache off", 0, timing::kCacheOff},
    {"8 KB cache", 0, timing::kCache8k},
    {"8 KB cache + write buffer", 0, timing::kCache8kBuffered},
    {"flat 4 cycles per instruction", 4, timing::kCacheOff},
};

KAVIO_BENCH("cycle model: firmware")
{
    for (const Config& c : kConfigs) {
        Board board(BoardConfig{c.cpi});
        board.load(firmware("kavio.elf"));
        load_media(board, default_media_dir());
        board.call("initSys");
        board.call("initsongs");
        board.bus().io_write(timing::kSyscfg, c.syscfg, 4);
        const double period = double(board.clock().period());
        auto cycles = [&](const char* fn, std::initializer_list<uint32_t> args) {
            Picos t0 = board.now();
            board.call(fn, args);
            return double(board.now() - t0) / period;
        };
        // Each call runs once before it is measured, so code sits in a cache that is on.
        cycles("lcd_putWallpaper", {0x0c270000, 118});
        double wall = cycles("lcd_putWallpaper", {0x0c270000, 118});
        cycles("menumusica", {});
        double menu = cycles("menumusica", {});
        // Four frames fill the empty transmit FIFO without a wait.
        board.run_for(ms(2));
        double frames = cycles("iis_playwav", {board.peek32(board.symbol("songs")), 16, 0}) / 4;
        std::string at = " at " + num(board.clock().mclk_hz() / 1e6) + " MHz";
        figure(std::string("lcd_putWallpaper, ") + c.name, wall, "cycles", num(wall / board.clock().mclk_hz() * 1e3, "%.2f") + " ms" + at);
        figure(std::string("Music menu redraw, ") + c.name, menu, "cycles", num(menu / board.clock().mclk_hz() * 1e3, "%.2f") + " ms" + at);
        figure(std::string("song polling loop, ") + c.name, frames, "cycles",
               "per frame fed, of the " + num(double(board.clock().mclk_hz()) / 15625) + " a frame lasts");
    }
}

// The same work on the flat model and on the cycle model, timed side by
// side: the CPU-bound workload with every instruction emulated, and the
// headless tour as kavio-sim runs it.
KAVIO_BENCH("cycle model: speed")
{
    auto crc = [](unsigned cpi) {
        BoardConfig cfg{cpi};
        cfg.idle_skip = false;
        Board board(cfg);
        board.load(firmware("bench-cpu.elf"));
        board.poke32(board.symbol("mode"), 0);
        uint32_t done = board.symbol("bench_done");
        return wall_seconds([&] { board.run_until([&] { return board.cpu().pc() == done; }, seconds(600), ms(10)); });
    };
    auto tour = [](unsigned cpi) {
        Board board(BoardConfig{cpi});
        board.load(firmware("kavio.elf"));
        load_media(board, default_media_dir());
        HeadlessOptions opt;
        opt.script = parse_key_script(tour_script());
        opt.end = seconds(60);
        opt.shot_on_new_screen = false;
        opt.write_audio = false;
        return wall_seconds([&] { run_headless(board, opt); });
    };
    double crc_flat = crc(4), crc_model = crc(0), crc_flat2 = crc(4), crc_model2 = crc(0);
    double flat = std::min(crc_flat, crc_flat2), model = std::min(crc_model, crc_model2);
    figure("CPU-bound workload: flat model", flat, "s", "every instruction emulated, best of two");
    figure("CPU-bound workload: cycle model", model, "s", num(model / flat, "%.3f") + " x the flat model; goal: at most 1.15 x");
    double tour_flat = std::min(tour(4), tour(4)), tour_model = std::min(tour(0), tour(0));
    figure("headless tour: flat model", tour_flat, "s", "60 s of the tour, best of two");
    figure("headless tour: cycle model", tour_model, "s",
           num(tour_model / tour_flat, "%.3f") + " x the flat model; goal: at most 1.15 x");
}

}  // namespace
}  // namespace kavio::bench
