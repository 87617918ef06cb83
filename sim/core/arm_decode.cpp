#include "arm_decode.h"

namespace kavio {

bool arm_reads_only(uint32_t insn)
{
    if ((insn >> 28) == 0xf) return false;           // unconditional space: not ARMv4
    uint32_t rd = (insn >> 12) & 0xf;
    bool load = insn & (1u << 20);
    switch ((insn >> 25) & 7) {
    case 0:
        if ((insn & 0x0e000090) == 0x00000090) {       // multiplies, swaps, half-word transfers
            if ((insn & 0x60) == 0) return (insn & 0x0fb00ff0) != 0x01000090;   // SWP/SWPB
            return load;                                // LDRH/LDRSB/LDRSH; STRH is a store
        }
        [[fallthrough]];
    case 1:
        if ((insn & 0x01900000) == 0x01000000)          // MRS, MSR, BX (test opcodes without S)
            return (insn & 0x0fbf0fff) == 0x010f0000;   // MRS only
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

}  // namespace kavio
