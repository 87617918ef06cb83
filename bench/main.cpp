// kavio-bench: runs every benchmark (or those whose name contains an
// argument) and prints their figures.
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "board/board.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"

namespace kavio::bench {

// The vector is built on the first call because Registrar objects in other source files add to it
// during static initialization, whose order across files is not fixed. A plain global might not
// exist yet when the first one registers. For the same reason, don't rely on the order of
// benchmarks from different files.
std::vector<Entry>& registry()
{
    static std::vector<Entry> r;
    return r;
}

std::string build_dir() { return KAVIO_BINARY_DIR; }

// The board is left as the tour ends, so the caller can read stacks and counters from it
// afterwards.
void run_tour(Board& board)
{
    HeadlessOptions opt;
    opt.script = parse_key_script(tour_script());
    opt.end = seconds(60);
    opt.shot_on_new_screen = false;
    opt.write_audio = false;
    run_headless(board, opt);
}
std::string firmware(const char* name) { return std::string(KAVIO_BINARY_DIR) + "/firmware/" + name; }

void figure(const std::string& name, double value, const char* unit, const std::string& compared_to)
{
    std::printf("  %-48s %12.3f %-10s %s\n", name.c_str(), value, unit, compared_to.c_str());
    // Flushed per figure, so the results so far show up during long runs even when the output is
    // piped.
    std::fflush(stdout);
}

namespace {
bool any_failure = false;
}

// Only records the failure and returns: the calling benchmark carries on, and the flag stays set
// until the exit status is chosen.
void fail(const std::string& what)
{
    std::printf("  FAILED: %s\n", what.c_str());
    std::fflush(stdout);
    any_failure = true;
}

bool failed() { return any_failure; }

}  // namespace kavio::bench

int main(int argc, char** argv)
{
    using namespace kavio::bench;
    // All arguments are checked before any benchmark runs, so a mistyped second name costs no
    // measuring time. They are taken in order: an unknown name ahead of --help exits with 2.
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::printf("Usage: kavio-bench [NAME...]\n\n"
                        "Runs the simulator's benchmarks and prints their figures: all of them, or those whose\n"
                        "name contains one of the NAMEs (kavio-bench cpu, kavio-bench \"save states\").\n\n"
                        "Benchmarks:\n");
            for (const auto& e : registry()) std::printf("  %s\n", e.name.c_str());
            std::printf("\nExit status: 0 done, 1 a benchmark failed, 2 bad usage\n");
            return 0;
        }
        // A name that matches nothing would otherwise run nothing and look done.
        bool known = false;
        for (const auto& e : registry()) known = known || std::strstr(e.name.c_str(), argv[i]);
        if (!known) {
            std::fprintf(stderr, "kavio-bench: %s: no benchmark's name contains it (kavio-bench --help lists them)\n",
                         argv[i]);
            return 2;
        }
    }
    for (const auto& e : registry()) {
        // A benchmark runs once however many arguments match it: "lcd drawing" given as two words
        // runs the benchmark of that name once, and also "drawing cycles". Matching is
        // case-sensitive.
        bool wanted = argc < 2;
        for (int i = 1; i < argc; i++)
            if (std::strstr(e.name.c_str(), argv[i])) wanted = true;
        if (!wanted) continue;
        std::printf("%s\n", e.name.c_str());
        // An exception ends only its own benchmark; it counts as a failure and the next one still
        // runs.
        try {
            e.run();
        } catch (const std::exception& ex) {
            fail(e.name + ": " + ex.what());
        }
    }
    return failed() ? 1 : 0;
}
