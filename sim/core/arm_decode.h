// Just enough ARM (ARMv4) instruction decoding for the idle-loop detector:
// whether an instruction can change anything but registers.
#pragma once

#include <cstdint>

namespace kavio {

// True for instructions that only read memory and write registers (data
// processing, multiplies, loads, branches, MRS). Stores, swaps, MSR, BX,
// exception returns, coprocessor operations, SWI and anything unrecognised
// are not.
bool arm_reads_only(uint32_t insn);

}  // namespace kavio
