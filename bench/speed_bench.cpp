// The simulator's speed on code that computes, side by side in one run: the
// same workloads (firmware/bench/cpu_bench.cpp) on the simulated board as
// kavio-sim runs it (and with every loop pass emulated, as --no-skip), on
// the bare engine with no hooks at all, and on the reference emulator,
// Debian's qemu-system-arm (versatilepb board, the same TI925T core model),
// from images of the same code built for that board. Every run's checksum is
// compared; a difference fails the benchmark.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench.h"
#include "board/board.h"
#include "board/elf_image.h"
#include "command.h"

namespace kavio::bench {
namespace {

struct Workload {
    const char* name;
    uint32_t mode;   // cpu_bench.cpp's `mode`
};
const Workload kWorkloads[] = {{"CRC-32 of a buffer it fills", 0},
                               {"Shell sort", 1},
                               {"matrix products", 2},
                               {"linked lists", 3}};
constexpr uint32_t kDelayMode = 4, kEmptyMode = 5;

struct Run {
    double seconds = 0;
    uint64_t instructions = 0;
    uint32_t result = 0;
};

// The workload on the engine alone: the image's segments in SDRAM, a stack,
// and a run from main to bench_done.
Run bare_run(const ElfImage& img, uint32_t mode)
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
    Run r;
    r.seconds = wall_seconds([&] { uc_emu_start(uc, *img.symbol("main"), *img.symbol("bench_done"), 0, 0); });
    uc_close(uc);
    std::memcpy(&r.result, &ram[*img.symbol("result") - 0x0c000000], 4);
    return r;
}

Run board_run(const ElfImage& img, uint32_t mode, bool skip)
{
    BoardConfig cfg;
    cfg.idle_skip = skip;
    Board board(cfg);
    board.load(img.path());
    board.poke32(*img.symbol("mode"), mode);
    // The end is watched for without a breakpoint, which would turn the
    // loop skipping off.
    uint32_t done = *img.symbol("bench_done");
    Run r;
    r.seconds = wall_seconds([&] { board.run_until([&] { return board.cpu().pc() == done; }, seconds(600), ms(10)); });
    r.instructions = board.cpu().instructions();
    r.result = board.peek32(*img.symbol("result"));
    return r;
}

// The same code on qemu-system-arm: the run's wall time less the emulator's
// own start-up and end (the least of three runs of the empty workload).
struct Qemu {
    bool there = false;
    double startup = 0;
    CommandRun run(uint32_t mode) const
    {
        return run_command({"qemu-system-arm", "-M", "versatilepb", "-cpu", "ti925t", "-m", "256", "-display", "none",
                            "-serial", "null", "-monitor", "none", "-semihosting", "-kernel",
                            firmware(("bench-cpu-qemu-" + std::to_string(mode) + ".elf").c_str())},
                           {"QEMU_AUDIO_DRV=none"});
    }
    Qemu()
    {
        startup = 1e9;
        for (int i = 0; i < 3; i++) {
            CommandRun r = run(kEmptyMode);
            if (r.status != 0) return;
            startup = std::min(startup, r.seconds);
        }
        there = true;
    }
    bool time(uint32_t mode, Run* out) const
    {
        CommandRun r = run(mode);
        if (r.status != 0) return false;
        out->seconds = std::max(1e-6, r.seconds - startup);
        // The checksum line, in whichever stream the emulator's console is.
        std::string text = r.out + "\n" + r.err;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (line.size() == 8 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
                out->result = uint32_t(std::strtoul(line.c_str(), nullptr, 16));
                return true;
            }
            at = end + 1;
        }
        return false;
    }
};

void keep_fastest(Run& best, const Run& r)
{
    if (best.seconds == 0 || r.seconds < best.seconds) best = r;
}

std::string fmt(const char* f, double a, double b = 0)
{
    char s[160];
    std::snprintf(s, sizeof s, f, a, b);
    return s;
}

