// What the firmware's drawing costs the board's CPU: a full-screen picture,
// clearing the screen and a screen full of text, in CPU cycles as the
// board's timing counts them, against
// the time the controller takes to send one frame.
#include <cstdio>
#include <string>

#include "bench.h"
#include "board/board.h"

namespace kavio::bench {
namespace {

constexpr uint32_t kPicture = 0x0c600000;
constexpr uint32_t kText = 0x0c700000;

KAVIO_BENCH("lcd drawing")
{
    Board board;
    board.load(firmware("kavio-lib.elf"));
    board.call("sys_init");
    board.call("lcd_init");
    board.call("lcd_on");
    const double mhz = board.clock().mclk_hz() / 1e6;
    const double frame = board.clock().mclk_hz() / board.lcdc().frame_rate();
    char vs[64], vs_ms[64];
    std::snprintf(vs, sizeof vs, "one frame: %.0f cycles", frame);
    std::snprintf(vs_ms, sizeof vs_ms, "one frame: %.3f ms", frame / mhz / 1000);

    auto cycles = [&](auto&& work) {
        Picos t0 = board.now();
        work();
        return double(board.now() - t0) / double(board.clock().period());
    };
    auto report = [&](const std::string& what, double c, double wall) {
        double board_ms = c / mhz / 1000;
        char vs_wall[64];
        std::snprintf(vs_wall, sizeof vs_wall, "%.3f ms on the board", board_ms);
        figure(what + ": CPU cycles", c, "cycles", vs);
        figure(what + ": board time at " + std::to_string(int(mhz)) + " MHz", board_ms, "ms", vs_ms);
        figure(what + ": wall time simulated", wall * 1000, "ms", vs_wall);
    };

    for (uint32_t i = 0; i < 118 + 38400; i++) board.poke8(kPicture + i, uint8_t(i * 37 + (i >> 9)));
    double c = 0;
    double wall = wall_seconds([&] { c = cycles([&] { board.call("lcd_putWallpaper", {kPicture, 118}); }); });
    report("lcd_putWallpaper", c, wall);

    wall = wall_seconds([&] { c = cycles([&] { board.call("lcd_clear"); }); });
    report("lcd_clear", c, wall);

    const std::string line = "The quick brown fox jumps over the lazy ";   // 40 characters
    for (size_t i = 0; i <= line.size(); i++) board.poke8(kText + uint32_t(i), i < line.size() ? uint8_t(line[i]) : 0);
    wall = wall_seconds([&] {
        c = cycles([&] {
            for (uint32_t row = 0; row < 15; row++) board.call("lcd_puts", {0, 16 * row, 0xf, kText});
        });
    });
    report("lcd_puts, 15 rows x 40", c, wall);
}

}  // namespace
}  // namespace kavio::bench
