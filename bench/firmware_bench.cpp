// The firmware's own figures: the image size, the cycles of the drawing
// operations against the least their loops need, the stack depths over the
// tour, and the transmit FIFO underruns of polled playback.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench.h"
#include "board/board.h"
#include "board/loader.h"
#include "frontend/media_loader.h"

namespace kavio::bench {
namespace {

// Bytes of a section group as arm-none-eabi-size reports them.
long section_bytes(const std::string& elf, const char* name)
{
    std::string cmd = "arm-none-eabi-size -A " + elf;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return -1;
    char line[256];
    while (std::fgets(line, sizeof line, p.get())) {
        char sec[64];
        long size;
        if (std::sscanf(line, "%63s %ld", sec, &size) == 2 && std::string(sec) == name) return size;
    }
    return 0;
}

KAVIO_BENCH("firmware size")
{
    std::string elf = firmware("kavio.elf");
    long text = section_bytes(elf, ".text"), ro = section_bytes(elf, ".rodata") + section_bytes(elf, ".ARM.exidx");
    long data = section_bytes(elf, ".data"), bss = section_bytes(elf, ".bss");
    figure("code (.text)", double(text), "bytes", "");
    figure("constants (.rodata, font included)", double(ro), "bytes", "");
    figure("data (.data + .bss)", double(data + bss), "bytes", "frame buffer apart");
    figure("image total", double(text + ro + data + bss), "bytes",
           "33392 in the example start-up report; goal: at most 16384");
}

KAVIO_BENCH("drawing cycles")
{
    Board board;
    board.load(firmware("kavio.elf"));
    load_media(board, default_media_dir());
    board.call("initSys");
    board.call("initsongs");
    // Cycles as the board's timing counts them; the loops' floors are in
    // instructions, so they are compared with the instruction counts.
    const double period = double(board.clock().period());
    double insns = 0;
    auto cycles = [&](const char* fn, std::initializer_list<uint32_t> args) {
        uint64_t i0 = board.cpu().instructions();
        Picos t0 = board.now();
        board.call(fn, args);
        insns = double(board.cpu().instructions() - i0);
        return double(board.now() - t0) / period;
    };
    auto against = [&](double n, double least) {
        return std::to_string(long(n)) + " instructions, " + std::to_string(n / least).substr(0, 5) + " x the least " +
               std::to_string(long(least));
    };
    // The least each loop needs, in instructions of its inner step: the
    // picture copy moves 4 bytes per step with a load, a complement and a
    // store each, and a counted loop step (add, compare, branch); the clear
    // stores a word per step (store, compare, branch); a text pixel tests
    // its font bit, shifts its colour, does the read-modify-write of its word
    // (load, clear, insert, store), steps to the next bit and nibble, and
    // counts its loop (compare, branch): 10.
    double wall = cycles("lcd_putWallpaper", {0x0c270000, 118});
    figure("lcd_putWallpaper", wall, "cycles", against(insns, 9600.0 * 15 + 240 * 4));
    double clear = cycles("lcd_clear", {});
    figure("lcd_clear", clear, "cycles", against(insns, 9600.0 * 3));
    const char* lines[] = {"Kavio - Music", "0. Back", "1. Play All", "2. Choose song", "C. Vol. Up", "D. Vol. Down"};
    double text = 0, text_insns = 0;
    unsigned chars = 0;
    for (const char* l : lines) {
        for (size_t i = 0; l[i]; i++) board.poke8(0x0c700000 + uint32_t(i), uint8_t(l[i]));
        board.poke8(0x0c700000 + uint32_t(std::strlen(l)), 0);
        text += cycles("lcd_puts", {80, 50, 15, 0x0c700000});
        text_insns += insns;
        chars += unsigned(std::strlen(l));
    }
    figure("lcd_puts of the Music menu's texts", text, "cycles", against(text_insns, chars * 128.0 * 10) + " (10 per pixel)");
    double menu = cycles("menumusica", {});
    figure("whole Music menu redraw", menu, "cycles",
           std::to_string(menu / board.clock().mclk_hz() * 1000).substr(0, 5) + " ms at 64 MHz");
}

// Lowest word of a stack that its fill pattern no longer holds.
uint32_t stack_depth(Board& board, uint32_t bottom, uint32_t top)
{
    for (uint32_t a = bottom; a < top; a += 4)
        if (board.peek32(a) != loader::kStackFill) return top - a;
    return 0;
}

KAVIO_BENCH("tour stacks and audio")
{
    Board board;
    board.load(firmware("kavio.elf"));
    load_media(board, default_media_dir());
    run_tour(board);
    figure("SVC stack high-water mark", stack_depth(board, loader::kSvcStackTop - loader::kSvcStackSize, loader::kSvcStackTop),
           "bytes", "of the stack main runs on");
    figure("IRQ stack high-water mark", stack_depth(board, loader::kAbtStackTop, loader::kIrqStackTop), "bytes",
           "of 2048 (the keypad handler)");
    figure("transmit FIFO underrun slots", double(board.iis().underrun_slots()), "slots",
           "over the whole tour, songs and the idle interface between them");
    figure("interruptions of a playing stream", double(board.iis().dropouts()), "",
           "each between two songs, or a key press during a song");
}

}  // namespace
}  // namespace kavio::bench
