// The cycle model: instruction sequences, each against its cycles counted by
// hand from the data sheet's rules; the firmware's drawing and polling with
// the cache off (as the firmware sets it) and on, against the flat model; and
// what the model costs in run speed against the flat model.
#include <cstdio>
#include <string>

#include "../tests/timing_sequences.h"
#include "bench.h"
#include "board/board.h"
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

// One pass of the first loop of a firmware function that waits on a
// register (a backward branch): from its head back to its head.
double poll_pass(Board& board, const char* fn)
{
    uint32_t at = board.symbol(fn), head = 0;
    for (uint32_t a = at; a < at + 0x40 && !head; a += 4) {
        uint32_t w = board.peek32(a);
        int32_t off = int32_t(w << 8) >> 6;
        if ((w & 0x0f000000) == 0x0a000000 && off < 0) head = a + 8 + uint32_t(off);
    }
    if (!head) return 0;
    Cpu& cpu = board.cpu();
    cpu.set_reg(3, 0x01d18000);   // IISCON, as the function loads it
    cpu.set_pc(head);
    cpu.add_breakpoint(head);
    board.run_for(ms(1));          // resumes at the breakpoint: runs one pass
    Picos t0 = board.now();
    board.run_for(ms(1));
    cpu.remove_breakpoint(head);
    return double(board.now() - t0) / double(board.clock().period());
}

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
        // A frame fed with room in the FIFO (two frames already queued, so
        // the driver neither waits for room nor for the left slot), then one
        // pass of the driver's wait for room with the FIFO full.
        board.run_for(ms(2));
        cycles("iis_putSample", {0, 0});
        cycles("iis_putSample", {0, 0});
        double frame = cycles("iis_putSample", {0, 0});
        cycles("iis_putSample", {0, 0});
        double poll = poll_pass(board, "_ZL10put_samplesj");
        std::string at = " at " + num(board.clock().mclk_hz() / 1e6) + " MHz";
        figure(std::string("lcd_putWallpaper, ") + c.name, wall, "cycles", num(wall / board.clock().mclk_hz() * 1e3, "%.2f") + " ms" + at);
        figure(std::string("Music menu redraw, ") + c.name, menu, "cycles", num(menu / board.clock().mclk_hz() * 1e3, "%.2f") + " ms" + at);
        figure(std::string("song polling: a frame fed, ") + c.name, frame, "cycles",
               "iis_putSample with room in the FIFO, of the " + num(double(board.clock().mclk_hz()) / 15625) +
                   " a frame lasts");
        figure(std::string("song polling: a pass of the wait for room, ") + c.name, poll, "cycles",
               "the loop that spins while a song plays");
    }
}

// The same work on the flat model and on the cycle model, timed side by
// side: the CPU-bound workload with every instruction emulated, and the
// headless tour as kavio-sim runs it.
KAVIO_BENCH("cycle model: speed")
{
    auto crc = [](unsigned cpi, uint32_t syscfg = timing::kCacheOff, uint32_t mode = 0) {
        BoardConfig cfg{cpi};
        cfg.idle_skip = false;
        Board board(cfg);
        board.load(firmware("bench-cpu.elf"));
        board.poke32(board.symbol("mode"), mode);
        board.bus().io_write(timing::kSyscfg, syscfg, 4);
        uint32_t done = board.symbol("bench_done");
        return wall_seconds([&] { board.run_until([&] { return board.cpu().pc() == done; }, seconds(600), ms(10)); });
    };
    auto tour = [](unsigned cpi) {
        Board board(BoardConfig{cpi});
        board.load(firmware("kavio.elf"));
        load_media(board, default_media_dir());
        return wall_seconds([&] { run_tour(board); });
    };
    const char* names[] = {"CRC-32", "Shell sort", "matrix products", "linked lists"};
    double flat = 0, model = 0;
    for (uint32_t mode = 0; mode < 4; mode++) {
        // Interleaved, the best of three each: the machine's load varies.
        double f = 1e9, m = 1e9;
        for (int k = 0; k < 3; k++) {
            f = std::min(f, crc(4, timing::kCacheOff, mode));
            m = std::min(m, crc(0, timing::kCacheOff, mode));
        }
        flat += f;
        model += m;
        figure(std::string("CPU-bound workload, ") + names[mode] + ": cycle model", m, "s",
               num(m / f, "%.3f") + " x the flat model's " + num(f, "%.3f") + " s, best of three each");
    }
    figure("CPU-bound workloads together: cycle model", model, "s",
           num(model / flat, "%.3f") + " x the flat model; goal: at most 1.15 x");
    double crc_flat = std::min(crc(4), crc(4));
    double cached = std::min(crc(0, timing::kCache8k), crc(0, timing::kCache8k));
    figure("CPU-bound workload, CRC-32: cycle model, cache on", cached, "s",
           num(cached / crc_flat, "%.3f") + " x the flat model: every load priced as it happens");
    double buffered = std::min(crc(0, timing::kCache8kBuffered), crc(0, timing::kCache8kBuffered));
    figure("CPU-bound workload, CRC-32: cycle model, cache and write buffer on", buffered, "s",
           num(buffered / crc_flat, "%.3f") + " x the flat model: every store too");
    double tour_flat = 1e9, tour_model = 1e9;
    for (int k = 0; k < 3; k++) {
        tour_flat = std::min(tour_flat, tour(4));
        tour_model = std::min(tour_model, tour(0));
    }
    figure("headless tour: flat model", tour_flat, "s", "60 s of the tour, best of three");
    figure("headless tour: cycle model", tour_model, "s",
           num(tour_model / tour_flat, "%.3f") + " x the flat model; goal: at most 1.15 x");
}

}  // namespace
}  // namespace kavio::bench
