#include "timing.h"

#include <bit>
#include <cstring>

#include "bus.h"

namespace kavio {

namespace {

constexpr uint8_t kAlways = 0xe;
constexpr uint8_t kCondNever = 0xf;   // ARMv4's NV condition: the instruction does nothing

// One instruction's cycles by the data sheet's rules. Every instruction has
// one fetch of its own (S, or N after a store), plus for a jump the refill
// (N + S) from the bank it jumps to.
struct Insn {
    uint8_t cond = kAlways;
    bool fetch_n = false;          // its fetch is non-sequential (stores)
    uint8_t internal = 0;          // I and C cycles
    uint8_t reads_n = 0, reads_s = 0, writes_n = 0, writes_s = 0;
    uint8_t size = 4;              // bytes of each data transfer
    bool literal = false;          // a PC-relative load, at `literal_addr`
    uint32_t literal_addr = 0;
    bool jump = false;             // writes the PC: a refill from where it lands
    bool has_target = false;
    uint32_t target = 0;
    bool vector = false;           // SWI or undefined: a refill from the vector
    uint32_t vector_addr = 0;
    bool sets_flags = false;       // or may change the CPSR otherwise
    bool multiply = false;         // m more cycles (early termination): one, and what the translated code charges
    uint16_t writes = 0;           // registers it writes
};

bool condition_passes(uint8_t cond, uint32_t cpsr)
{
    bool n = cpsr >> 31, z = (cpsr >> 30) & 1, c = (cpsr >> 29) & 1, v = (cpsr >> 28) & 1;
    switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xa: return n == v;
    case 0xb: return n != v;
    case 0xc: return !z && n == v;
    case 0xd: return z || n != v;
    case 0xe: return true;
    default: return false;
    }
}

void undefined(Insn& i, uint32_t vector)
{
    i.vector = true;
    i.vector_addr = vector;
}

// A single load or store (word, byte or halfword): a load costs 1S + 1N + 1I
// (to the PC also the refill), a store 2N. `literal_off` is the offset of a
// PC-relative load without write-back (negative: none), whose data bank is
// then known when the block is decoded.
void single_transfer(Insn& i, uint32_t w, uint32_t pc, bool load, unsigned rd, bool wb, int64_t literal_off)
{
    if (wb) i.writes = uint16_t(1u << ((w >> 16) & 15));
    if (load) {
        i.reads_n = 1;
        i.internal = 1;
        i.writes |= uint16_t(1u << rd);
        if (rd == 15) i.jump = true;
        if (literal_off >= 0) {
            uint32_t off = uint32_t(literal_off);
            i.literal = true;
            i.literal_addr = (w & (1u << 23)) ? pc + 8 + off : pc + 8 - off;
        }
    } else {
        i.fetch_n = true;
        i.writes_n = 1;
    }
}

Insn decode_arm(uint32_t w, uint32_t pc)
{
    Insn i;
    i.cond = uint8_t(w >> 28);
    uint32_t rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    bool load = w & (1u << 20);
    switch ((w >> 25) & 7) {
    case 0:
    case 1:
        if ((w & 0x0fc000f0) == 0x00000090) {                 // MUL, MLA: 1S + mI (+1I)
            i.multiply = true;
            i.internal = (w & (1u << 21)) ? 1 : 0;
            i.writes = uint16_t(1u << rn);
            i.sets_flags = w & (1u << 20);
            return i;
        }
        if ((w & 0x0f8000f0) == 0x00800090) {                 // UMULL, UMLAL, SMULL, SMLAL: 1S + (m+1)I (+1I)
            i.multiply = true;
            i.internal = 1 + ((w & (1u << 21)) ? 1 : 0);
            i.writes = uint16_t((1u << rn) | (1u << rd));
            i.sets_flags = w & (1u << 20);
            return i;
        }
        if ((w & 0x0fb00ff0) == 0x01000090) {                 // SWP, SWPB: 1S + 2N + 1I
            i.reads_n = 1;
            i.writes_n = 1;
            i.internal = 1;
            i.size = (w & (1u << 22)) ? 1 : 4;
            i.writes = uint16_t(1u << rd);
            return i;
        }
        if ((w & 0x0ffffff0) == 0x012fff10) {                 // BX: 2S + 1N
            i.jump = true;
            return i;
        }
        if ((w & 0x0e000090) == 0x00000090 && (w & 0x60)) {   // LDRH, LDRSB, LDRSH, STRH
            unsigned sh = (w >> 5) & 3;
            i.size = sh == 2 ? 1 : 2;
            bool wb = (w & (1u << 21)) || !(w & (1u << 24));
            bool literal = rn == 15 && !wb && (w & (1u << 22));
            single_transfer(i, w, pc, load, rd, wb, literal ? int64_t(((w >> 4) & 0xf0) | (w & 0xf)) : -1);
            return i;
        }
        if ((w & 0x01900000) == 0x01000000) {                 // MRS, MSR: 1S
            if (w & (1u << 21)) i.sets_flags = true;          // MSR: flags or mode
            else i.writes = uint16_t(1u << rd);
            return i;
        }
        {                                                     // data processing: 1S (+1I shift by register)
            unsigned op = (w >> 21) & 15;
            bool imm = w & (1u << 25);
            if (!imm && (w & 0x10)) i.internal = 1;
            i.sets_flags = w & (1u << 20);
            bool compare = op >= 8 && op <= 11;
            if (!compare) {
                i.writes = uint16_t(1u << rd);
                if (rd == 15) i.jump = true;
            }
            return i;
        }
    case 2:
    case 3: {                                                 // LDR, STR, LDRB, STRB
        if (((w >> 25) & 7) == 3 && (w & 0x10)) {
            undefined(i, 0x04);
            return i;
        }
        i.size = (w & (1u << 22)) ? 1 : 4;
        bool wb = (w & (1u << 21)) || !(w & (1u << 24));
        bool literal = rn == 15 && !wb && ((w >> 25) & 7) == 2;
        single_transfer(i, w, pc, load, rd, wb, literal ? int64_t(w & 0xfff) : -1);
        return i;
    }
    case 4: {                                                 // LDM, STM
        unsigned n = unsigned(std::popcount(w & 0xffffu));
        if (n == 0) n = 1;
        if (w & (1u << 21)) i.writes = uint16_t(1u << rn);
        if (load) {                                           // nS + 1N + 1I; with PC (n+1)S + 2N + 1I
            i.reads_n = 1;
            i.reads_s = uint8_t(n - 1);
            i.internal = 1;
            i.writes |= uint16_t(w & 0xffffu);
            if (w & (1u << 15)) {
                i.jump = true;
                if (w & (1u << 22)) i.sets_flags = true;      // the SPSR comes back
            }
        } else {                                              // (n-1)S + 2N
            i.fetch_n = true;
            i.writes_n = 1;
            i.writes_s = uint8_t(n - 1);
        }
        return i;
    }
    case 5:                                                   // B, BL: 2S + 1N
        i.jump = true;
        i.has_target = true;
        i.target = pc + 8 + uint32_t(int32_t(w << 8) >> 6);
        if (w & (1u << 24)) i.writes = 1u << 14;
        return i;
    case 7:
        if (w & (1u << 24)) {                                 // SWI: 2S + 1N
            undefined(i, 0x08);
            return i;
        }
        if ((w & 0x10) && ((w >> 8) & 15) == 14) {            // MRC, MCR on CP14, the debug channel
            i.internal = load ? 2 : 1;                        // MRC 1S + 1I + 1C, MCR 1S + 1C
            if (load && rd != 15) i.writes = uint16_t(1u << rd);
            if (load && rd == 15) i.sets_flags = true;
            return i;
        }
        [[fallthrough]];
    default:                                                  // no other coprocessor: undefined
        undefined(i, 0x04);
        return i;
    }
}

Insn decode_thumb(uint16_t h, uint32_t pc)
{
    Insn i;
    unsigned lo = h & 7;
    switch (h >> 12) {
    case 0x0:
    case 0x1:                                                 // shifts, add/sub
        i.sets_flags = true;
        i.writes = uint16_t(1u << lo);
        return i;
    case 0x2:
    case 0x3: {                                               // MOV/CMP/ADD/SUB immediate
        unsigned r = (h >> 8) & 7, op = (h >> 11) & 3;
        i.sets_flags = true;
        if (op != 1) i.writes = uint16_t(1u << r);
        return i;
    }
    case 0x4:
        if ((h & 0xfc00) == 0x4000) {                         // ALU operations
            unsigned op = (h >> 6) & 15;
            i.sets_flags = true;
            if (op == 2 || op == 3 || op == 4 || op == 7) i.internal = 1;   // shift by register
            if (op == 13) i.multiply = true;                  // MUL Rd, Rm: Rd is the multiplier
            if (op != 8 && op != 10 && op != 11) i.writes = uint16_t(1u << lo);
            return i;
        }
        if ((h & 0xfc00) == 0x4400) {                         // hi-register ADD, CMP, MOV; BX
            unsigned op = (h >> 8) & 3, rd = lo | ((h >> 4) & 8);
            if (op == 3) i.jump = true;
            else if (op == 1) i.sets_flags = true;
            else {
                i.writes = uint16_t(1u << rd);
                if (rd == 15) i.jump = true;
            }
            return i;
        }
        // LDR Rd, [PC, #imm]
        i.reads_n = 1;
        i.internal = 1;
        i.writes = uint16_t(1u << ((h >> 8) & 7));
        i.literal = true;
        i.literal_addr = ((pc + 4) & ~3u) + (h & 0xffu) * 4;
        return i;
    case 0x5: {                                               // register offset
        unsigned op = (h >> 9) & 7;
        static const uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        i.size = sizes[op];
        if (op == 0 || op == 1 || op == 2) {
            i.fetch_n = true;
            i.writes_n = 1;
        } else {
            i.reads_n = 1;
            i.internal = 1;
            i.writes = uint16_t(1u << lo);
        }
        return i;
    }
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9: {                                               // immediate offset, half-word, SP-relative
        unsigned top = h >> 12;
        i.size = top == 0x8 ? 2 : (top == 0x7 ? 1 : 4);
        unsigned r = top == 0x9 ? (h >> 8) & 7 : lo;
        if (h & (1u << 11)) {
            i.reads_n = 1;
            i.internal = 1;
            i.writes = uint16_t(1u << r);
        } else {
            i.fetch_n = true;
            i.writes_n = 1;
        }
        return i;
    }
    case 0xa:                                                 // ADD Rd, PC/SP, #imm
        i.writes = uint16_t(1u << ((h >> 8) & 7));
        return i;
    case 0xb:
        if ((h & 0x0600) == 0x0400) {                         // PUSH, POP
            unsigned n = unsigned(std::popcount(h & 0x1ffu));
            if (n == 0) n = 1;
            i.writes = 1u << 13;
            if (h & (1u << 11)) {
                i.reads_n = 1;
                i.reads_s = uint8_t(n - 1);
                i.internal = 1;
                i.writes |= uint16_t(h & 0xffu);
                if (h & 0x100) i.jump = true;
            } else {
                i.fetch_n = true;
                i.writes_n = 1;
                i.writes_s = uint8_t(n - 1);
            }
            return i;
        }
        if ((h & 0xff00) == 0xb000) {                         // ADD SP, #imm
            i.writes = 1u << 13;
            return i;
        }
        undefined(i, 0x04);
        return i;
    case 0xc: {                                               // LDMIA, STMIA
        unsigned n = unsigned(std::popcount(h & 0xffu));
        if (n == 0) n = 1;
        i.writes = uint16_t(1u << ((h >> 8) & 7));
        if (h & (1u << 11)) {
            i.reads_n = 1;
            i.reads_s = uint8_t(n - 1);
            i.internal = 1;
            i.writes |= uint16_t(h & 0xffu);
        } else {
            i.fetch_n = true;
            i.writes_n = 1;
            i.writes_s = uint8_t(n - 1);
        }
        return i;
    }
    case 0xd: {
        unsigned cond = (h >> 8) & 15;
        if (cond == 15) {
            undefined(i, 0x08);                               // SWI
            return i;
        }
        if (cond == 14) {
            undefined(i, 0x04);
            return i;
        }
        i.cond = uint8_t(cond);                               // B<cond>: taken 2S + 1N, else 1S
        i.jump = true;
        i.has_target = true;
        i.target = pc + 4 + uint32_t(int32_t(int8_t(h & 0xff)) * 2);
        return i;
    }
    case 0xe:
        if (h & 0x0800) {
            undefined(i, 0x04);
            return i;
        }
        i.jump = true;                                        // B
        i.has_target = true;
        i.target = pc + 4 + uint32_t((int32_t(uint32_t(h) << 21) >> 20));
        return i;
    default:                                                  // BL: the prefix 1S, the suffix 2S + 1N
        if (h & 0x0800) i.jump = true;
        i.writes = 1u << 14;
        return i;
    }
}

}  // namespace

