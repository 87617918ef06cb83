// What save states cost on the running player: the memory a snapshot holds
// of its own when it shares unchanged pages with the one before (in a song
// and in the idle main menu, taken every half second of virtual time), the
// time of snapshot() and restore(), the run's speed with snapshots taken,
// and the size of a state's file.
#include <algorithm>
#include <memory>
#include <vector>

#include "bench.h"
#include "board/board.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

constexpr double kMemoryKiB = double(Bus::kRamSize + Bus::kRomSize) / 1024;
constexpr Picos kEvery = ms(500);
constexpr int kSnapshots = 30;   // 15 s of virtual time

struct Series {
    double own_kib = 0;       // mean of the snapshots after the first
    double snapshot_ms = 0;   // mean time of snapshot(previous)
    double run_s = 0;         // wall time of the run between them
    std::vector<std::shared_ptr<const BoardState>> states;
};

void start_player(Board& b, bool song)
{
    b.load(firmware("kavio.elf"));
    load_media(b, default_media_dir());
    if (song) {
        b.keypad().tap(1, ms(3500), ms(150));   // Music
        b.keypad().tap(1, ms(4500), ms(150));   // Play All: three songs of 5.5 s
    }
    b.run_until(ms(5000));
}

Series take(bool song, bool snapshots)
{
    Board b;
    start_player(b, song);
    Series s;
    double snap = 0;
    for (int i = 0; i < kSnapshots; i++) {
        s.run_s += wall_seconds([&] { b.run_for(kEvery); });
        if (!snapshots) continue;
        const BoardState* prev = s.states.empty() ? nullptr : s.states.back().get();
        std::shared_ptr<const BoardState> st;
        double t = wall_seconds([&] { st = b.snapshot(prev); });
        if (prev) {
            snap += t;
            s.own_kib += double(st->own_bytes()) / 1024;
        }
        s.states.push_back(std::move(st));
    }
    s.own_kib /= kSnapshots - 1;
    s.snapshot_ms = snap / (kSnapshots - 1) * 1e3;
    return s;
}

KAVIO_BENCH("save states")
{
    take(true, false);   // warm up
    // The runs with and without snapshots interleaved, each at its best of three.
    Series plain = take(true, false), song = take(true, true);
    for (int i = 0; i < 2; i++) {
        Series p = take(true, false), s = take(true, true);
        if (p.run_s < plain.run_s) plain = std::move(p);
        if (s.run_s + s.snapshot_ms * 1e-3 * (kSnapshots - 1) < song.run_s + song.snapshot_ms * 1e-3 * (kSnapshots - 1))
            song = std::move(s);
    }
    Series menu = take(false, true);
    size_t total = 0;
    for (const auto& st : song.states) total += st->own_bytes();
    figure("snapshot in a song, own memory", song.own_kib, "KiB",
           "a copy of SDRAM and ROM: " + std::to_string(int(kMemoryKiB)) + " KiB (one every 0.5 s)");
    figure("snapshot in the idle menu, own memory", menu.own_kib, "KiB", "the same, the main menu waiting for a key");
    figure("30 snapshots of the song, all their memory", double(total) / (1 << 20), "MiB",
           "30 copies: " + std::to_string(int(30 * kMemoryKiB / 1024)) + " MiB");
    figure("snapshot(previous), in the song", song.snapshot_ms, "ms",
           "running the 0.5 s between two: " + std::to_string(plain.run_s / kSnapshots * 1e3).substr(0, 6) + " ms");
    figure("run time with a snapshot every 0.5 s", (song.run_s + song.snapshot_ms * 1e-3 * (kSnapshots - 1)) / plain.run_s,
           "x", "of the same run without them, snapshots included");

    // Restoring: back to a state 5 s earlier, and to the latest.
    Board b;
    start_player(b, true);
    for (int i = 0; i < kSnapshots; i++) b.run_for(kEvery);
    const int n = 20;
    double restore_far = 0, restore_near = 0;
    for (int i = 0; i < n; i++) {
        restore_far += wall_seconds([&] { b.restore(*song.states[kSnapshots - 11]); });
        restore_near += wall_seconds([&] { b.restore(*song.states[kSnapshots - 1]); });
    }
    figure("restore() of a state 5 s earlier in the song", restore_far / n * 1e3, "ms",
           "a reverse step's budget: 500 ms");
    figure("restore() of the state 0.5 s earlier", restore_near / n * 1e3, "ms", "the same");
    if (b.now() != song.states.back()->time()) fail("the restored board is not at the state's time");

    std::vector<uint8_t> file;
    double write = wall_seconds([&] { file = song.states.back()->serialize(); });
    double read = wall_seconds([&] { (void)BoardState::deserialize(file); });
    figure("state file of the playing player", double(file.size()) / 1024, "KiB",
           "its memory uncompressed: " + std::to_string(int(kMemoryKiB)) + " KiB");
    figure("serialize() + deserialize() of it", (write + read) * 1e3, "ms", "the state's file form, in memory");
}

}  // namespace
}  // namespace kavio::bench
