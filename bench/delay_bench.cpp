// How fast the simulator runs the firmware's calibrated software delay, the
// busy loop with its counter in memory that decides how fast most runs are:
// on the default board, which jumps over counted loops, and with every pass
// emulated.
#include <string>

#include "bench.h"
#include "board/board.h"

namespace kavio::bench {
namespace {

void run_delay(bool idle_skip)
{
    BoardConfig cfg;
    cfg.idle_skip = idle_skip;
    Board board(cfg);
    board.load(firmware("kavio-lib.elf"));
    board.call("sys_init");
    board.call("timers_init");
    constexpr uint32_t kSeconds = 2;
    Picos t0 = board.now();
    uint64_t i0 = board.cpu().instructions();
    double wall = wall_seconds([&] { board.call("sw_delay_s", {kSeconds}); });
    double simulated = to_seconds(board.now() - t0);
    double insns = double(board.cpu().instructions() - i0);
    std::string how = idle_skip ? " (loops skipped)" : " (every pass)";
    figure("wall ms per simulated s of sw_delay_s" + how, 1000 * wall / simulated, "ms/s",
           "1000 = as fast as the board");
    if (!idle_skip)
        figure("guest instructions per wall second" + how, insns / wall / 1e6, "M/s",
               "the board: " + std::to_string(insns / simulated / 1e6).substr(0, 5) + " M/s");
}

KAVIO_BENCH("software delay")
{
    run_delay(true);
    run_delay(false);
}

}  // namespace
}  // namespace kavio::bench