CycleModel::CycleModel(uc_engine* uc, const Bus& bus, MemoryTiming& mem, SystemClock& clock, const Scheduler& sched,
                       std::function<void()> on_mode_change)
    : uc_(uc), bus_(bus), mem_(mem), clock_(clock), sched_(sched), on_mode_change_(std::move(on_mode_change)), slots_(kSlots),
      keys_(kSlots, kNoKey)
{
    mem_.on_change([this] {
        retime();
        unsigned kind = (hooks_reads() ? 1u : 0u) | (hooks_writes() ? 2u : 0u);
        if (kind != hooked_) {
            hooked_ = kind;
            if (on_mode_change_) on_mode_change_();
        }
    });
    clock_.on_change([this] { retime(); });
    retime();
}

// A bus cycle takes longer by the share of the bus other masters hold.
// Every cost in picoseconds follows from these, so blocks are costed again.
void CycleModel::retime()
{
    flush();
    if (on_retime_) on_retime_();
    period_ = clock_.period();
    for (int b = 0; b <= MemoryTiming::kBanks; b++)
        bus_period_[size_t(b)] = Picos(double(period_) / (1.0 - mem_.bus_share(b)) + 0.5);
    for (int b = 0; b <= MemoryTiming::kBanks; b++)
        for (unsigned step = 2; step <= 4; step += 2)
            refill_[size_t(b)][step == 2] =
                picos(Cost{0, mem_.cost(b, step, false, false) + mem_.cost(b, step, false, true)}, b);
    // The refill after a lazy block's jump (which lands in SDRAM) at its
    // dearest: a line fill, or two uncached fetches; with the write buffer
    // draining, after its entries are written (at most one write each, to
    // SDRAM, the only memory a store reaches without a fault, since a write
    // waits for a free entry).
    unsigned write = 0;
    lazy_lead_ = 0;
    for (int b : {6, 7}) {
        write = std::max(write, mem_.cost(b, 4, true, false));
        lazy_lead_ = std::max({lazy_lead_, picos(Cost{1, mem_.line_fill(b)}, b), refill_[size_t(b)][0],
                               refill_[size_t(b)][1], 2 * period_});
    }
    lazy_drain_ = Picos(MemoryTiming::kWriteBufferEntries * write + 1) * period_;
    int ram = mem_.bank_of(Bus::kRamBase);
    for (int b = 0; b <= MemoryTiming::kBanks; b++)
        for (int w = 0; w < 2; w++)
            for (unsigned k = 0; k < 3; k++) {
                unsigned size = 1u << k;
                int64_t cost = int64_t(mem_.cost(b, size, w, false)) * int64_t(bus_period_[size_t(b)]);
                // The block was charged an SDRAM access for it, unless every
                // data access is priced as it happens.
                if (!(w ? hooks_writes() : hooks_reads()))
                    cost -= int64_t(mem_.cost(ram, size, w, false)) * int64_t(bus_period_[size_t(ram)]);
                io_delta_[b][w][k] = cost;
            }
}

