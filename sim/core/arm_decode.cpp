/*
 * Classifies ARM instruction words, and for access sizes Thumb ones too, by masks on their
 * encoding, keeping no state. The three-bit class in bits 27..25 picks the case, and within class
 * 0 the multiplies and half-word transfers must be tested before the data-processing forms they
 * share it with. Register sets are masks with bit n for rn; r15 is masked out, so uses of the PC
 * do not show. match_counted_loop() stands apart: it combines the small predicates above it to
 * recognise a delay loop whose counter lives in memory.
 */
#include "arm_decode.h"

namespace kavio {

// True when the instruction neither stores to memory nor writes a status register beyond the
// flags. Branches and plain loads pass, even into the PC.
bool arm_reads_only(uint32_t insn)
{
    if ((insn >> 28) == 0xf) return false;           // unconditional space: not ARMv4
    uint32_t rd = (insn >> 12) & 0xf;
    bool load = insn & (1u << 20);
    switch ((insn >> 25) & 7) {
    case 0:
        if ((insn & 0x0e000090) == 0x00000090) {       // multiplies, swaps, half-word transfers
            // With bits 6..5 clear this is a multiply or a swap. The mask leaves out bit 22, so
            // one comparison catches both swap sizes, which write memory.
            if ((insn & 0x60) == 0) return (insn & 0x0fb00ff0) != 0x01000090;   // SWP/SWPB
            return load;                                // LDRH/LDRSB/LDRSH; STRH is a store
        }
        [[fallthrough]];
    case 1:
        if ((insn & 0x01900000) == 0x01000000)          // MRS, MSR, BX (test opcodes without S)
            return (insn & 0x0fbf0fff) == 0x010f0000;   // MRS only
        // MOVS pc, lr is refused here, as it would also restore the CPSR from the SPSR.
        return !(rd == 15 && (insn & (1u << 20)));      // S with PC: exception return
    case 2: return load;
    case 3: return load && !(insn & 0x10);              // bit 4 set: undefined
    case 4:
        if (!load) return false;                        // STM
        return !((insn & (1u << 22)) && (insn & (1u << 15)));   // LDM^ with PC: exception return
    case 5: return true;                                 // B, BL
    default: return false;                               // coprocessor, SWI
    }
}

// Meant for instructions arm_reads_only() accepts: a store would have its data register counted as
// written. Classes not handled report r0 to r14.
uint32_t arm_written_regs(uint32_t insn)
{
    constexpr uint32_t kAll = 0x7fff;
    uint32_t rd = 1u << ((insn >> 12) & 0xf), rn = 1u << ((insn >> 16) & 0xf);
    // Post-indexing updates the base even with W clear: LDR r0, [r1], #4 gives 0x3, r0 and r1.
    bool writeback = (insn & (1u << 21)) || !(insn & (1u << 24));   // W, or post-indexed
    uint32_t m = kAll;
    switch ((insn >> 25) & 7) {
    case 0:
        // Multiplies keep their destination in bits 19..16, the field called rn here.
        if ((insn & 0x0fc000f0) == 0x00000090) {                    // MUL, MLA
            m = rn;
            break;
        }
        if ((insn & 0x0f8000f0) == 0x00800090) {                    // long multiplies
            m = rn | rd;
            break;
        }
        if ((insn & 0x0e000090) == 0x00000090) {                    // half-word and signed loads
            m = rd | (writeback ? rn : 0);
            break;
        }
        [[fallthrough]];
    case 1:
        if ((insn & 0x0fbf0fff) == 0x010f0000) {                    // MRS
            m = rd;
            break;
        }
        m = ((insn >> 23) & 3) == 2 && (insn & (1u << 20)) ? 0 : rd;   // TST, TEQ, CMP, CMN: flags only
        break;
    case 2:
    case 3: m = rd | (writeback ? rn : 0); break;                    // LDR, LDRB
    // The register list already has the mask's layout.
    case 4: m = (insn & 0xffff) | ((insn & (1u << 21)) ? rn : 0); break;   // LDM
    case 5: m = (insn & (1u << 24)) ? 1u << 14 : 0; break;           // B, BL
    default: break;
    }
    return m & kAll;
}

// Reports register inputs only, not flags. For transfers these are the address registers; a
// store's data register is not included, so this too suits loads.
uint32_t arm_read_regs(uint32_t insn)
{
    constexpr uint32_t kAll = 0x7fff;
    const uint32_t rn = 1u << ((insn >> 16) & 0xf), rd = 1u << ((insn >> 12) & 0xf);
    const uint32_t rs = 1u << ((insn >> 8) & 0xf), rm = 1u << (insn & 0xf);
    uint32_t m = kAll;
    switch ((insn >> 25) & 7) {
    case 0:
        if ((insn & 0x0fc000f0) == 0x00000090) {                      // MUL, MLA
            // Bit 21 marks the accumulating form, whose addend sits in bits 15..12.
            m = rm | rs | ((insn & (1u << 21)) ? rd : 0);
            break;
        }
        if ((insn & 0x0f8000f0) == 0x00800090) {                      // long multiplies
            // The accumulating form also reads both halves of its 64-bit destination.
            m = rm | rs | ((insn & (1u << 21)) ? rn | rd : 0);
            break;
        }
        if ((insn & 0x0e000090) == 0x00000090) {                      // half-word and signed loads
            // With bit 22 set the low four bits are part of an immediate offset, not a register.
            m = rn | ((insn & (1u << 22)) ? 0 : rm);
            break;
        }
        if ((insn & 0x0fbf0fff) == 0x010f0000) {                      // MRS
            m = 0;
            break;
        }
        {
            const uint32_t op = (insn >> 21) & 0xf;
            // Bit 4 means the shift amount comes from a register: MOV r0, r1, LSL r2 gives 0x6, r1
            // and r2.
            m = (op == 13 || op == 15 ? 0 : rn) | rm | ((insn & 0x10) ? rs : 0);   // MOV, MVN: no Rn
        }
        break;
    case 1: {
        const uint32_t op = (insn >> 21) & 0xf;
        m = op == 13 || op == 15 ? 0 : rn;
        break;
    }
    case 2: m = rn; break;                                           // LDR, LDRB, immediate offset
    case 3: m = rn | rm; break;                                      // register offset
    case 4: m = rn; break;                                           // LDM
    case 5: m = 0; break;                                            // B, BL
    default: break;
    }
    return m & kAll;
}

// Gives 1 for a single load that always happens, 0 for instructions such as ADD or STR, and -1
// where no fixed answer holds: a conditional load may be skipped, and block transfers vary in
// length.
int arm_replay_loads(uint32_t insn)
{
    const bool load = insn & (1u << 20);
    const bool always = (insn >> 28) == 0xe;
    switch ((insn >> 25) & 7) {
    case 0:
        if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60) && load) return always ? 1 : -1;   // LDRH, LDRSB, LDRSH
        [[fallthrough]];
    case 1: return (insn & 0x0fbf0fff) == 0x010f0000 && (insn & (1u << 22)) ? -1 : 0;   // MRS of the SPSR
    case 2:
    case 3: return load ? (always ? 1 : -1) : 0;
    case 4: return -1;
    default: return 0;
    }
}

