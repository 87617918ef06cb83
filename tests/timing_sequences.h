// Instruction sequences with their cycles counted by hand from the ARM7TDMI
// data sheet's rules, on the board's memory as the boot code leaves it:
// code and data in 16-bit SDRAM (RAS-to-CAS 2, CAS latency 2), so a
// sequential word takes 2 cycles (two beats), a non-sequential word read 5
// (2 + 2 + the second beat), a non-sequential word write 4, a byte or
// half-word read 4 and write 3; flash on bank 0 takes 6 cycles per half-word
// (a word 12), an on-chip register 2, the 8-bit keypad latch on bank 3 14 a
// byte. The SDRAM refresh is off and the display dark, so no other master
// stretches the bus. Shared by the timing tests and kavio-bench.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

namespace kavio::timing {

constexpr uint32_t kCode = 0x0c700000;   // 16-byte aligned: one cache line holds four instructions
constexpr uint32_t kData = 0x0c700800;
constexpr uint32_t kSyscfg = 0x01c00000;
constexpr uint32_t kRefresh = 0x01c80024;
constexpr uint32_t kCacheOff = 0x1, kCache8k = 0x7, kCache8kBuffered = 0xf, kBufferedOnly = 0x9;

struct Sequence {
    const char* name;
    std::vector<uint32_t> code;                       // ARM words, or two Thumb instructions a word
    unsigned hand;                                    // cycles by the data sheet's rules
    const char* rule;                                 // how they add up
    std::vector<std::pair<int, uint32_t>> regs = {};  // set before the run (r1 and r3 point at kData)
    std::vector<uint32_t> data = {};                  // words placed at kData; kEnd stands for the end
    uint32_t syscfg = kCacheOff;
    unsigned runs = 1;                                // the last run is measured
    bool thumb = false;
    uint32_t stop_at = 0;                             // 0: the end of the code
    unsigned model = 0;                               // when not 0, the model's charge differs: it approximates
    const char* why = "";
};

constexpr uint32_t kEnd = 0xffffffff;

inline const std::vector<Sequence>& sequences()
{
    static const std::vector<Sequence> s = {
        {"mov r0, #1, four times", {0xe3a00001, 0xe3a00001, 0xe3a00001, 0xe3a00001}, 8, "4S = 4 x 2"},
        {"add r0, r0, r1, lsl r2 (shift by a register)", {0xe0800211}, 3, "1S + 1I = 2 + 1"},
        {"mrs r0, cpsr", {0xe10f0000}, 2, "1S"},
        {"mov pc, r4 (a jump)", {0xe1a0f004}, 9, "2S + 1N = 2 + 2 + 5", {{4, kEnd}}},
        {"b over one instruction; mov", {0xea000000, 0xe3a00001, 0xe3a00001}, 11, "B 2S + 1N = 9, mov 1S = 2"},
        {"cmp; bne not taken; mov", {0xe1500000, 0x1a000000, 0xe3a00001}, 6, "1S + 1S (failed) + 1S"},
        {"cmp; beq taken over one; mov", {0xe1500000, 0x0a000000, 0xe3a00001, 0xe3a00001}, 13, "1S + (2S + 1N) + 1S"},
        {"cmp; moveq; movne; ldrne (after the last compare)", {0xe1500000, 0x03a01001, 0x13a01002, 0x15932000}, 8,
         "4 x 1S: the failed movne and ldrne cost 1S each"},
        {"cmp r0, r0; addhi; bhi not taken; mov", {0xe1500000, 0x82800001, 0x8a000000, 0xe3a00001}, 8,
         "4 x 1S: addhi and bhi fail (the branch tells the addhi's fate)"},
        {"cmp r1, r0; addhi; bhi taken over one", {0xe1510000, 0x82800001, 0x8a000000, 0xe3a00001}, 13,
         "1S + 1S + (2S + 1N)"},
        {"cmp; ldrne; cmp (a compare follows the ldrne)", {0xe1500000, 0x15932000, 0xe3500001}, 6,
         "3 x 1S: the ldrne fails", {}, {}, kCacheOff, 1, false, 0, 12,
         "a condition the flags at the block's end cannot tell: charged as executed (1S + 1N + 1I)"},
        {"ldr r0, [r1]", {0xe5910000}, 8, "1S + 1N + 1I = 2 + 5 + 1"},
        {"ldrb r0, [r1]", {0xe5d10000}, 7, "1S + 1N + 1I = 2 + 4 + 1"},
        {"str r0, [r1]", {0xe5810000}, 9, "2N = 5 (fetch) + 4 (write)"},
        {"strh r0, [r1]", {0xe1c100b0}, 8, "2N = 5 + 3"},
        {"ldmia r1, {r4-r7}", {0xe89100f0}, 14, "4S + 1N + 1I = 2 + 5 + 3 x 2 + 1"},
        {"stmia r1, {r4-r7}", {0xe88100f0}, 15, "3S + 2N = 5 + 4 + 3 x 2"},
        {"ldr pc, [r1]", {0xe591f000}, 15, "2S + 2N + 1I = 2 + 5 + 1 + 5 + 2", {}, {kEnd}},
        {"ldmia r1, {r4, pc}", {0xe8918010}, 17, "3S + 2N + 1I = 2 + 5 + 2 + 1 + 5 + 2", {}, {0, kEnd}},
        {"swp r0, r0, [r1]", {0xe1010090}, 12, "1S + 2N + 1I = 2 + 5 + 4 + 1"},
        {"mov r2, #5; mul r0, r1, r2 (m = 1)", {0xe3a02005, 0xe0000291}, 5, "1S, then 1S + 1I"},
        {"mul r0, r1, r2 with r2 = 0x12345678 (m = 4)", {0xe0000291}, 6, "1S + 4I", {{2, 0x12345678}}},
        {"mla r0, r1, r2, r3 with r2 = -128 (m = 1)", {0xe0203291}, 4, "1S + (m + 1)I", {{2, 0xffffff80}}},
        {"umull r0, r1, r2, r3 with r3 = -128 (unsigned: m = 4)", {0xe0810392}, 7, "1S + (m + 1)I",
         {{3, 0xffffff80}}},
        {"smull r0, r1, r2, r3 with r3 = -128 (m = 1)", {0xe0c10392}, 4, "1S + (m + 1)I", {{3, 0xffffff80}}},
        {"mul r2, r1, r2 with r2 = 5 (the multiplier overwritten)", {0xe0020291}, 3, "1S + 1I", {{2, 5}}},
        {"mul r0, r1, r2 with r2 = 5; mov r2, #0x3f000000 (the multiplier changed after it)", {0xe0000291, 0xe3a0243f},
         5, "1S + 1I, then 1S", {{2, 5}}},
        {"ldr r0, [r1] from an on-chip register (SYSCFG)", {0xe5910000}, 5, "1S + 1N + 1I = 2 + 2 + 1",
         {{1, kSyscfg}}},
        {"ldrb r0, [r1] from the keypad latch (bank 3)", {0xe5d10000}, 17, "1S + 1N + 1I = 2 + 14 + 1",
         {{1, 0x06000000}}},
        {"ldr r0, [r1] from flash (bank 0)", {0xe5910000}, 15, "1S + 1N + 1I = 2 + 12 + 1", {{1, 0x00000100}}, {},
         kCacheOff, 1, false, 0, 8, "a data address in a register: priced as SDRAM unless it is a register window"},
        {"swi 0: entry through the vector in flash", {0xef000000}, 26, "2S + 1N = 2 + 12 (N) + 12 (S)", {}, {},
         kCacheOff, 1, false, 0x08},
        {"Thumb: adds r0, #1; ldr r1, [r2]", {0x68113001}, 8, "1S + (1S + 1N + 1I) = 1 + 1 + 5 + 1", {{2, kData}},
         {}, kCacheOff, 1, true},
        {"cache on, cold: mov r0, #1, four times", {0xe3a00001, 0xe3a00001, 0xe3a00001, 0xe3a00001}, 14,
         "a line fill (5 + 3 x 2), then 3 hits of 1", {}, {}, kCache8k},
        {"cache on, warm: mov r0, #1, four times", {0xe3a00001, 0xe3a00001, 0xe3a00001, 0xe3a00001}, 4,
         "4 hits of 1", {}, {}, kCache8k, 2},
        {"cache on, warm: ldr r0, [r1]", {0xe5910000}, 3, "1S + 1N + 1I, all hits: 1 + 1 + 1", {}, {}, kCache8k, 2},
        {"cache on, warm: str r0, [r1]", {0xe5810000}, 5, "1N (hit) + 1N (written through) = 1 + 4", {}, {},
         kCache8k, 2},
        {"cache and write buffer on, warm: str r0, [r1]", {0xe5810000}, 2, "1N (hit) + 1N (buffered) = 1 + 1", {},
         {}, kCache8kBuffered, 2},
        {"write buffer on, cache off: str r0, [r1]", {0xe5810000}, 6, "1N (fetched) + 1N (buffered) = 5 + 1", {}, {},
         kBufferedOnly},
    };
    return s;
}

// The cycles the board charges for a sequence: run from its first
// instruction to the breakpoint after its last.
inline unsigned run_sequence(Board& board, const Sequence& s)
{
    Cpu& cpu = board.cpu();
    uint32_t end = kCode + 4 * uint32_t(s.code.size());
    for (size_t i = 0; i < s.code.size(); i++) board.poke32(kCode + 4 * uint32_t(i), s.code[i]);
    board.poke32(end, 0xeafffffe);   // b . (never reached)
    for (size_t i = 0; i < s.data.size(); i++) board.poke32(kData + 4 * uint32_t(i), s.data[i] == kEnd ? end : s.data[i]);
    cpu.flush_code_cache(kCode, 0x100);
    board.bus().io_write(kRefresh, 0, 4);
    board.bus().io_write(kSyscfg, s.syscfg, 4);
    uint32_t stop = s.stop_at ? s.stop_at : end;
    cpu.add_breakpoint(stop);
    cpu.set_thumb_counting(s.thumb);
    Picos took = 0;
    for (unsigned r = 0; r < s.runs; r++) {
        for (int n = 0; n < 13; n++) cpu.set_reg(n, 0);
        cpu.set_reg(1, kData);
        cpu.set_reg(3, kData);
        for (auto [n, v] : s.regs) cpu.set_reg(n, v == kEnd ? end : v);
        cpu.set_cpsr(psr::kSvc | psr::kIrqDisable | psr::kFiqDisable | (s.thumb ? psr::kThumb : 0));
        cpu.set_pc(kCode | (s.thumb ? 1 : 0));
        Picos t0 = board.now();
        RunResult res = board.run_for(ms(10));
        took = board.now() - t0;
        if (res.reason != StopReason::Breakpoint || cpu.pc() != stop) took = 0;
    }
    cpu.remove_breakpoint(stop);
    board.bus().io_write(kSyscfg, kCacheOff, 4);
    return unsigned(took / board.clock().period());
}

}  // namespace kavio::timing
