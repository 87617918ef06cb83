// What misbehaving guests cost the host: a watchdog resetting the board every
// few microseconds, and a guest repeating one mistake for a long run (the
// memory of kavio-sim itself, as a user runs it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench.h"
#include "board/board.h"

namespace kavio::bench {
namespace {

KAVIO_BENCH("watchdog storm")
{
    Board board;
    board.load(firmware("probe-watchdog_storm.elf"));
    const double virtual_seconds = 0.1;
    double s = wall_seconds([&] { board.run_for(Picos(virtual_seconds * 1e12)); });
    double resets = double(board.resets());
    figure("watchdog storm: resets", resets / virtual_seconds, "per virtual s", "a reset every few microseconds");
    figure("watchdog storm: cost of a reset", 1e6 * s / resets, "us", "with the run between two resets");
    figure("watchdog storm: wall time", s / virtual_seconds, "s per virtual s",
           "was 30 s when every reset cleared all 8 MB of SDRAM");
}

// Peak memory of a kavio-sim run, in MB.
double peak_mb(const std::string& args)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string sim = build_dir() + "/kavio-sim";
        std::string cmd = "exec '" + sim + "' " + args + " >/dev/null 2>&1";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

KAVIO_BENCH("guest repeating a mistake")
{
    const std::string image = firmware("probe-register_flood.elf") + " --no-media -q";
    double short_run = peak_mb(image + " -t 1");
    double long_run = peak_mb(image + " -t 10");
    figure("one mistake repeated: kavio-sim memory, 1 s run", short_run, "MB", "8 million reports a virtual second");
    figure("one mistake repeated: kavio-sim memory, 10 s run", long_run, "MB",
           "goal: flat (a 60 s run under 100 MB; each report was kept, about 165 MB a virtual second)");
}

}  // namespace
}  // namespace kavio::bench
