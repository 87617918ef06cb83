// Just enough ARM (ARMv4) instruction decoding for the CPU's own needs:
// whether an instruction can change anything but registers (the idle-loop
// detector), and whether it asks for the absent system control coprocessor.
#pragma once

#include <cstdint>

namespace kavio {

// True for instructions that only read memory and write registers (data
// processing, multiplies, loads, branches, MRS). Stores, swaps, MSR, BX,
// exception returns, coprocessor operations, SWI and anything unrecognised
// are not.
bool arm_reads_only(uint32_t insn);

// The registers r0..r14 (bit n for rn) that an instruction for which
// arm_reads_only() holds may write; the PC and the flags are left out.
uint32_t arm_written_regs(uint32_t insn);

// The registers r0..r14 that an instruction for which arm_reads_only()
// holds reads (operands, bases, offsets, accumulators); the PC is left out.
uint32_t arm_read_regs(uint32_t insn);

// The loads an instruction for which arm_reads_only() holds makes, for a
// loop pass replayed from what an earlier pass read: 1 for an unconditional
// single load, 0 for none, -1 when their number is not fixed or the result
// depends on what a replay cannot compare (LDM, a conditional load, MRS of
// the SPSR).
int arm_replay_loads(uint32_t insn);

// Bytes moved per transfer by a load or store (1, 2 or 4), ARM or Thumb
// state; 4 for anything else.
unsigned access_size(uint32_t insn, bool thumb);

// MRC or MCR for coprocessor 15, which the ARM7TDMI does not have.
inline bool arm_is_cp15_transfer(uint32_t insn) { return (insn & 0x0f000f10) == 0x0e000f10 && (insn >> 28) != 0xf; }

// A delay loop that counts a word in memory down to zero, one block long:
//   ldr rA, [rB, #o]; sub rA, rA, #1; str rA, [rB, #o]; ldr rC, [rB, #o]; cmp rC, #0; bne head
// or the shorter form with subs and no reload. Every pass costs the same and
// touches nothing but the counter, so passes can be skipped in one step.
struct CountedLoop {
    bool valid = false;
    int counter_reg = -1;   // rA: holds the counter after a pass
    int reload_reg = -1;    // rC, or -1 for the short form
    int base_reg = -1;      // rB
    int32_t offset = 0;
};

// `code` holds the block's instructions; `head` is its address.
CountedLoop match_counted_loop(const uint32_t* code, unsigned count, uint32_t head);

}  // namespace kavio
