// kavio-sim: runs a Kavio firmware image on the simulated S3CEV40 board.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "board/board.h"

using namespace kavio;

namespace {

enum Exit { kOk = 0, kBoardFailed = 1, kBadInput = 2 };

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs a Kavio firmware image on the simulated S3CEV40 board (S3C44B0X, 320x240 LCD, keypad,\n"
                 "UDA1341TS codec, UART console).\n\n"
                 "Example:\n  kavio-sim build/firmware/kavio.elf --time 3\n",
                 "kavio-sim"};
    std::string image = KAVIO_DEFAULT_IMAGE;
    double run_seconds = 5.0;
    unsigned cpi = BoardConfig{}.cycles_per_insn;
    bool quiet = false, verbose = false;
    app.add_option("image", image, "Firmware image (ARM ELF) to load; default: the built player")->capture_default_str();
    app.add_option("-t,--time", run_seconds, "Virtual seconds to run before stopping")->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--cpi", cpi, "Average CPU cycles per instruction (board timing parameter)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 16u));
    app.add_flag("-q,--quiet", quiet, "Do not copy the board's console to standard output");
    app.add_flag("-v,--verbose", verbose, "Print the simulator's reports (guest errors, features not modelled)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a ParseError too; it exits 0, every usage error 2.
        return app.exit(e) == 0 ? kOk : kBadInput;
    }

    BoardConfig cfg;
    cfg.cycles_per_insn = cpi;
    cfg.echo_reports = verbose;
    Board board(cfg);
    try {
        board.load(image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavio-sim: %s\n", e.what());
        return kBadInput;
    }
    size_t shown = 0;
    RunResult r;
    Picos end = Picos(run_seconds * double(kPicosPerSecond));
    while (board.now() < end) {
        r = board.run_until(std::min(end, board.now() + ms(20)));
        if (!quiet && board.console().size() > shown) {
            std::fwrite(board.console().data() + shown, 1, board.console().size() - shown, stdout);
            std::fflush(stdout);
            shown = board.console().size();
        }
        if (r.reason != StopReason::TimeReached) break;
    }
    if (r.reason == StopReason::TimeReached) return kOk;
    std::fprintf(stderr, "\nkavio-sim: stopped at %.6f s: %s\n", to_seconds(board.now()),
                 r.message.empty() ? stop_reason_name(r.reason) : r.message.c_str());
    return r.reason == StopReason::MainReturned ? kOk : kBoardFailed;
}