// Size in bytes of one access; for block transfers that is each register's word. The caller must
// pass a memory instruction, as anything unrecognised also gives 4.
unsigned access_size(uint32_t insn, bool thumb)
{
    if (thumb) {
        uint32_t op = insn & 0xffff;
        if ((op & 0xf000) == 0x5000) {                    // register offset
            switch ((op >> 9) & 7) {
            case 1: case 5: case 7: return 2;             // STRH, LDRH, LDRSH
            case 2: case 3: case 6: return 1;             // STRB, LDRSB, LDRB
            default: return 4;
            }
        }
        if ((op & 0xe000) == 0x6000) return (op & 0x1000) ? 1 : 4;   // immediate offset, B bit
        if ((op & 0xf000) == 0x8000) return 2;            // half-word, immediate offset
        return 4;                                         // PC- and SP-relative, PUSH/POP, LDM/STM
    }
    switch ((insn >> 25) & 7) {
    case 0:
        // In class 0, bits 7 and 4 both set mark swaps and half-word or signed transfers.
        if ((insn & 0x90) != 0x90) return 4;
        switch ((insn >> 5) & 3) {
        case 0: return (insn & (1u << 22)) ? 1 : 4;       // SWPB, SWP
        case 2: return 1;                                 // LDRSB
        default: return 2;                                // LDRH, STRH, LDRSH
        }
    case 2:
    case 3: return (insn & (1u << 22)) ? 1 : 4;           // LDRB/STRB, LDR/STR
    default: return 4;                                    // LDM/STM
    }
}