void CycleModel::build(BlockCost& b, uint32_t addr, uint32_t size, bool thumb)
{
    b = BlockCost{};
    b.thumb = thumb;
    b.bank = mem_.bank_of(addr);
    unsigned step = thumb ? 2 : 4;
    unsigned n = size / step;
    const uint8_t* code = nullptr;
    if (bus_.in_ram(addr, size)) code = bus_.ram() + (addr - Bus::kRamBase);
    else if (bus_.in_rom(addr, size)) code = bus_.rom() + addr;
    if (!code || n == 0) {
        // Not code the model can read: one sequential fetch per instruction.
        b.base = picos(Cost{0, n * mem_.cost(b.bank, step, false, true)}, b.bank);
        b.simple = true;
        return;
    }
    bool dynamic_reads = hooks_reads(), dynamic_writes = hooks_writes();
    b.cached_code = mem_.cache_on() && mem_.cacheable(addr);
    int data_bank = mem_.bank_of(Bus::kRamBase);
    std::vector<Insn> insns(n);
    for (unsigned k = 0; k < n; k++) {
        uint32_t pc = addr + k * step;
        if (thumb) {
            uint16_t h;
            std::memcpy(&h, code + k * 2, 2);
            insns[k] = decode_thumb(h, pc);
        } else {
            uint32_t w;
            std::memcpy(&w, code + k * 4, 4);
            insns[k] = decode_arm(w, pc);
        }
    }
    for (const Insn& i : insns)
        if (i.cond == kAlways && (i.reads_n || i.reads_s || (dynamic_writes && (i.writes_n || i.writes_s))))
            b.accesses = true;
    // What the instructions after each one write: flags.
    std::vector<uint8_t> flags_after(n + 1, 0);
    for (unsigned k = n; k-- > 0;) flags_after[k] = flags_after[k + 1] || insns[k].sets_flags;
    Cost base;
    for (unsigned k = 0; k < n; k++) {
        const Insn& i = insns[k];
        uint32_t pc = addr + k * step;
        Cost fetch{0, mem_.cost(b.bank, step, false, !i.fetch_n)};
        if (b.cached_code) fetch = Cost{};   // priced line by line as the block starts
        Cost exec = fetch;
        exec.internal += i.internal;
        int db = i.literal ? mem_.bank_of(i.literal_addr) : data_bank;
        if (!dynamic_reads)
            exec.bus += i.reads_n * mem_.cost(db, i.size, false, false) + i.reads_s * mem_.cost(db, i.size, false, true);
        if (!dynamic_writes)
            exec.bus += i.writes_n * mem_.cost(db, i.size, true, false) + i.writes_s * mem_.cost(db, i.size, true, true);
        if (i.vector) {   // the refill from the vector, priced as uncached
            int vb = mem_.bank_of(i.vector_addr);
            exec.bus += mem_.cost(vb, 4, false, false) + mem_.cost(vb, 4, false, true);
        }
        Cost fail = b.cached_code ? Cost{} : Cost{0, mem_.cost(b.bank, step, false, true)};
        if (k + 1 == n && i.jump) {
            b.has_jump = true;
            Jump& j = b.jump;
            j.cond = i.cond;
            j.has_target = i.has_target;
            j.exec = picos(exec, b.bank);
            j.fail = picos(fail, b.bank);
            if (i.has_target) {
                j.target = i.target;
                if (!b.cached_code) {
                    int tb = mem_.bank_of(i.target);
                    j.taken = j.exec + picos(Cost{0, mem_.cost(tb, step, false, false) + mem_.cost(tb, step, false, true)}, tb);
                }
            } else {
                j.target = pc + step;   // a conditional jump to anywhere else is taken
            }
            break;
        }
        if (i.multiply) {
            // m's first cycle; the translated code adds the others as the
            // multiply runs, from its multiplier there.
            exec.internal += 1;
            b.multiplies = true;
        }
        bool defer_cond = i.cond != kAlways && i.cond != kCondNever && !flags_after[k];
        if (i.cond == kCondNever) {
            base += fail;
        } else if (defer_cond && b.deferred_count < kMaxDeferred) {
            b.deferred[b.deferred_count++] = Deferred{i.cond, picos(exec, b.bank), picos(fail, b.bank), pc};
            b.reads_flags = true;
        } else {
            base += exec;
        }
    }
    // A condition the closing conditional jump shares (or inverts) passes
    // exactly when the jump is taken (or not): the landing address tells.
    if (b.has_jump && b.jump.cond != kAlways && b.jump.cond != kCondNever) {
        Jump& j = b.jump;
        unsigned kept = 0;
        b.reads_flags = false;
        for (unsigned k = 0; k < b.deferred_count; k++) {
            const Deferred d = b.deferred[k];
            bool same = d.cond == j.cond, inverse = d.cond == (j.cond ^ 1);
            if (same || inverse) {
                j.exec += same ? d.exec : d.fail;
                j.taken += same ? d.exec : d.fail;
                j.fail += same ? d.fail : d.exec;
                continue;
            }
            b.reads_flags = true;
            b.deferred[kept++] = d;
        }
        b.deferred_count = uint8_t(kept);
    }
    b.base = picos(base, b.bank);
    bool static_end = !b.cached_code && !dynamic_reads &&
                      (!b.has_jump || (b.jump.has_target && (b.jump.cond == kAlways || b.jump.target != addr + size)));
    b.simple = static_end && !b.deferred_count;
    b.end_known = !b.cached_code && !dynamic_reads &&
                  (!b.has_jump || !b.jump.has_target || b.jump.cond == kAlways || b.jump.target != addr + size);
}

