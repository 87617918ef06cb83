// Unaligned data accesses as the ARM7TDMI makes them. The core ignores the
// low address bits on the bus: LDR (and SWP's load) reads the aligned word
// and rotates it right by 8 bits per byte of misalignment, STR writes the
// aligned word, LDRH, LDRSH and STRH use the aligned half-word, LDM and STM
// the aligned words; nothing aborts. The engine raises a data abort for such
// an access (SCTLR.A) with the PC at the instruction and nothing of it done;
// the instruction is then carried out here, and emulation goes on after it.
// The ^ forms of LDM and STM are covered as the core defines them (the user
// bank; with the PC loaded, the SPSR into the CPSR); where it leaves them
// unpredictable (in User or System mode, a user-bank transfer with
// write-back) the run halts with the strict fault.
#include "cpu.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavio {

namespace {
uint32_t ror32(uint32_t v, unsigned n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// The offset of a load or store with a shifted register, as the barrel
// shifter makes it (LSL, LSR, ASR, ROR, RRX by an immediate).
uint32_t shifted(uint32_t insn, uint32_t rm, uint32_t cpsr)
{
    unsigned amount = (insn >> 7) & 31;
    switch ((insn >> 5) & 3) {
    case 0: return rm << amount;
    case 1: return amount ? rm >> amount : 0;
    case 2: return uint32_t(int32_t(rm) >> (amount ? amount : 31));
    default: return amount ? ror32(rm, amount) : ((cpsr << 2) & 0x80000000u) | (rm >> 1);
    }
}

std::string size_name(unsigned size) { return size == 4 ? "word" : "half-word"; }
}  // namespace

// Aligned accesses to memory or device registers, as the core's bus makes
// them; false (with the fault set) where the board has nothing.
bool Cpu::load_aligned(uint32_t addr, unsigned size, uint32_t* v)
{
    *v = 0;
    if (bus_.in_ram(addr, size)) {
        std::memcpy(v, bus_.ram() + (addr - Bus::kRamBase), size);
        memory_access(addr, size, false, *v, 0);
    } else if (bus_.in_rom(addr, size)) {
        std::memcpy(v, bus_.rom() + (addr - Bus::kRomBase), size);
        memory_access(addr, size, false, *v, 0);
    } else {
        bool device = addr >= Bus::kIoBase && addr - Bus::kIoBase < Bus::kIoSize;
        for (const auto& w : bus_.windows()) device |= addr >= w.base && addr - w.base < w.size;
        if (!device) {
            set_fault("read of unmapped address", addr, pc());
            return false;
        }
        *v = bus_.io_read(addr, size) & (size == 4 ? 0xffffffffu : 0xffffu);
        if (!data_ranges_.empty()) register_access(addr, size, false, *v, false);
    }
    return true;
}

bool Cpu::store_aligned(uint32_t addr, unsigned size, uint32_t v)
{
    if (bus_.in_ram(addr, size)) {
        // Through the engine, which drops the translations of code it overwrites.
        uint32_t old = 0;
        std::memcpy(&old, bus_.ram() + (addr - Bus::kRamBase), size);
        if (uc_mem_write(uc_, addr, &v, size) != UC_ERR_OK) {
            set_fault("write to unmapped address", addr, pc());
            return false;
        }
        memory_access(addr, size, true, v, old);
    } else if (bus_.in_rom(addr, size)) {
        set_fault("write to ROM at", addr, pc());
        return false;
    } else {
        bool device = addr >= Bus::kIoBase && addr - Bus::kIoBase < Bus::kIoSize;
        for (const auto& w : bus_.windows()) device |= addr >= w.base && addr - w.base < w.size;
        if (!device) {
            set_fault("write to unmapped address", addr, pc());
            return false;
        }
        if (!data_ranges_.empty()) register_access(addr, size, true, v, false);
        bus_.io_write(addr, v, size);
    }
    return true;
}

void Cpu::tell_unaligned(uint32_t at, uint32_t addr, unsigned size, bool write, bool rotated)
{
    if (std::find(unaligned_told_.begin(), unaligned_told_.end(), at) != unaligned_told_.end()) return;
    unaligned_told_.push_back(at);
    uint32_t aligned = addr & ~(size - 1);
    std::string how = std::string(write ? "writes the " : "reads the ") + size_name(size) + " at " + hex32(aligned);
    if (rotated) how += ", rotated right by " + std::to_string(8 * (addr & 3)) + " bits";
    ctx_.diag.guest_error("CPU", "unaligned " + size_name(size) + (write ? " write to " : " read of ") + hex32(addr) +
                                     " by the instruction at " + hex32(at) + ": the ARM7TDMI " + how);
}

// One load or store of a register: Rd, the address, the size (2 or 4),
// whether a half-word load extends the sign.
bool Cpu::transfer(uint32_t at, bool load, unsigned rd, uint32_t addr, unsigned size, bool sign, uint32_t next)
{
    if (load) {
        uint32_t v = 0;
        if (!load_aligned(addr & ~(size - 1), size, &v)) return false;
        tell_unaligned(at, addr, size, false, size == 4);
        if (size == 4)
            v = ror32(v, 8 * (addr & 3));
        else if (sign)
            v = uint32_t(int32_t(int16_t(v)));
        if (rd == 15) {
            set_pc(v & ~3u);
            return true;
        }
        set_reg(int(rd), v);
    } else {
        // A stored PC is the instruction's address plus 12 on the ARM7TDMI.
        uint32_t v = rd == 15 ? at + 12 : reg(int(rd));
        if (!store_aligned(addr & ~(size - 1), size, size == 4 ? v : v & 0xffff)) return false;
        tell_unaligned(at, addr, size, true, false);
    }
    set_pc(next);
    return true;
}

// LDM and STM (ARM and Thumb): the words at the aligned addresses, the base
// written back from its own value.
bool Cpu::multiple(uint32_t at, bool load, unsigned rn, uint32_t list, uint32_t start, bool writeback,
                   uint32_t new_base, uint32_t next)
{
    uint32_t addr = start & ~3u;
    bool pc_loaded = false;
    uint32_t pc_value = 0;
    if (!load) {
        for (unsigned r = 0; r < 16; r++)
            if (list & (1u << r)) {
                uint32_t v = r == 15 ? at + 12 : reg(int(r));
                if (!store_aligned(addr, 4, v)) return false;
                addr += 4;
            }
        if (writeback) set_reg(int(rn), new_base);
        tell_unaligned(at, start, 4, true, false);
        set_pc(next);
        return true;
    }
    uint32_t values[16];
    for (unsigned r = 0; r < 16; r++)
        if (list & (1u << r)) {
            if (!load_aligned(addr, 4, &values[r])) return false;
            addr += 4;
        }
    if (writeback) set_reg(int(rn), new_base);
    for (unsigned r = 0; r < 15; r++)
        if (list & (1u << r)) set_reg(int(r), values[r]);
    if (list & (1u << 15)) {
        pc_loaded = true;
        pc_value = values[15];
    }
    tell_unaligned(at, start, 4, false, false);
    set_pc(pc_loaded ? pc_value & ~3u : next);
    return true;
}

// The ^ forms. An LDM that loads the PC takes the current mode's registers
// and then the SPSR into the CPSR, as an exception handler's return does;
// otherwise the registers are the user bank's (r8-r14 of User mode, also
// from FIQ, IRQ, SVC, abort and undefined mode).
bool Cpu::multiple_user(uint32_t at, bool load, unsigned rn, uint32_t list, uint32_t start, bool writeback,
                        uint32_t new_base, uint32_t next)
{
    const uint32_t saved = cpsr(), mode = saved & psr::kModeMask;
    if (mode == psr::kUsr || mode == psr::kSys) return false;
    if (load && (list & (1u << 15))) {
        const uint32_t n = uint32_t(std::popcount(list));
        uint32_t to = 0;
        if (!load_aligned((start & ~3u) + 4 * (n - 1), 4, &to)) return false;
        const uint32_t spsr_now = spsr();
        if (!multiple(at, true, rn, list, start, writeback, new_base, next)) return false;
        set_cpsr(spsr_now);
        set_pc((spsr_now & psr::kThumb) ? (to & ~1u) | 1u : to & ~3u);
        return true;
    }
    if (writeback) return false;
    // System mode shares the user bank: the registers are read and written there.
    auto in_user_bank = [&](auto&& f) {
        set_cpsr((saved & ~psr::kModeMask) | psr::kSys);
        f();
        set_cpsr(saved);
    };
    uint32_t addr = start & ~3u;
    uint32_t values[16] = {};
    if (!load) {
        in_user_bank([&] {
            for (unsigned r = 0; r < 15; r++) values[r] = reg(int(r));
        });
        values[15] = at + 12;
        for (unsigned r = 0; r < 16; r++)
            if (list & (1u << r)) {
                if (!store_aligned(addr, 4, values[r])) return false;
                addr += 4;
            }
        tell_unaligned(at, start, 4, true, false);
        set_pc(next);
        return true;
    }
    for (unsigned r = 0; r < 15; r++)
        if (list & (1u << r)) {
            if (!load_aligned(addr, 4, &values[r])) return false;
            addr += 4;
        }
    in_user_bank([&] {
        for (unsigned r = 0; r < 15; r++)
            if (list & (1u << r)) set_reg(int(r), values[r]);
    });
    tell_unaligned(at, start, 4, false, false);
    set_pc(next);
    return true;
}

bool Cpu::emulate_arm(uint32_t at, uint32_t insn)
{
    uint32_t cpsr = this->cpsr();
    auto value = [&](unsigned r) { return r == 15 ? at + 8 : reg(int(r)); };
    unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15;
    bool load = insn & (1u << 20), pre = insn & (1u << 24), up = insn & (1u << 23), wb = insn & (1u << 21);
    uint32_t base = value(rn), next = at + 4;
    if ((insn & 0x0c000000) == 0x04000000) {   // LDR, STR (T)
        uint32_t off = (insn & (1u << 25)) ? shifted(insn, value(insn & 15), cpsr) : insn & 0xfff;
        uint32_t moved = up ? base + off : base - off;
        uint32_t addr = pre ? moved : base;
        if ((!pre || wb) && rn != 15) set_reg(int(rn), moved);
        return transfer(at, load, rd, addr, 4, false, next);
    }
    if ((insn & 0x0fb00ff0) == 0x01000090) {   // SWP
        uint32_t old = 0;
        if (!load_aligned(base & ~3u, 4, &old)) return false;
        if (!store_aligned(base & ~3u, 4, value(insn & 15))) return false;
        tell_unaligned(at, base, 4, false, true);
        set_reg(int(rd), ror32(old, 8 * (base & 3)));
        set_pc(next);
        return true;
    }
    if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60)) {   // LDRH, STRH, LDRSH
        uint32_t off = (insn & (1u << 22)) ? ((insn >> 4) & 0xf0) | (insn & 0xf) : value(insn & 15);
        uint32_t moved = up ? base + off : base - off;
        uint32_t addr = pre ? moved : base;
        if ((!pre || wb) && rn != 15) set_reg(int(rn), moved);
        return transfer(at, load, rd, addr, 2, ((insn >> 5) & 3) == 3, next);
    }
    if ((insn & 0x0e000000) == 0x08000000) {   // LDM, STM
        uint32_t list = insn & 0xffff;
        uint32_t n = uint32_t(std::popcount(list));
        if (n == 0) return false;
        uint32_t start = up ? (pre ? base + 4 : base) : (pre ? base - 4 * n : base - 4 * n + 4);
        uint32_t new_base = up ? base + 4 * n : base - 4 * n;
        if (insn & (1u << 22)) return multiple_user(at, load, rn, list, start, wb, new_base, next);
        return multiple(at, load, rn, list, start, wb, new_base, next);
    }
    return false;
}