namespace {

constexpr uint32_t kAlways = 0xe0000000;

bool is_word_transfer(uint32_t insn, bool load, int* rd, int* rn, int32_t* off)
{
    if ((insn & 0xf0000000) != kAlways) return false;
    // Accepts only a word access with immediate offset, pre-indexed and without write-back, so the
    // base stays fixed. Bit 23, the offset's sign, is left out of the mask and read below. The
    // outputs are set only on a match.
    if ((insn & 0x0f700000) != (load ? 0x05100000u : 0x05000000u)) return false;
    *rd = int((insn >> 12) & 0xf);
    *rn = int((insn >> 16) & 0xf);
    *off = (insn & (1u << 23)) ? int32_t(insn & 0xfff) : -int32_t(insn & 0xfff);
    return true;
}

// rd = rn - 1, with or without setting the flags.
bool is_decrement(uint32_t insn, bool sets_flags, int reg)
{
    uint32_t want = sets_flags ? 0xe2500001u : 0xe2400001u;
    return (insn & 0xfff00fff) == want && int((insn >> 16) & 0xf) == reg && int((insn >> 12) & 0xf) == reg;
}

bool is_compare_zero(uint32_t insn, int reg) { return (insn & 0xfff0ffff) == 0xe3500000 && int((insn >> 16) & 0xf) == reg; }

bool is_bne_to(uint32_t insn, uint32_t at, uint32_t head)
{
    if ((insn & 0xff000000) != 0x1a000000) return false;
    // Shifting up drops the condition and opcode; the arithmetic shift down extends the sign and
    // leaves words times 4. 0x1afffffb gives -20.
    int32_t off = int32_t(insn << 8) >> 6;
    // A branch counts from two instructions ahead: at head + 12, an offset of -20 leads back to
    // head.
    return at + 8 + uint32_t(off) == head;
}

}  // namespace

// Matches load, subtract 1, store, then either BNE on the subtraction's flags (4 words) or a
// reload, CMP with 0 and BNE (6 words). `head` is the address of code[0]. Without a match, the
// result is returned before its fields are filled in.
CountedLoop match_counted_loop(const uint32_t* code, unsigned count, uint32_t head)
{
    CountedLoop l;
    int ra, rb, rs, rbs, rc, rbc;
    int32_t off, offs, offc;
    if (count != 6 && count != 4) return l;
    // Loading over the base would move the address in the next round.
    if (!is_word_transfer(code[0], true, &ra, &rb, &off) || ra == rb || rb == 15 || ra == 15) return l;
    bool short_form = count == 4;
    // The short form needs the flag-setting subtract, because its BNE tests that result; the store
    // between them leaves the flags alone.
    if (!is_decrement(code[1], short_form, ra)) return l;
    if (!is_word_transfer(code[2], false, &rs, &rbs, &offs) || rs != ra || rbs != rb || offs != off) return l;
    if (short_form) {
        if (!is_bne_to(code[3], head + 12, head)) return l;
        rc = -1;
    } else {
        // The reload may use the counter's register again, but not the base, and must read the
        // word just stored.
        if (!is_word_transfer(code[3], true, &rc, &rbc, &offc) || rbc != rb || offc != off || rc == rb || rc == 15) return l;
        if (!is_compare_zero(code[4], rc) || !is_bne_to(code[5], head + 20, head)) return l;
    }
    l.valid = true;
    l.counter_reg = ra;
    l.reload_reg = rc;
    l.base_reg = rb;
    l.offset = off;
    return l;
}

}  // namespace kavio