// As settle_slow() charges it, by where the next block starts.
void CycleModel::ends(const BlockCost& b, int64_t carry, Static* out) const
{
    auto total = [&](Picos t) { return carried(t, carry); };
    const Jump& j = b.jump;
    out->target = j.target;
    out->lands = b.has_jump && !j.has_target;
    if (!out->lands) {
        out->taken = total(b.base + j.taken);
        out->fail = total(b.base + j.fail);
        return;
    }
    // A computed jump: not taken only when conditional and the next block
    // is the one after it.
    if (j.cond == kAlways) out->target = 0xffffffff;
    out->taken = total(b.base + j.fail);
    out->fail = 0;
    for (int k = 0; k <= MemoryTiming::kBanks; k++) out->fail_to[size_t(k)] = total(b.base + j.exec + refill_[size_t(k)][b.thumb]);
}

uint32_t CycleModel::jump_target(uint32_t addr, uint32_t size, bool thumb)
{
    BlockCost b;
    build(b, addr, size, thumb);
    const Jump& j = b.jump;
    return b.has_jump && !j.has_target && j.cond == kAlways ? 0xffffffff : j.target;
}

// Conditions of at most two kinds (a condition and its inverse are one):
// the first instruction of each kind tells the others' fate, since no flag
// changes after any of them.
bool CycleModel::variants(const BlockCost& b, Static* out) const
{
    std::array<uint8_t, 2> first{};
    unsigned kinds = 0;
    for (unsigned k = 0; k < b.deferred_count; k++) {
        const Deferred& d = b.deferred[k];
        if (d.cond == kAlways) return false;
        unsigned m = 0;
        while (m < kinds && (first[m] >> 1) != (d.cond >> 1)) m++;
        if (m == kinds) {
            if (kinds == 2) return false;
            first[kinds] = d.cond;
            out->site_at[kinds++] = d.at;
        }
    }
    out->sites = kinds;
    for (unsigned v = 0; v < (1u << kinds); v++) {
        Picos c = 0;
        for (unsigned k = 0; k < b.deferred_count; k++) {
            const Deferred& d = b.deferred[k];
            unsigned m = (first[0] >> 1) == (d.cond >> 1) ? 0 : 1;
            bool pass = ((v >> m) & 1) == (d.cond == first[m] ? 1u : 0u);
            c += pass ? d.exec : d.fail;
        }
        out->variant_cost[v] = c;
    }
    return true;
}

