// The simulator's own speed: CPU throughput against a bare Unicorn run of the
// same code with no hooks, in the same process, and the real-time factor of
// the headless tour of every screen, in total and per phase.
#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench.h"
#include "board/board.h"
#include "board/elf_image.h"
#include "frontend/headless.h"
#include "frontend/keyscript.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

struct Speed {
    double seconds;
    uint64_t instructions;
};

// The workload on Unicorn alone: the image's segments in SDRAM, a stack,
// and a run from main to bench_done.
double bare_run(const ElfImage& img, uint32_t mode)
{
    uc_engine* uc;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) throw std::runtime_error("uc_open");
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
    std::vector<uint8_t> ram(8u << 20);
    for (const auto& s : img.segments()) std::memcpy(&ram[s.addr - 0x0c000000], s.data.data(), s.data.size());
    std::memcpy(&ram[*img.symbol("mode") - 0x0c000000], &mode, 4);
    uc_mem_map_ptr(uc, 0x0c000000, ram.size(), UC_PROT_ALL, ram.data());
    uint32_t sp = 0x0c7ff000, cpsr = 0xd3;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    double s = wall_seconds([&] { uc_emu_start(uc, *img.symbol("main"), *img.symbol("bench_done"), 0, 0); });
    uc_close(uc);
    return s;
}

Speed board_run(const ElfImage& img, uint32_t mode, bool skip, bool align = true)
{
    BoardConfig cfg;
    cfg.idle_skip = skip;
    cfg.alignment_check = align;
    Board board(cfg);
    board.load(img.path());
    board.poke32(*img.symbol("mode"), mode);
    // The end is watched for without a breakpoint, which would turn the
    // loop skipping off.
    uint32_t done = *img.symbol("bench_done");
    double s = wall_seconds([&] { board.run_until([&] { return board.cpu().pc() == done; }, seconds(600), ms(10)); });
    return {s, board.cpu().instructions()};
}

KAVIO_BENCH("simulator speed")
{
    ElfImage img = ElfImage::load(firmware("bench-cpu.elf"));
    struct Load {
        const char* name;
        uint32_t mode;
    } loads[] = {{"CPU-bound (bitwise CRC-32)", 0}, {"memory-bound delay loop", 1}};
    for (const auto& l : loads) {
        double bare = bare_run(img, l.mode);
        Speed ours = board_run(img, l.mode, false);
        double mips = double(ours.instructions) / 1e6;
        figure(std::string(l.name) + ": bare Unicorn", mips / bare, "M insn/s", "no hooks at all");
        figure(std::string(l.name) + ": simulator", mips / ours.seconds, "M insn/s", "every instruction emulated");
        figure(std::string(l.name) + ": overhead", ours.seconds / bare, "x", "goal: at most 1.3 x bare Unicorn");
        Speed unchecked = board_run(img, l.mode, false, false);
        figure(std::string(l.name) + ": overhead, no alignment check", unchecked.seconds / bare, "x",
               "without the hook that catches unaligned accesses");
        if (l.mode == 1) {
            Speed skipped = board_run(img, l.mode, true);
            figure(std::string(l.name) + ": with loop skipping", mips / skipped.seconds, "M insn/s",
                   "the same instructions, counted loops jumped");
        }
    }
}

KAVIO_BENCH("headless tour")
{
    Board board;
    board.load(firmware("kavio.elf"));
    load_media(board, default_media_dir());
    for (const auto& a : parse_key_script(tour_script()))
        if (a.kind == KeyAction::Kind::Tap) board.keypad().tap(a.key, a.at, a.hold);
    // Phases of the tour by what the firmware is doing (see the tour script).
    struct Phase {
        double until;
        int kind;
    } phases[] = {{3.5, 0}, {4.6, 2}, {23.0, 1}, {24.2, 2}, {30.6, 1}, {32.6, 2}, {48.3, 0}, {59.0, 2}};
    const char* kinds[3] = {"delay loops (splash, slideshow)", "polled audio (songs)", "idle menus"};
    double wall[3] = {}, virt[3] = {};
    double prev = 0;
    for (const auto& p : phases) {
        wall[p.kind] += wall_seconds([&] { board.run_until(Picos(p.until * 1e12)); });
        virt[p.kind] += p.until - prev;
        prev = p.until;
    }
    double total_wall = wall[0] + wall[1] + wall[2];
    figure("tour: real-time factor, whole tour", prev / total_wall, "x", "goal: 50 x real time or better");
    for (int k = 0; k < 3; k++)
        figure(std::string("tour: real-time factor, ") + kinds[k], virt[k] / wall[k], "x",
               std::to_string(int(virt[k])) + " s of the tour's " + std::to_string(int(prev)));
    figure("tour: instructions skipped", 100.0 * double(board.cpu().skipped_instructions()) /
                                             double(board.cpu().instructions()),
           "%", "of all the tour's instructions");
}

}  // namespace
}  // namespace kavio::bench