bool Cpu::emulate_thumb(uint32_t at, uint32_t op)
{
    uint32_t next = (at + 2) | 1u;
    auto lo = [&](unsigned shift) { return (op >> shift) & 7; };
    bool load = op & (1u << 11);
    if ((op & 0xf000) == 0x5000) {   // register offset: STR, STRH, LDRSB, LDR, LDRH, LDRB, LDRSH
        uint32_t addr = reg(int(lo(3))) + reg(int(lo(6)));
        switch ((op >> 9) & 7) {
        case 0: return transfer(at, false, lo(0), addr, 4, false, next);
        case 1: return transfer(at, false, lo(0), addr, 2, false, next);
        case 4: return transfer(at, true, lo(0), addr, 4, false, next);
        case 5: return transfer(at, true, lo(0), addr, 2, false, next);
        case 7: return transfer(at, true, lo(0), addr, 2, true, next);
        default: return false;
        }
    }
    if ((op & 0xf000) == 0x6000)   // LDR, STR with a word offset
        return transfer(at, load, lo(0), reg(int(lo(3))) + ((op >> 6) & 31) * 4, 4, false, next);
    if ((op & 0xf000) == 0x8000)   // LDRH, STRH with a half-word offset
        return transfer(at, load, lo(0), reg(int(lo(3))) + ((op >> 6) & 31) * 2, 2, false, next);
    if ((op & 0xf000) == 0x9000)   // SP-relative
        return transfer(at, load, lo(8), reg(13) + (op & 0xff) * 4, 4, false, next);
    if ((op & 0xf600) == 0xb400) {   // PUSH (r0-r7, LR), POP (r0-r7, PC)
        uint32_t list = op & 0xff;
        if (op & 0x100) list |= load ? 1u << 15 : 1u << 14;
        uint32_t n = uint32_t(std::popcount(list)), sp = reg(13);
        if (load) {
            // POP into the PC stays in Thumb state on ARMv4T.
            if (!multiple(at, true, 13, list & 0xff, sp, true, sp + 4 * n, next)) return false;
            if (list & (1u << 15)) {
                uint32_t v = 0;
                if (!load_aligned((sp & ~3u) + 4 * (n - 1), 4, &v)) return false;
                set_pc(v | 1u);
            }
            return true;
        }
        return multiple(at, false, 13, list, sp - 4 * n, true, sp - 4 * n, next);
    }
    if ((op & 0xf000) == 0xc000) {   // LDMIA, STMIA
        unsigned rb = lo(8);
        uint32_t list = op & 0xff, base = reg(int(rb));
        if (!list) return false;
        uint32_t n = uint32_t(std::popcount(list));
        // A loaded base keeps the loaded value.
        bool wb = !(load && (list & (1u << rb)));
        return multiple(at, load, rb, list, base, wb, base + 4 * n, next);
    }
    return false;
}

// From the interrupt hook, for the data abort of an unaligned access: the
// block is charged up to this instruction, which is the last that ran.
bool Cpu::emulate_unaligned()
{
    bool thumb = cpsr() & psr::kThumb;
    uint32_t at = pc(), insn = 0;
    if (uc_mem_read(uc_, at, &insn, thumb ? 2 : 4) != UC_ERR_OK) return false;
    charge_alone(at, thumb);
    uint32_t saved[15];
    for (int r = 0; r < 15; r++) saved[r] = reg(r);
    bool done = thumb ? emulate_thumb(at, insn & 0xffff) : emulate_arm(at, insn);
    if (!done) {
        // Not an access this covers: as it was, for the strict fault.
        for (int r = 0; r < 15; r++) set_reg(r, saved[r]);
        set_pc(at | (thumb ? 1u : 0u));
        return false;
    }
    return true;
}

}  // namespace kavio