// The two fetches after a jump: the target (N) and the one after it (S).
CycleModel::Cost CycleModel::refill(uint32_t addr, bool thumb)
{
    unsigned step = thumb ? 2 : 4;
    int bank = mem_.bank_of(addr);
    if (mem_.cache_on() && mem_.cacheable(addr)) {
        if (mem_.cache_access(addr)) return Cost{2, 0};
        return Cost{1 + mem_.drain_for_read(now_cycles()), mem_.line_fill(bank)};
    }
    return Cost{0, mem_.cost(bank, step, false, false) + mem_.cost(bank, step, false, true)};
}

// Fetches through the cache: one cycle each on a hit; a miss fills the line
// from its bank.
CycleModel::Cost CycleModel::code_lines(uint32_t addr, uint32_t size, unsigned step)
{
    Cost c;
    int bank = mem_.bank_of(addr);
    uint32_t end = addr + size;
    for (uint32_t line = addr & ~(MemoryTiming::kLineBytes - 1); line < end; line += MemoryTiming::kLineBytes) {
        uint32_t from = line > addr ? line : addr;
        uint32_t to = line + MemoryTiming::kLineBytes < end ? line + MemoryTiming::kLineBytes : end;
        unsigned fetches = (to - from) >> (step >> 1);   // step 2 or 4: no division
        if (mem_.cache_access(line)) {
            c.internal += fetches;
        } else {
            c.internal += fetches - 1 + mem_.drain_for_read(now_cycles());
            c.bus += mem_.line_fill(bank);
        }
    }
    return c;
}

