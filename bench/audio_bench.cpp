// How fast the simulator plays a song block by polling, the way the player
// plays every song: the wall time for one 352000-byte block against the
// 5.632 s the block lasts on the board.
#include "bench.h"
#include "board/board.h"

namespace kavio::bench {
namespace {

KAVIO_BENCH("audio playback")
{
    constexpr uint32_t kBlock = 0x0c400000, kSong = 352000;
    Board board;
    board.load(firmware("kavio-lib.elf"));
    board.call("sys_init");
    board.call("uda1341ts_init");
    board.call("iis_init", {2});
    for (uint32_t i = 0; i < kSong; i += 4) board.poke32(kBlock + i, i * 2654435761u);
    constexpr double kDuration = 88000 / 15625.0;   // 5.632 s
    double wall = wall_seconds([&] { board.call("iis_playwav", {kBlock, kSong, 0}, seconds(10)); });
    figure("wall time of one song block by polling", wall, "s", "the block lasts 5.632 s on the board");
    figure("wall time / duration of the block", wall / kDuration, "ratio", "1 = as fast as the board");
}

}  // namespace
}  // namespace kavio::bench