KAVIO_BENCH("cpu speed")
{
    ElfImage img = ElfImage::load(firmware("bench-cpu.elf"));
    Qemu qemu;
    if (!qemu.there) std::printf("  (qemu-system-arm is not installed or failed: its comparisons are left out)\n");
    Run sum_sim, sum_slow, sum_bare, sum_qemu;
    for (const auto& w : kWorkloads) {
        // The least of three runs of each, interleaved, so that the load of
        // a shared machine touches all four alike.
        Run sim, slow, bare, q;
        bool have_q = qemu.there;
        for (int i = 0; i < 3; i++) {
            keep_fastest(sim, board_run(img, w.mode, true));
            keep_fastest(slow, board_run(img, w.mode, false));
            keep_fastest(bare, bare_run(img, w.mode));
            Run one;
            if (have_q && (have_q = qemu.time(w.mode, &one))) keep_fastest(q, one);
        }
        if (sim.result != bare.result || slow.result != sim.result || (have_q && q.result != sim.result))
            fail(std::string(w.name) + ": the runs' checksums differ: " + fmt("simulator %.0f, --no-skip %.0f", sim.result, slow.result) +
                 fmt(", bare engine %.0f, qemu-system-arm %.0f", bare.result, q.result));
        double mi = double(sim.instructions) / 1e6;
        std::string name = std::string("CPU, ") + w.name;
        figure(name + ": simulator", mi / sim.seconds, "M insn/s",
               fmt("bare engine %.0f", mi / bare.seconds) +
                   (have_q ? fmt(", qemu-system-arm %.0f M insn/s", mi / q.seconds) : std::string(" M insn/s")));
        if (have_q)
            figure(name + ": time / qemu-system-arm", sim.seconds / q.seconds, "x",
                   fmt("--no-skip %.2f x; goal at most 1.5 x", slow.seconds / q.seconds));
        figure(name + ": time / bare engine", sim.seconds / bare.seconds, "x",
               fmt("--no-skip %.2f x; goal at most 1.3 x", slow.seconds / bare.seconds));
        sum_sim.seconds += sim.seconds, sum_slow.seconds += slow.seconds, sum_bare.seconds += bare.seconds;
        sum_qemu.seconds += q.seconds;
        sum_sim.instructions += sim.instructions;
    }
    double mi = double(sum_sim.instructions) / 1e6;
    figure("CPU, the four together: simulator", mi / sum_sim.seconds, "M insn/s",
           fmt("bare engine %.0f", mi / sum_bare.seconds) +
               (qemu.there ? fmt(", qemu-system-arm %.0f M insn/s", mi / sum_qemu.seconds) : std::string(" M insn/s")));
    if (qemu.there)
        figure("CPU, the four together: time / qemu-system-arm", sum_sim.seconds / sum_qemu.seconds, "x",
               fmt("--no-skip %.2f x; goal at most 1.5 x", sum_slow.seconds / sum_qemu.seconds));
    figure("CPU, the four together: time / bare engine", sum_sim.seconds / sum_bare.seconds, "x",
           fmt("--no-skip %.2f x; goal at most 1.3 x", sum_slow.seconds / sum_bare.seconds));

    // The delay loop keeps its counter in memory: a store and two loads a pass.
    Run slow = board_run(img, kDelayMode, false), bare = bare_run(img, kDelayMode), sim = board_run(img, kDelayMode, true);
    double dmi = double(slow.instructions) / 1e6;
    figure("memory-bound delay loop, every pass: time / bare engine", slow.seconds / bare.seconds, "x",
           fmt("simulator %.0f, bare engine %.0f M insn/s", dmi / slow.seconds, dmi / bare.seconds));
    figure("memory-bound delay loop, as run by default", dmi / sim.seconds, "M insn/s",
           "the same instructions, counted loops jumped");
}

}  // namespace
}  // namespace kavio::bench