// A device sees a register access at the time the block's static cost
// reaches (as the flat model lets it see the block's end), with this
// access priced; the rest is settled at the block's end.
Picos CycleModel::charge_early()
{
    early_ = true;
    return early_part(int64_t(pending_->base + (pending_->cached_code ? cached_fetch_ : 0)), &carry_);
}

void CycleModel::start_cached(const BlockCost& b, uint32_t addr, uint32_t size)
{
    Cost c = code_lines(addr, size, b.thumb ? 2 : 4);
    in_block_ = c.internal + c.bus;
    cached_fetch_ = picos(c, b.bank);
}

Picos CycleModel::settle_slow(uint32_t next)
{
    Picos t = 0;
    if (BlockCost* b = pending_) {
        pending_ = nullptr;
        t = b->base;
        if (b->cached_code) t += cached_fetch_;
        if (b->deferred_count) {
            uint32_t cpsr = 0;
            if (b->reads_flags) uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
            for (unsigned k = 0; k < b->deferred_count; k++) {
                const Deferred& d = b->deferred[k];
                t += condition_passes(d.cond, cpsr) ? d.exec : d.fail;
            }
        }
        if (b->has_jump) {
            const Jump& j = b->jump;
            bool taken = j.cond == kAlways || (j.has_target ? next == j.target : next != j.target);
            if (!taken) {
                t += j.fail;
            } else if (j.has_target && next == j.target && !b->cached_code) {
                t += j.taken;
            } else if (mem_.cache_on()) {
                t += j.exec + picos(refill(next, b->thumb), mem_.bank_of(next));
            } else {
                t += j.exec + refill_[size_t(mem_.bank_of(next))][b->thumb];
            }
        }
        in_block_ = 0;
    }
    return with_carry(t);
}

