// The core as the debugger sees it: the registers of the target description
// offered through qXfer:features:read, with their reads and writes. Beside
// the ARM core feature (r0-r15, CPSR) a feature of the ARM7TDMI's modes:
// the SPSR of the current mode and the banked registers of every mode
// (r8_usr-r14_usr, r8_fiq-r14_fiq, r13/r14 of IRQ, SVC, ABT and UND, each
// privileged mode's SPSR), so `info registers`, `p $spsr` and `p $r13_irq`
// show the whole core and `set $r14_und = ...` changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu.h"

namespace kavio::gdb {

struct Register {
    std::string name;
    unsigned regnum;   // the debugger's number, used by 'p' and 'P'
    uint32_t mode;     // the bank's mode (0: the current mode)
    int index;         // r0-r15 as 0-15, CPSR as 16, SPSR as 17
};

// In the order of the 'g' packet.
const std::vector<Register>& registers();
const std::string& target_xml();

std::optional<uint32_t> read_register(Cpu& cpu, unsigned regnum);
// False for a register there is not, or a value the core cannot hold.
bool write_register(Cpu& cpu, unsigned regnum, uint32_t value);
// Sets the CPSR, or leaves it and returns false when the core cannot hold
// the value (a mode that does not exist), rather than keep another one.
bool set_cpsr(Cpu& cpu, uint32_t value);
// The same by position in registers().
uint32_t read_at(Cpu& cpu, const Register& r);
bool write_at(Cpu& cpu, const Register& r, uint32_t value);

}  // namespace kavio::gdb
