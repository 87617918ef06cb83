/*
 * Builds one table of the core's registers and derives the rest from it: the XML description sent
 * to the debugger and the reads and writes by number or by table entry. An entry names a bank's
 * mode and an index within it. To reach another mode's bank, the access switches the CPU's mode
 * bits for a moment and then puts the whole CPSR back. The table is built on first use and stays
 * unchanged, so pointers into it remain valid.
 */
#include "target_description.h"

namespace kavio::gdb {

namespace {
// CPSR at 25 as in the ARM core feature; the banked registers after it.
constexpr unsigned kCpsrRegnum = 25;
constexpr int kCpsr = 16, kSpsr = 17;

std::vector<Register> make_registers()
{
    // Order matters here: position in the table is the place in the 'g' packet, and it differs
    // from the debugger's number. CPSR is at position 16 but has number 25; the entries after it
    // are numbered without gaps from 26 (spsr) to 53 (spsr_und), so a register inserted in between
    // renumbers those behind it.
    std::vector<Register> regs;
    static const char* kCore[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int r = 0; r < 16; r++) regs.push_back({kCore[r], unsigned(r), 0, r});
    regs.push_back({"cpsr", kCpsrRegnum, 0, kCpsr});
    unsigned n = kCpsrRegnum + 1;
    regs.push_back({"spsr", n++, 0, kSpsr});
    for (int r = 8; r <= 14; r++) regs.push_back({"r" + std::to_string(r) + "_usr", n++, psr::kUsr, r});
    for (int r = 8; r <= 14; r++) regs.push_back({"r" + std::to_string(r) + "_fiq", n++, psr::kFiq, r});
    regs.push_back({"spsr_fiq", n++, psr::kFiq, kSpsr});
    struct Mode {
        const char* name;
        uint32_t mode;
    } modes[] = {{"irq", psr::kIrq}, {"svc", psr::kSvc}, {"abt", psr::kAbt}, {"und", psr::kUnd}};
    for (const Mode& m : modes) {
        regs.push_back({std::string("r13_") + m.name, n++, m.mode, 13});
        regs.push_back({std::string("r14_") + m.name, n++, m.mode, 14});
        regs.push_back({std::string("spsr_") + m.name, n++, m.mode, kSpsr});
    }
    return regs;
}

bool has_spsr(uint32_t mode) { return mode != psr::kUsr && mode != psr::kSys; }

// A register of another mode's bank: the mode is entered for the access and
// left again, which swaps the banks as the core does.
template <class F>
auto in_mode(Cpu& cpu, uint32_t mode, F&& access)
{
    // Mode 0 means the current bank, so nothing is switched. Otherwise only the mode bits change
    // for the access, and its result is taken before the old CPSR returns.
    uint32_t saved = cpu.cpsr();
    if (mode) cpu.set_cpsr((saved & ~psr::kModeMask) | mode);
    auto v = access();
    if (mode) cpu.set_cpsr(saved);
    return v;
}

const Register* find(unsigned regnum)
{
    for (const Register& r : registers())
        if (r.regnum == regnum) return &r;
    return nullptr;
}
}  // namespace

const std::vector<Register>& registers()
{
    static const std::vector<Register> regs = make_registers();
    return regs;
}

const std::string& target_xml()
{
    static const std::string xml = [] {
        std::string s =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "  <architecture>armv4t</architecture>\n"
            "  <feature name=\"org.gnu.gdb.arm.core\">\n";
        for (const Register& r : registers()) {
            // The current mode's SPSR is the first entry beyond the core feature, so it closes
            // that one and opens the second. This relies on the order in make_registers().
            if (r.index == kSpsr && r.mode == 0)
                s += "  </feature>\n  <feature name=\"org.kavio.arm7tdmi.modes\">\n";
            const char* type = r.index == 13 ? "data_ptr" : (r.index == 15 || r.index == 14) ? "code_ptr" : "uint32";
            s += "    <reg name=\"" + r.name + "\" bitsize=\"32\" regnum=\"" + std::to_string(r.regnum) + "\" type=\"" +
                 type + "\"/>\n";
        }
        s += "  </feature>\n</target>\n";
        return s;
    }();
    return xml;
}

uint32_t read_at(Cpu& cpu, const Register& r)
{
    if (r.index == kCpsr) return cpu.cpsr();
    uint32_t mode = r.mode ? r.mode : cpu.cpsr() & psr::kModeMask;
    // The resolved mode decides whether there is an SPSR at all; without one the read gives 0.
    // in_mode() still gets r.mode, as the current bank needs no switch.
    if (r.index == kSpsr) return has_spsr(mode) ? in_mode(cpu, r.mode, [&] { return cpu.spsr(); }) : 0;
    return in_mode(cpu, r.mode, [&] { return cpu.reg(r.index); });
}

bool set_cpsr(Cpu& cpu, uint32_t value)
{
    switch (value & psr::kModeMask) {
    case psr::kUsr: case psr::kFiq: case psr::kIrq: case psr::kSvc: case psr::kAbt: case psr::kUnd: case psr::kSys: break;
    default: return false;
    }
    uint32_t old = cpu.cpsr();
    // The value is read back to see whether the core kept all of it; if any bit differs, the
    // previous CPSR is restored.
    cpu.set_cpsr(value);
    if (cpu.cpsr() == value) return true;
    cpu.set_cpsr(old);
    return false;
}

bool write_at(Cpu& cpu, const Register& r, uint32_t value)
{
    if (r.index == kCpsr) return set_cpsr(cpu, value);
    if (r.index == 15) {
        // Bit 0 comes from the current Thumb state, not from the debugger: in Thumb state 0x8000
        // is passed on as 0x8001, in ARM state 0x8001 as 0x8000.
        cpu.set_pc((value & ~1u) | ((cpu.cpsr() & psr::kThumb) ? 1u : 0u));
        return true;
    }
    uint32_t mode = r.mode ? r.mode : cpu.cpsr() & psr::kModeMask;
    // User and system mode have no SPSR: writes to it are dropped.
    if (r.index == kSpsr && !has_spsr(mode)) return true;
    in_mode(cpu, r.mode, [&] {
        if (r.index == kSpsr)
            cpu.set_spsr(value);
        else
            cpu.set_reg(r.index, value);
        // in_mode() stores what the access returns, so the lambda has to return something.
        return 0;
    });
    return true;
}

std::optional<uint32_t> read_register(Cpu& cpu, unsigned regnum)
{
    const Register* r = find(regnum);
    if (!r) return std::nullopt;
    return read_at(cpu, *r);
}

bool write_register(Cpu& cpu, unsigned regnum, uint32_t value)
{
    const Register* r = find(regnum);
    if (!r) return false;
    return write_at(cpu, *r, value);
}

}  // namespace kavio::gdb