Picos CycleModel::loop_pass(uint32_t addr, uint32_t size)
{
    if (cpi_) return clock_.cycles(uint64_t(size / 4) * cpi_);
    // A pass's multiplies are charged only as they run.
    const BlockCost& b = slot(addr, size, false);
    if (!b.simple || b.multiplies || !b.has_jump || b.jump.target != addr) return 0;
    return b.base + b.jump.taken;
}

Picos CycleModel::exception_entry(uint32_t vector)
{
    if (cpi_) return 0;
    Cost c = refill(vector, false);
    int bank = mem_.bank_of(vector);
    if (!(mem_.cache_on() && mem_.cacheable(vector))) c.bus += mem_.cost(bank, 4, false, true);
    else c.internal += 1;
    return picos(c, bank);
}

Picos CycleModel::data_access(uint32_t addr, unsigned size, bool write)
{
    // Register windows inside the hooked range are priced by io_access.
    if (!bus_.in_ram(addr, 1) && !bus_.in_rom(addr, 1)) return 0;
    int bank = mem_.bank_of(addr);
    bool seq = addr == last_data_ + 4 && write == last_write_;
    last_data_ = addr;
    last_write_ = write;
    Cost c;
    if (!write) {
        if (mem_.cacheable(addr)) {
            if (mem_.cache_access(addr)) {
                c.internal = 1;
            } else {
                c.internal = mem_.drain_for_read(now_cycles());
                c.bus = mem_.line_fill(bank);
            }
        } else {
            c.internal = mem_.drain_for_read(now_cycles());
            c.bus = mem_.cost(bank, size, false, seq);
        }
    } else {
        // Write-through; a write miss allocates no line.
        if (mem_.cacheable(addr)) mem_.cache_touch(addr);
        unsigned cost = mem_.cost(bank, size, true, seq);
        if (mem_.write_buffer_on())
            c.internal = 1 + mem_.buffer_write(now_cycles(), cost);
        else
            c.bus = cost;
    }
    in_block_ += c.internal + c.bus;
    Picos t = picos(c, bank);
    if (lazy_) {
        lazy_data_ += t;
        return t;
    }
    carry_ += int64_t(t);
    return 0;
}

bool CycleModel::lazy_cost(uint32_t addr, uint32_t size, bool thumb, Static* out)
{
    if (cpi_ || !mem_.cache_on()) return false;
    BlockCost b;
    build(b, addr, size, thumb);
    // Multiplies, charged as they run, would move the start it is priced from.
    if (!b.cached_code || !b.accesses || b.multiplies || !bus_.in_ram(addr, size)) return false;
    // Its jump lands in SDRAM (whose refill lazy_lead() bounds).
    if (b.has_jump && (!b.jump.has_target || !bus_.in_ram(b.jump.target, 4))) return false;
    *out = Static{};
    // Conditions as static_cost() gives them: variants the sites choose.
    if (b.deferred_count && !variants(b, out)) return false;
    // As settle_slow() charges it, but for the refill after a jump taken.
    const Jump& j = b.jump;
    out->base = b.base;
    out->lands = b.has_jump && !j.has_target;
    if (!out->lands) {
        out->target = j.target;
        out->taken = b.base + (b.has_jump ? j.exec : 0);
        out->fail = b.base + (b.has_jump && j.cond == kAlways ? j.exec : j.fail);
        return true;
    }
    out->target = j.cond == kAlways ? 0xffffffff : j.target;
    out->taken = b.base + j.fail;
    out->fail_to.fill(b.base + j.exec);
    return true;
}

Picos CycleModel::lazy_start(uint32_t addr, uint32_t size, bool thumb, Picos start)
{
    const BlockCost& b = slot(addr, size, thumb);
    lazy_ = true;
    lazy_start_ = start;
    in_block_ = 0;
    Cost c = code_lines(addr, size, thumb ? 2 : 4);
    in_block_ = c.internal + c.bus;
    lazy_fetch_ = picos(c, b.bank);
    lazy_data_ = 0;
    return lazy_fetch_;
}

Picos CycleModel::lazy_end(uint32_t addr, uint32_t size, bool thumb, uint32_t next)
{
    const BlockCost& b = slot(addr, size, thumb);
    Picos t = 0;
    if (b.has_jump) {
        const Jump& j = b.jump;
        bool taken = j.cond == kAlways || (j.has_target ? next == j.target : next != j.target);
        if (taken) t = picos(refill(next, b.thumb), mem_.bank_of(next));
    }
    lazy_ = false;
    in_block_ = 0;
    return t;
}

Picos CycleModel::lazy_adopt(uint32_t addr, uint32_t size, bool thumb)
{
    pending_ = &slot(addr, size, thumb);
    early_ = false;
    cached_fetch_ = lazy_fetch_;
    carry_ = int64_t(lazy_data_);
    lazy_ = false;
    return lazy_fetch_ + lazy_data_;
}

}  // namespace kavio
