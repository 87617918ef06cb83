#include "cpu.h"

#include "arm_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavio {

namespace {
// The monitor's trap addresses are always breakpoints; more than these means
// a debugger is watching, and idle loops are then run for real.
constexpr size_t kTrapBreakpoints = 4;
// Visits of a loop head through a backward branch before its loop is checked.
constexpr unsigned kIdleHits = 4;
// Longest loop iteration, in blocks, that the idle detector records.
constexpr size_t kIdleMaxBlocks = 32;
// A loop that was not idle waits kIdleHits << failures visits (at most this
// many doublings) before it is looked at again.
constexpr unsigned kIdleMaxBackoff = 16;

// The engine's exception number for a data abort, and SCTLR's alignment
// check bit.
constexpr uint32_t kDataAbort = 4;
constexpr uint64_t kSctlrA = 1u << 1;

// Unicorn's `until` address: one the PC can never equal.
constexpr uint64_t kNoExitAddress = 0xffffffffull;

const int kRegIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                         UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("CPU emulator: ") + what + ": " + uc_strerror(e));
}
}  // namespace

const char* mode_name(uint32_t mode)
{
    switch (mode & psr::kModeMask) {
    case psr::kUsr: return "USR";
    case psr::kFiq: return "FIQ";
    case psr::kIrq: return "IRQ";
    case psr::kSvc: return "SVC";
    case psr::kAbt: return "ABT";
    case psr::kUnd: return "UND";
    case psr::kSys: return "SYS";
    }
    return "invalid";
}

std::string CpuFault::describe() const
{
    return what + " " + hex32(addr) + " by the instruction at " + hex32(pc) + " in " + mode_name(mode) + " mode";
}

namespace {
// The ARMv4T model chosen before the engine sets its CPU up, which a
// register read then makes it do, so that the words it keeps are there.
uc_engine* open_engine()
{
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    uint32_t cpsr = 0;
    if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T) != UC_ERR_OK || uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr) != UC_ERR_OK ||
        !uc_block_words_of(uc)) {
        uc_close(uc);
        throw std::runtime_error("CPU emulator: the ARMv4T model cannot be set up");
    }
    return uc;
}
}  // namespace

Cpu::Cpu(BoardContext& ctx, Bus& bus)
    : ctx_(ctx), bus_(bus), uc_(open_engine()), words_(uc_block_words_of(uc_)),
      timing_(uc_, bus_, bus_.timing(), ctx_.clock, ctx_.scheduler, [this] { request_stop(); }),
      counter_(words_->counter)
{
    map_memory();
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_intr), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::on_invalid), this, 1, 0),
          "invalid-access hook");
    timing_.on_retime([this] {
        if (!retimed_) refills_before_ = timing_.landing_refills();
        retimed_ = true;
        records_stale();
    });
    counter_.mul_period = timing_.multiply_period();
    counter_.pending = none_;
    counter_.flags = timing_.flat() ? 0 : UC_BLOCK_NO_START;
    live_ = uc_arm_live_regs(uc_);
    if (!live_) throw std::runtime_error("CPU emulator: its registers cannot be read");
    check(uc_set_block_counter(uc_, words_, &Cpu::on_translate, nullptr, this), "block counter");
    // The clock and the limit where the translated code reaches them best;
    // nothing after this can fail.
    ctx_.scheduler.bind_words(&words_->time, &words_->limit);
}

Cpu::~Cpu()
{
    ctx_.scheduler.bind_words(nullptr, nullptr);
    if (uc_) uc_close(uc_);
}

void Cpu::map_memory()
{
    check(uc_mem_map_ptr(uc_, Bus::kRomBase, Bus::kRomSize, UC_PROT_READ | UC_PROT_EXEC, bus_.rom()), "map ROM");
    check(uc_mem_map_ptr(uc_, Bus::kRamBase, Bus::kRamSize, UC_PROT_ALL, bus_.ram()), "map SDRAM");
    auto mmio = [this](uint32_t base, uint32_t size) {
        mmio_ctx_.push_back(std::make_unique<MmioCtx>(MmioCtx{this, base}));
        check(uc_mmio_map(uc_, base, size, &Cpu::on_mmio_read, mmio_ctx_.back().get(), &Cpu::on_mmio_write,
                          mmio_ctx_.back().get()),
              "map a register window");
    };
    mmio(Bus::kIoBase, Bus::kIoSize);
    for (const auto& w : bus_.windows()) mmio(w.base, w.size);
}

// The engine's alignment fault checking (SCTLR.A, honoured by the
// project's build of the engine on this ARMv4 core) turns an unaligned word
// or half-word access into a data abort, which reaches the interrupt hook
// with the faulting address in DFAR. Blocks are translated with the setting
// of their time, so the translations are dropped.
void Cpu::set_alignment_check(bool on)
{
    if (on == align_check_) return;
    align_check_ = on;
    uc_arm_cp_reg sctlr{15, 0, 0, 1, 0, 0, 0, 0};
    check(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &sctlr), "read SCTLR");
    sctlr.val = on ? (sctlr.val | kSctlrA) : (sctlr.val & ~uint64_t(kSctlrA));
    check(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &sctlr), "write SCTLR");
    flush_code_cache();
}

// A data abort from the engine's alignment check, with the PC at the
// faulting instruction.
void Cpu::unaligned_fault()
{
    uc_arm_cp_reg dfar{15, 0, 0, 6, 0, 0, 0, 0}, dfsr{15, 0, 0, 5, 0, 0, 0, 0};
    uc_reg_read(uc_, UC_ARM_REG_CP_REG, &dfar);
    uc_reg_read(uc_, UC_ARM_REG_CP_REG, &dfsr);
    bool write = dfsr.val & (1u << 11);
    bool thumb = cpsr() & psr::kThumb;
    uint32_t at = pc(), insn = 0;
    uc_mem_read(uc_, at, &insn, thumb ? 2 : 4);
    bool word = access_size(insn, thumb) != 2;
    set_fault(write ? (word ? "unaligned word write to" : "unaligned half-word write to")
                    : (word ? "unaligned word read of" : "unaligned half-word read of"),
              uint32_t(dfar.val), at);
}

// The engine's translated code counts a block as it starts (our engine
// patch): the cost of the block before it, its own start cost and its
// instructions. A block whose cost is static counts itself, and calls the
// hook only when the time reaches the next event or the limit (zero while
// something must be looked at every block: a stop asked for, an interrupt
// line, a loop being recorded, a cost the cycle model settles), or when its
// countdown to the next look for a loop runs out. Other blocks (near a
// breakpoint, while stepping or watching data, a cost that needs the run)
// are counted by the hook at every start.
const uc_block_cost* Cpu::on_translate(uc_engine*, uint64_t addr, uint32_t size, int thumb, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    c->forget_code_at(uint32_t(addr), size);
    bool counted_thumb = thumb && c->thumb_counting_;
    uint64_t key = uint64_t(uint32_t(addr)) | (thumb ? 1ull << 32 : 0) | uint64_t(size) << 33 |
                   (c->stepping_ ? 1ull << 63 : 0);
    Record& r = c->records_.try_emplace(key).first->second;
    r.addr = uint32_t(addr);
    r.size = size;
    r.thumb = counted_thumb;
    r.backoff = 0;
    // The sites of what the run tells move the pending costs to the variant
    // of their outcome. Which instructions those are follows from the code
    // alone, so the steps hold whatever is filled in later.
    CycleModel::Static st;
    r.sites = 0;
    r.sited = true;
    if (c->timing_.variant_sites(r.addr, size, thumb, &st)) {
        r.sites = uint8_t(st.sites);
        r.site_at = st.site_at;
    }
    uc_block_counter& ctr = c->counter_;
    for (unsigned k = 0; k < r.sites; k++) {
        unsigned i = 0;
        while (i < ctr.sites && ctr.site_addr[i] != r.site_at[k]) i++;
        if (i == ctr.sites) r.sited = false;
        else ctr.site_step[i] = int32_t(sizeof(uc_block_cost) << k);
    }
    // Its direct exits charge it as the block where each lands would: by
    // the target its figures have whenever taken and not taken differ (the
    // code's, while the figures may change with the translation kept).
    const uint32_t target = c->timing_.jump_target(r.addr, size, thumb);
    for (unsigned k = 0; k < ctr.exits && k < UC_BLOCK_EXITS; k++)
        ctr.exit_cost[k] = ctr.exit_addr[k] == target ? UC_BLOCK_EXIT_TAKEN : landing_of(ctr.exit_addr[k]);
    c->translating_ = true;
    c->fill(r);
    c->translating_ = false;
    // A block the hook counts needs its countdown (run out at every start);
    // any other looks at its countdown's end only for a loop to jump. A
    // block that can be no part of one goes without: fill() has it
    // translated again should it come to need one.
    ctr.no_countdown = !r.hooked && !c->may_be_jumped(r.addr, size, thumb);
    if (ctr.no_countdown) r.quiet = true;
    return &r.cost[0];
}

// An idle loop's blocks only read, in ARM state (block_info()); a counted
// delay loop is one ARM block. No other loop is ever jumped. A block that
// reads only but leaves for blocks that write only (a compare and branch
// between the stores of a loop that computes) is no part of an idle loop.
bool Cpu::may_be_jumped(uint32_t addr, uint32_t size, bool thumb)
{
    return !thumb && ((decode_block(addr, size, false).reads_only && !leads_only_to_writes(addr, size)) ||
                      counted_loop_at(addr, size).valid);
}

bool Cpu::leads_only_to_writes(uint32_t addr, uint32_t size)
{
    uint32_t last = 0;
    if (size < 4 || uc_mem_read(uc_, addr + size - 4, &last, 4) != UC_ERR_OK) return false;
    // Only a B or BL at its end tells where it goes (a call goes on at its
    // target; the return is another block's way out).
    if (((last >> 25) & 7) != 5 || (last >> 28) == 0xf) return false;
    const uint32_t target = addr + size + 4 + uint32_t(int32_t(last << 8) >> 6);
    if (target == addr || !block_from_writes(target)) return false;
    return (last >> 28) == 0xe || block_from_writes(addr + size);
}

// Whether the block the engine translates from `addr` (up to its first jump
// or write of the PC, within its 1 KB translation page) holds an instruction
// that does more than read; false when that is not sure.
bool Cpu::block_from_writes(uint32_t addr)
{
    constexpr uint32_t kPage = 1024, kMostInsns = 64;
    if (addr % 4) return false;
    const uint32_t n = std::min((kPage - (addr & (kPage - 1))) / 4, kMostInsns);
    for (uint32_t a = addr; a != addr + 4 * n; a += 4) {
        uint32_t insn = 0;
        if (uc_mem_read(uc_, a, &insn, 4) != UC_ERR_OK) return false;
        if (!arm_reads_only(insn)) return true;
        const uint32_t op = (insn >> 25) & 7;
        const bool to_pc = op <= 3 ? ((insn >> 12) & 0xf) == 15 : op == 4 ? (insn & (1u << 15)) != 0 : true;
        if (to_pc) return false;   // a jump (or a write of the PC) ends the block first
    }
    return false;
}

void Cpu::fill(Record& r)
{
    uc_block_cost& c = r.cost[0];
    unsigned n = r.thumb ? r.size >> 1 : r.size >> 2;
    c = uc_block_cost{0, {}, 0, 0xffffffff, 0, 1, landing_of(r.addr), 0, 0};
    r.kept = false;
    r.lazy = false;
    r.first_known = false;
    r.near_bp = r.addr < bp_hi_ && r.addr + r.size > bp_lo_;
    bool hooked = stepping_ || hook_every_block_ || !note_hooks_.empty() || r.size == 0 || r.near_bp;
    CycleModel::Static st;
    if (!hooked) {
        if (timing_.flat()) {
            c.start = timing_.block(r.addr, r.size, n, r.thumb);
        } else if (timing_.static_cost(r.addr, r.size, r.thumb, &st) &&
                   (!st.sites || (r.sited && st.sites == r.sites && st.site_at == r.site_at))) {
            r.kept = st.kept;
            r.base = st.base;
        } else if (n && timing_.lazy_cost(r.addr, r.size, r.thumb, &st) &&
                   (!st.sites || (r.sited && st.sites == r.sites && st.site_at == r.site_at))) {
            r.lazy = true;
        } else {
            hooked = true;
        }
    }
    r.hooked = hooked;
    // The translated code adds the count it was translated with, which the
    // hook takes back from a block it counts itself.
    c.insns = n;
    if (!hooked) set_countdown(r, r.addr);
    set_ends(r, st);
    if (r.quiet && r.hooked) {
        // Its translation lacks the countdown it needs now: made again. One
        // being made now is dropped at the next block hook.
        if (translating_) {
            records_stale();
        } else {
            r.quiet = false;
            drop_translations(r.addr, r.size);
        }
    }
}

// Every variant holds the block's end as the first does (only the first's
// start, instructions and countdown are read), and what its outcome of the
// conditions adds. A hooked block or the flat model charges nothing here.
void Cpu::set_ends(Record& r, const CycleModel::Static& st)
{
    uc_block_cost& c = r.cost[0];
    if (!r.hooked && !timing_.flat()) {
        c.target = st.target;
        c.taken = st.taken;
        for (uint32_t l = 0; l < UC_BLOCK_LANDINGS; l++)
            c.fail[l] = st.lands ? st.fail_to[size_t(bus_.timing().bank_of(kLandingAt[l]))] : st.fail;
        // Without conditions the translated code never moves to another
        // variant (a block handed back at every register access is one).
        if (!st.sites) return;
    }
    for (uint32_t v = 1; v < kVariants; v++) {
        r.cost[v] = c;
        r.cost[v].variant = v;
    }
    if (r.hooked || timing_.flat() || !st.sites) return;
    for (uint32_t v = st.variants(); v-- > 0;) {
        r.cost[v].taken = c.taken + st.variant_cost[v];
        for (uint32_t l = 0; l < UC_BLOCK_LANDINGS; l++) r.cost[v].fail[l] = c.fail[l] + st.variant_cost[v];
    }
}

void Cpu::settle_model(uint32_t next)
{
    if (!timing_.pending()) return;
    ctx_.scheduler.advance_by(timing_.settle(next));
}

// Costs change (clock, memory timing, model) or what decides which blocks
// count themselves: every record is filled again before the next block.
// The multiplies' cycle, which the translated code reads as they run,
// changes at once.
void Cpu::records_stale()
{
    stale_ = true;
    counter_.mul_period = timing_.multiply_period();
    refresh_limit();
}

void Cpu::set_hook_every_block(bool on)
{
    hook_every_block_ = on;
    records_stale();
}

// The cycle model charges blocks at their end only: their translations
// hold no start cost, and only theirs charge the multiplies' cycles, so
// they are made again when the model changes.
void Cpu::set_cycles_per_insn(unsigned cpi)
{
    if (cpi == timing_.flat()) return;
    timing_.set_flat(cpi);
    counter_.flags = cpi ? 0 : UC_BLOCK_NO_START;
    flush_code_cache();
}

void Cpu::begin_emulation()
{
    adopted_ = false;
    lazy_due_ = false;
    lazy_insns_ = ~0ull;
    if (stale_) {
        stale_ = false;
        for (auto& kv : records_) fill(kv.second);
    }
    counter_.pending = none_;
    refresh_limit();
}

void Cpu::adopt_pending()
{
    if (is_none(counter_.pending)) return;
    lazy_catch_up();
    Record& r = record_of(counter_.pending);
    const bool after_first = is_after_first(r);
    counter_.pending = none_;
    block_pc_ = r.addr;
    counted_bytes_ = r.size;
    adopted_ = true;
    adopted_thumb_ = r.thumb;
    if (r.lazy) {
        // The cycle model carries what was charged of it so far, and its end.
        lazy_due_ = false;
        ctx_.scheduler.take_back(timing_.lazy_adopt(r.addr, r.size, r.thumb));
    } else if (&r == &held_)
        timing_.resume(r.addr, r.size, r.thumb, held_state_);
    else if (after_first)
        timing_.resume(r.addr, r.size, r.thumb, r.first_held);
    else if (!timing_.flat())
        timing_.block(r.addr, r.size, r.cost[0].insns, r.thumb);
    refresh_limit();
}

void Cpu::hand_back()
{
    // Kept between calls: release() sets what a block without conditions
    // needs, and the rest stays as made (no conditions).
    CycleModel::Static& st = held_static_;
    if (!adopted_ || !timing_.release(&st, &held_state_)) return;
    held_from_ = nullptr;
    held_.addr = block_pc_;
    held_.size = counted_bytes_;
    held_.thumb = adopted_thumb_;
    held_.hooked = false;
    set_ends(held_, st);
    counter_.pending = &held_.cost[0];
    refresh_limit();
}

void Cpu::reland_after_retime()
{
    retimed_ = false;
    if (is_none(counter_.pending) || timing_.flat()) return;
    Record& r = record_of(counter_.pending);
    CycleModel::Static st;
    if (r.hooked || r.lazy || !timing_.static_cost(r.addr, r.size, r.thumb, &st) || !st.lands) return;
    if (&r != &held_) {
        // A kept record's figures after its first access: carried on as held_.
        held_state_ = r.first_held;
        held_from_ = &r;
        held_.addr = r.addr;
        held_.size = r.size;
        held_.thumb = r.thumb;
        held_.hooked = false;
        held_.cost[0] = *counter_.pending;
        held_.cost[0].variant = 0;
        counter_.pending = &held_.cost[0];
    }
    const CycleModel::Refills& now = timing_.landing_refills();
    uc_block_cost& c = held_.cost[0];
    for (uint32_t l = 0; l < UC_BLOCK_LANDINGS; l++) {
        const size_t bank = size_t(bus_.timing().bank_of(kLandingAt[l]));
        c.fail[l] = CycleModel::carried(c.fail[l], int64_t(now[bank][r.thumb]) - int64_t(refills_before_[bank][r.thumb]));
    }
    refresh_limit();
}

// A block the translated code counts whose record keeps its figures (one
// it counted from its start, or one handed back so) is priced from them as
// adopt_pending(), the cycle model and hand_back() would price it, and
// stays with the counting; nothing that decides the limit changes.
void Cpu::charge_register_access_slow(uint32_t addr, unsigned size, bool write)
{
    if (!stale_ && !is_none(counter_.pending)) {
        Record& r = record_of(counter_.pending);
        const bool after_first = is_after_first(r);
        if (r.kept && !after_first) {
            // Its first access, priced for its delta; the next first access
            // with the same delta is priced as this one was.
            const int64_t delta = timing_.io_delta(addr, size, write);
            r.first_known = true;
            r.first_delta = delta;
            r.first_early = CycleModel::first_access(r.base, delta, &r.first_held);
            uc_block_cost& c = r.cost[kAfterFirst];
            c = r.cost[0];
            c.variant = kAfterFirst;
            carry_ends(c, r.cost[0], r.first_held.carry);
            charge_first(r);
            return;
        }
        const Record* kept = &r == &held_ ? held_from_ : after_first ? &r : nullptr;
        if (kept) {
            if (kept == &r) {
                held_state_ = r.first_held;
                held_from_ = kept;
                held_.addr = r.addr;
                held_.size = r.size;
                held_.thumb = r.thumb;
                held_.hooked = false;
            }
            block_pc_ = kept->addr;
            counted_bytes_ = kept->size;
            adopted_ = true;
            adopted_thumb_ = kept->thumb;
            if (Picos t = timing_.io_access_kept(kept->addr, kept->size, kept->thumb, kept->base, addr, size, write,
                                                 held_state_))
                ctx_.scheduler.advance_by(t);
            held_.cost[0].target = kept->cost[0].target;
            carry_ends(held_.cost[0], kept->cost[0], held_state_.carry);
            counter_.pending = &held_.cost[0];
            return;
        }
    }
    adopt_pending();
    if (Picos t = timing_.io_access(addr, size, write)) ctx_.scheduler.advance_by(t);
    hand_back();
}

// The end figures of `from` with what the block's register accesses
// carried so far, into `to`.
void Cpu::carry_ends(uc_block_cost& to, const uc_block_cost& from, int64_t carry)
{
    to.taken = CycleModel::carried(from.taken, carry);
    for (uint32_t l = 0; l < UC_BLOCK_LANDINGS; l++) to.fail[l] = CycleModel::carried(from.fail[l], carry);
}

void Cpu::settle_counted(uint32_t next)
{
    if (is_none(counter_.pending)) return;
    const uc_block_cost& c = *counter_.pending;
    Record& r = record_of(&c);
    // A lazy block that made no access (the run stopped in it) is priced now.
    if (r.lazy && insns_ != lazy_insns_) lazy_begin(r);
    counter_.pending = none_;
    block_pc_ = r.addr;
    counted_bytes_ = r.size;
    ctx_.scheduler.advance_by(next == c.target ? c.taken : c.fail[landing_of(next)]);
    lazy_finish(next);
}

void Cpu::lazy_begin(Record& r, Picos charged)
{
    // The block before ends here first: it started at the time after that.
    lazy_finish(r.addr);
    lazy_cur_ = &r;
    lazy_insns_ = insns_;
    lazy_due_ = true;
    ctx_.scheduler.advance_by(timing_.lazy_start(r.addr, r.size, r.thumb, ctx_.scheduler.now() - charged));
}

void Cpu::lazy_finish(uint32_t next)
{
    if (!lazy_due_) return;
    lazy_due_ = false;
    ctx_.scheduler.advance_by(timing_.lazy_end(lazy_cur_->addr, lazy_cur_->size, lazy_cur_->thumb, next));
}

uint32_t Cpu::block_pc() const
{
    return !is_none(counter_.pending) ? record_of(counter_.pending).addr : block_pc_;
}

void Cpu::on_block(uc_engine*, uint64_t addr, uint32_t size, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    c->hook_calls_++;
    c->adopted_ = false;
    // The translated code counted this block as it started: taken back, and
    // counted again at the end unless the run stops before it. The block
    // before is the one it charged, or one the hook counted.
    Record& rec = c->record_of(c->counter_.current);
    const uc_block_cost* before = c->counter_.pending;
    uint32_t came = !c->is_none(before) ? c->record_of(before).addr : c->block_pc_;
    c->insns_ -= rec.cost[0].insns;
    c->ctx_.scheduler.take_back(rec.cost[0].start);
    if (!c->is_none(before) && c->record_of(before).lazy) {
        // A lazy block before that made no access is priced now, from its
        // start (before the engine charged its figures); then its refill.
        if (c->insns_ != c->lazy_insns_)
            c->lazy_begin(c->record_of(before), uint32_t(addr) == before->target
                                                    ? before->taken
                                                    : before->fail[landing_of(uint32_t(addr))]);
        c->lazy_finish(uint32_t(addr));
    }
    c->counter_.pending = c->none_;
    // A run stopped before the block must find the countdown run out again.
    bool due = rec.cost[0].countdown == 0;
    if (due) rec.cost[0].countdown = 1;
    if (c->stale_) {
        c->stale_ = false;
        for (auto& kv : c->records_) c->fill(kv.second);
    }
    c->block_hook(uint32_t(addr), size, rec, came, due);
    c->refresh_limit();
}

void Cpu::block_hook(uint32_t a, uint32_t size, Record& rec, uint32_t came, bool due)
{
    uc_engine* uc = uc_;
    // The block before has ended here: what only its end could tell.
    settle_model(a);
    if (stepping_) {
        // The step's own block holds just its instruction; the next block
        // is not entered.
        if (step_blocks_++ == 0) {
            block_pc_ = a;
            counted_bytes_ = size;
            insns_ += 1;
            ctx_.scheduler.advance_by(timing_.block(a, size, 1, cpsr() & psr::kThumb));
        } else {
            step_next_block_ = a;
            step_next_size_ = size;
            stop_before(uc, a);
        }
        return;
    }
    if (stop_early_ && insns_ >= stop_at_) {
        position_reached_ = true;
        stop_before(uc, a);
        return;
    }
    Picos now = ctx_.scheduler.now();
    // Devices may schedule events while the slice runs, so the next event
    // is looked up afresh rather than fixed when the slice started.
    if (stop_requested_ || now >= deadline_ || now >= ctx_.scheduler.next_event_time() ||
        ((irq_line_ || fiq_line_) && interrupt_ready())) {
        stop_before(uc, a);
        return;
    }
    // The stop position at a block's start is met as a breakpoint there:
    // after the events due and the entry of an interrupt ready.
    if (insns_ >= stop_at_) {
        position_reached_ = true;
        stop_before(uc, a);
        return;
    }
    // Most blocks lie far from every breakpoint: one range test rejects them.
    if (a < bp_hi_ && a + size > bp_lo_) {
        // The skipped breakpoint's code hook clears the skip as it passes.
        if (a != skip_bp_once_) {
            skip_bp_once_ = 0xffffffff;
            if (has_breakpoint(a)) {
                bp_hit_ = true;
                bp_hit_addr_ = a;
                stop_before(uc, a);
                return;
            }
        }
        size = bytes_before_breakpoint(a, size);
    } else {
        skip_bp_once_ = 0xffffffff;
    }
    block_pc_ = a;
    counted_bytes_ = size;
    if (detect_idle_) {
        IdleDetector& d = idle_;
        d.prev = came;
        if (d.phase != IdleDetector::Watching) {
            idle_block(a, size);
        } else if (!rec.hooked && due) {
            // A block that counts itself is looked at when its countdown
            // runs out.
            idle_countdown(rec, a, size, came);
            d.prev = a;
        } else {
            // Blocks the hook sees anyway (it counts them, or something
            // else is looked at every block): only a backward branch costs
            // more than a compare here, a visit of the loop head counted,
            // the loop looked at every `threshold` visits; a loop head that
            // was idle at its last look is recorded as it is entered. A
            // survey or a recording sees every block.
            if (a <= d.prev) {
                if (a != d.head)
                    idle_new_head(a, size);
                else if (++d.hits >= d.threshold)
                    idle_look(a, size);
            } else if (a != d.head) {
                record_if_idle_before(a, size);
            }
            d.prev = a;
        }
    }
    unsigned n = rec.cost[0].insns;
    bool thumb = rec.thumb;
    if (rec.hooked) {
        n = size >> 2;
        thumb = thumb_counting_ && (cpsr() & psr::kThumb);
        if (thumb) n = size >> 1;
    }
    if (insns_ + n > stop_at_) {
        // A loop jumped just now may end right at it.
        if (insns_ >= stop_at_)
            position_reached_ = true;
        else
            position_cut_ = a + uint32_t(stop_at_ - insns_) * (thumb ? 2 : 4);
        stop_before(uc, a);
        return;
    }
    insns_ += n;
    if (rec.hooked) {
        if (Picos t = timing_.block(a, size, n, thumb)) ctx_.scheduler.advance_by(t);
    } else {
        if (a == idle_.rest_head) {
            // The pass after a jump over the loop runs without the hook.
            idle_.rest_head = kNoHead;
            rec.cost[0].countdown = 2;
        } else if (due || a == idle_.head) {
            set_countdown(rec, a);
        }
        ctx_.scheduler.advance_by(rec.cost[0].start);
        counter_.pending = &rec.cost[0];
        if (rec.lazy) lazy_begin(rec);
    }
}

// A loop head that was idle at its last look is recorded from this pass on;
// true also for the pass right after a jump over the loop, which reads the
// value that changed (or runs after the event that ended the jump) and is
// not worth recording.
bool Cpu::record_if_idle_before(uint32_t a, uint32_t size)
{
    IdleDetector& d = idle_;
    if (a == d.rest_head) {
        d.rest_head = kNoHead;
        return true;
    }
    const LoopNote& n = loop_notes_[(a >> 2) % kLoopNotes];
    if (n.head != a || !n.idle) return false;
    d.head = a;
    d.hits = 0;
    d.threshold = loop_threshold(n);
    record_or_replay(a, size, n);
    return true;
}

// A loop that was idle at its last look: jumped at once when a pass from
// here is known to repeat its proven one, recorded otherwise.
void Cpu::record_or_replay(uint32_t a, uint32_t size, const LoopNote& n)
{
    if (!replay_idle(a, size, n)) idle_record(a, size);
}

// The passes from here would each repeat the proven one: the same registers
// at the start, the same values read (pure reads, so reading them now tells
// nothing to the device), hence the same registers at the end. They are
// jumped as a recorded pass would have been: those that end before the next
// event and read their values before these change; the register trace gets
// their reads as the proven pass made them.
bool Cpu::replay_idle(uint32_t a, uint32_t size, const LoopNote& n)
{
    const uint32_t psr = cpsr();
    return replay_proof(a, size, psr, n.proofs[n.last_proof]) || replay_proof(a, size, psr, n.proofs[n.last_proof ^ 1]);
}

namespace {
// t / period, exactly, for a period whose inverse is `per_period`: times of
// less than 2^52 ps (over an hour) through the inverse, which is off by one
// at most, and put right; others by dividing.
uint64_t whole_periods(Picos t, Picos period, double per_period)
{
    if (t >= (Picos(1) << 52)) return t / period;
    // Through signed values, which convert in one instruction.
    uint64_t q = uint64_t(int64_t(double(int64_t(t)) * per_period));
    if (q * period > t) return q - 1;
    if ((q + 1) * period <= t) return q + 1;
    return q;
}
}  // namespace

bool Cpu::replay_proof(uint32_t a, uint32_t size, uint32_t psr, const LoopNote::Proof& p)
{
    if (!p.valid || p.size != size || psr != p.cpsr) return false;
    for (uint32_t m = p.used; m; m &= m - 1)
        if (live_[__builtin_ctz(m)] != p.regs[__builtin_ctz(m)]) return false;
    if (noted_in(a, size)) return false;
    // Its loads are all register reads (prove()); each must be seen by a
    // read watch on it.
    if (reads_watched_)
        for (unsigned i = 0; i < p.reads; i++)
            if (data_watched_at(p.read[i].addr, p.read[i].size)) return false;
    const Picos now = ctx_.scheduler.now();
    const Picos until = std::min(deadline_, ctx_.scheduler.next_event_time());
    if (until <= now) return false;
    // Pass j (from 0) ends before `until` and makes its read i before that
    // value changes: j * period < until - now - period, and
    // j * period < stable - (now + offset); one division for the least.
    Picos room = until - now - 1;
    for (unsigned i = 0; i < p.reads; i++) {
        const Bus::WatchedRead& r = p.read[i];
        Device* dev = p.dev[i];
        const uint32_t offset = r.addr - p.base[i];
        // Pure when proven (read_is_pure() goes by the offset alone), so
        // reading it now changes nothing.
        if (dev->read(offset, r.size) != r.value) return false;
        const Picos stable = dev->value_stable_until(offset), at = now + r.time;
        if (stable == kNever) continue;
        if (stable <= at) return false;
        room = std::min(room, stable - at - 1 + p.period);
    }
    const uint64_t k = std::min(whole_periods(room, p.period, p.per_period), skips_allowed(p.insns));
    if (k == 0) return false;
    if (bus_.tracing()) bus_.trace_passes(p.read, p.reads, now, k, p.period, a);
    jump_passes(k, p.period, p.insns);
    return true;
}

// A block that counts itself reached the end of its countdown: entered by
// a backward jump it is a loop's head, looked at as the hook looks at one;
// a loop head that was idle at its last look is recorded at once, however
// it was entered. Other blocks are looked at ever more rarely.
void Cpu::idle_countdown(Record& rec, uint32_t a, uint32_t size, uint32_t came)
{
    if (record_if_idle_before(a, size)) return;
    IdleDetector& d = idle_;
    if (a <= came) {
        rec.backoff = 0;
        d.head = a;
        d.hits = 0;
        idle_look(a, size);
    } else if (rec.backoff < kIdleMaxBackoff) {
        rec.backoff++;
    }
}

// Visits of a block that counts itself before it is looked at again.
void Cpu::set_countdown(Record& rec, uint32_t a)
{
    if (!detect_idle_) {
        rec.cost[0].countdown = ~0u;
        return;
    }
    const LoopNote& n = loop_notes_[(a >> 2) % kLoopNotes];
    if (n.head == a)
        rec.cost[0].countdown = n.idle ? 1 : loop_threshold(n);
    else
        rec.cost[0].countdown = kIdleHits << rec.backoff;
}

uint64_t Cpu::position_of(uint32_t addr) const
{
    const unsigned unit = thumb_counting_ && (cpsr() & psr::kThumb) ? 2 : 4;
    // A block that counted itself in the translated code is not adopted yet.
    if (!is_none(counter_.pending)) {
        const Record& r = record_of(counter_.pending);
        return insns_ - r.size / unit + (addr - r.addr) / unit;
    }
    return insns_ - counted_bytes_ / unit + (addr - block_pc_) / unit;
}

// Passes of a loop of `per_pass` instructions that may be jumped without
// passing the stop position (the block of the pass that follows still has
// to be able to start).
uint64_t Cpu::skips_allowed(uint64_t per_pass) const
{
    if (stop_at_ == kNoPosition) return ~0ull;
    if (insns_ >= stop_at_ || per_pass == 0) return 0;
    return (stop_at_ - insns_) / per_pass;
}

void Cpu::on_code_note(uc_engine*, uint64_t addr, uint32_t, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    if (c->stepping_ && c->step_blocks_ > 1) return;
    if (c->code_note_) c->code_note_(c->position_of(uint32_t(addr)), uint32_t(addr));
}

void Cpu::set_code_notes(const std::vector<uint32_t>& addrs, CodeNote fn)
{
    for (uc_hook h : note_hooks_) uc_hook_del(uc_, h);
    note_hooks_.clear();
    note_addrs_.clear();
    code_note_ = std::move(fn);
    for (uint32_t a : addrs) {
        note_addrs_.push_back(a & ~1u);
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code_note), this, a & ~1u, a & ~1u),
              "code note hook");
        note_hooks_.push_back(h);
        drop_translations(a & ~1u, 1);
    }
    records_stale();
}

bool Cpu::noted_in(uint32_t addr, uint32_t size) const
{
    for (uint32_t a : note_addrs_)
        if (a >= addr && a - addr < size) return true;
    return false;
}

// With a code hook present (the breakpoints' hooks), Unicorn 2.0.1 stopped
// from a block hook leaves the block unexecuted but the PC at an earlier
// block; the PC is set to the block's start once emulation has returned.
void Cpu::stop_before(uc_engine* uc, uint32_t block)
{
    block_stop_ = true;
    block_stop_pc_ = block;
    uc_emu_stop(uc);
}

void Cpu::fix_block_stop_pc()
{
    if (!block_stop_) return;
    block_stop_ = false;
    set_pc(block_stop_pc_ | ((cpsr() & psr::kThumb) ? 1u : 0u));
}

// A breakpoint inside a block stops the block there (in its code hook), so
// only the instructions before it are counted.
uint32_t Cpu::bytes_before_breakpoint(uint32_t block, uint32_t size) const
{
    uint32_t end = block + size;
    for (const Breakpoint& b : breakpoints_)
        if (b.addr > block && b.addr < end) end = b.addr;
    return end - block;
}

void Cpu::on_breakpoint(uc_engine* uc, uint64_t addr, uint32_t, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    uint32_t a = uint32_t(addr);
    if (c->stepping_) return;
    if (a == c->skip_bp_once_) {
        c->skip_bp_once_ = 0xffffffff;
        return;
    }
    // Unicorn checks for a stop right after a code hook, so the instruction
    // is not executed and the PC stays at it.
    c->bp_hit_ = true;
    c->bp_hit_addr_ = a;
    uc_emu_stop(uc);
}

// An instruction the simulator carries out itself (an unaligned access),
// with the PC at it: the block it stopped is charged
// up to it, and the instruction as a block of its own.
void Cpu::charge_alone(uint32_t at, bool thumb)
{
    adopt_pending();
    uncount_after_watch_stop();
    settle_model(at);
    insns_ += 1;
    if (Picos t = timing_.block(at, thumb ? 2 : 4, 1, thumb)) ctx_.scheduler.advance_by(t);
}

// The engine takes a CP15 transfer as undefined, as the ARM7TDMI does (our
// engine patch); it is told once per instruction, being the likeliest
// undefined instruction in firmware written for another core.
void Cpu::tell_undefined(uint32_t addr)
{
    uint32_t insn = 0;
    if ((cpsr() & psr::kThumb) || uc_mem_read(uc_, addr, &insn, 4) != UC_ERR_OK || !arm_is_cp15_transfer(insn)) return;
    if (std::find(cp15_told_.begin(), cp15_told_.end(), addr) != cp15_told_.end()) return;
    cp15_told_.push_back(addr);
    ctx_.diag.guest_error("CPU", std::string(insn & (1u << 20) ? "MRC" : "MCR") + " p15 at " + hex32(addr) +
                                     ": the ARM7TDMI has no system control coprocessor, so it is an undefined "
                                     "instruction");
}

void Cpu::on_intr(uc_engine* uc, uint32_t intno, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    if (intno == 2) {
        c->swi_pending_ = true;
    } else if (intno == kDataAbort && c->align_check_) {
        // Done as the core does it, emulation goes on after the instruction.
        if (!c->strict_align_ && !c->faulted_ && c->emulate_unaligned()) {
            if (c->faulted_ || c->watch_hit_) uc_emu_stop(uc);
            return;
        }
        if (!c->faulted_) c->unaligned_fault();
    } else {
        c->set_fault("CPU exception", intno, c->pc());
        c->fault_.what = "unexpected CPU exception number";
    }
    uc_emu_stop(uc);
}

bool Cpu::on_invalid(uc_engine*, uc_mem_type type, uint64_t addr, int, int64_t, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    const char* what = "access to unmapped address";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped address"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped address"; break;
    case UC_MEM_WRITE_PROT: what = "write to ROM at"; break;
    case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable address"; break;
    default: break;
    }
    uint32_t pc = type == UC_MEM_FETCH_UNMAPPED ? uint32_t(addr) : c->pc();
    c->set_fault(what, uint32_t(addr), pc);
    return false;
}

// With the cache or the write buffer on, the data accesses the cycle model
// needs to see are priced as they happen; otherwise the hook is off, as it
// costs the emulator its fast path (stores hooked take the slow one).
void Cpu::update_data_hook()
{
    int want = (timing_.hooks_reads() ? UC_HOOK_MEM_READ : 0) | (timing_.hooks_writes() ? UC_HOOK_MEM_WRITE : 0);
    if (want == data_hook_kind_) return;
    for (uc_hook& h : data_hook_) {
        if (h) uc_hook_del(uc_, h);
        h = 0;
    }
    data_hook_kind_ = want;
    // Memory only: register accesses, which the model prices as they
    // happen, keep the engine's direct path to the register windows. The
    // model needs no PC, so the engine calls it from its fast path (our
    // engine patch) without bringing the CPU state up to date.
    if (want) {
        check(uc_hook_add(uc_, &data_hook_[0], want | UC_HOOK_MEM_NO_PC, reinterpret_cast<void*>(&Cpu::on_data), this,
                          Bus::kRomBase, uint64_t(Bus::kRomBase) + Bus::kRomSize - 1),
              "data access hook");
        check(uc_hook_add(uc_, &data_hook_[1], want | UC_HOOK_MEM_NO_PC, reinterpret_cast<void*>(&Cpu::on_data), this,
                          Bus::kRamBase, uint64_t(Bus::kRamBase) + Bus::kRamSize - 1),
              "data access hook");
    }
    // Pages that took fast stores before must be looked at again.
    uc_ctl_flush_tlb(uc_);
    flush_code_cache();
}

void Cpu::on_data(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    c->lazy_catch_up();
    if (Picos t = c->timing_.data_access(uint32_t(addr), unsigned(size), type == UC_MEM_WRITE))
        c->ctx_.scheduler.advance_by(t);
}

void Cpu::watch_stores(uint32_t begin, uint32_t end, std::function<void(uint32_t)> fn)
{
    store_watchers_.push_back(std::move(fn));
    store_ranges_.emplace_back(begin, end);
    uc_hook h;
    // The hook's data is the watcher's index, kept beside the CPU pointer.
    auto* ctx = new std::pair<Cpu*, size_t>(this, store_watchers_.size() - 1);
    watch_ctx_.emplace_back(ctx);
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_watched_store), ctx, begin, end - 1),
          "store watch");
    // Pages that already take fast stores would not reach the hook.
    check(uc_ctl_flush_tlb(uc_), "flush the TLB");
}

void Cpu::on_watched_store(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void* user)
{
    auto* ctx = static_cast<std::pair<Cpu*, size_t>*>(user);
    ctx->first->store_watchers_[ctx->second](uint32_t(addr));
}

void Cpu::raise_fault(const std::string& what, uint32_t addr)
{
    set_fault("", addr, block_pc());
    fault_.what = what;
    request_stop();
}

uint64_t Cpu::on_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* m = static_cast<MmioCtx*>(user);
    uint32_t addr = m->base + uint32_t(offset);
    if (addr & (size - 1)) {
        m->cpu->adopt_pending();
        m->cpu->set_fault("unaligned register read of", addr, m->cpu->block_pc_);
        m->cpu->request_stop();
        return 0;
    }
    m->cpu->charge_register_access(addr, size, false);
    uint32_t v = m->cpu->bus_.cpu_read(addr, size);
    if (!m->cpu->data_ranges_.empty()) m->cpu->register_access(addr, size, false, v, true);
    return v;
}

void Cpu::on_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* m = static_cast<MmioCtx*>(user);
    uint32_t addr = m->base + uint32_t(offset);
    if (addr & (size - 1)) {
        m->cpu->adopt_pending();
        m->cpu->set_fault("unaligned register write to", addr, m->cpu->block_pc_);
        m->cpu->request_stop();
        return;
    }
    m->cpu->charge_register_access(addr, size, true);
    if (!m->cpu->data_ranges_.empty()) m->cpu->register_access(addr, size, true, uint32_t(value), true);
    m->cpu->retimed_ = false;
    m->cpu->bus_.cpu_write(addr, uint32_t(value), size);
    if (m->cpu->retimed_) m->cpu->reland_after_retime();
}

// The CPSR and the registers in `which` (r0..r14); the PC is the block's.
void Cpu::snapshot(uint32_t* regs, uint32_t which)
{
    for (int i = 0; i < 15; i++)
        if (which & (1u << i)) regs[i] = live_[i];
    regs[16] = cpsr();
    regs[15] = block_pc_;   // the PC read in a hook is stale; the block start is exact
}

// A block of a surveyed or recorded iteration, before it is counted.
void Cpu::idle_block(uint32_t a, uint32_t size)
{
    IdleDetector& d = idle_;
    if (a == d.head) {
        idle_at_head(a, size);
        d.prev = a;
        return;
    }
    if (d.phase == IdleDetector::Recording && d.blocks.size() < kIdleMaxBlocks) {
        d.blocks.push_back(Block{a, size});
        d.prev = a;
        return;
    }
    if (d.phase == IdleDetector::Surveying && ++d.surveyed < kIdleMaxBlocks) {
        const BlockInfo& b = block_info(a, size);
        if (b.reads_only) {
            d.writes |= b.writes;
            d.prev = a;
            return;
        }
        loop_note(d.head).stores = true;
    } else {
        LoopNote& n = loop_note(d.head);
        if (n.failures < 255) n.failures++;
    }
    // Too long, or it stores: this iteration is not skipped.
    if (d.phase == IdleDetector::Recording) bus_.end_watch();
    d.phase = IdleDetector::Watching;
    d.threshold = loop_threshold(loop_note(d.head));
    if (a <= d.prev) idle_new_head(a, size);
    d.prev = a;
}

void Cpu::idle_new_head(uint32_t a, uint32_t size)
{
    idle_.head = a;
    idle_.hits = 0;
    LoopNote& n = loop_note(a);
    idle_.threshold = loop_threshold(n);
    // A loop that was idle at its last look (a poll loop waiting again) is
    // recorded at once.
    if (n.idle) record_or_replay(a, size, n);
}

// Records an iteration from the loop head on: the registers and the time now,
// the register accesses and blocks as they come.
void Cpu::idle_record(uint32_t a, uint32_t size)
{
    IdleDetector& d = idle_;
    d.phase = IdleDetector::Recording;
    d.blocks.assign(1, Block{a, size});
    d.watched = loop_note(a).writes;
    snapshot(d.regs, kAllRegs);   // all of them, for a proof
    d.watch_seen = false;
    d.start = ctx_.scheduler.now();
    d.start_insns = insns_;
    bus_.begin_watch();
}

// Back at the loop head: a survey done starts a recording, a recording done
// is checked.
void Cpu::idle_at_head(uint32_t a, uint32_t size)
{
    IdleDetector& d = idle_;
    if (d.phase == IdleDetector::Surveying) {
        loop_note(a).writes = d.writes;
        idle_record(a, size);
        return;
    }
    bool idle = idle_finish();
    LoopNote& n = loop_note(a);
    n.idle = idle;
    if (!idle) n.proofs[0].valid = n.proofs[1].valid = false;
    if (idle) n.failures = 0;
    else if (n.failures < 255) n.failures++;
    d.threshold = loop_threshold(n);
    d.hits = 0;
    if (idle) d.rest_head = a;
}

// The loop head reached its threshold of visits: a counted delay loop is
// jumped, a loop that may be idle is surveyed.
void Cpu::idle_look(uint32_t a, uint32_t size)
{
    IdleDetector& d = idle_;
    d.hits = 0;
    LoopNote& n = loop_note(a);
    if (a != d.prev) {
        n.counted = 0;
    } else if (n.counted != 0) {   // one block: a counted delay loop, perhaps
        bool skipped = skip_counted_loop(a, size);
        if (n.counted < 0) {
            auto it = counted_loops_.find(a);
            n.counted = it != counted_loops_.end() && it->second.valid;
            d.threshold = loop_threshold(n);
        }
        if (skipped || n.counted) return;
    }
    if (n.stores) return;
    const BlockInfo& head = block_info(a, size);
    if (!head.reads_only) {
        n.stores = true;
        d.threshold = loop_threshold(n);
        return;
    }
    if (a == d.prev) {   // one block, which reads only: no survey needed
        n.writes = head.writes;
        idle_record(a, size);
        return;
    }
    d.phase = IdleDetector::Surveying;
    d.surveyed = 1;
    d.writes = head.writes;
}

Cpu::LoopNote& Cpu::loop_note(uint32_t head)
{
    LoopNote& n = loop_notes_[(head >> 2) % kLoopNotes];
    if (n.head != head) {
        n = LoopNote{};
        n.head = head;
    }
    return n;
}

// Visits of a loop head between two looks at its loop.
unsigned Cpu::loop_threshold(const LoopNote& n)
{
    if (n.counted == 1) return kIdleHits;
    if (n.stores) return n.counted == 0 ? ~0u : kIdleHits;
    return kIdleHits << std::min<unsigned>(n.failures, kIdleMaxBackoff);
}

// A counted delay loop at its head: all passes but the last are skipped (or
// as many as end before the next event); the last runs for real, so the
// loop leaves as it would have.
bool Cpu::skip_counted_loop(uint32_t a, uint32_t size)
{
    auto it = counted_loops_.find(a);
    if (it == counted_loops_.end()) it = counted_loops_.emplace(a, counted_loop_at(a, size)).first;
    const CountedLoop& l = it->second;
    if (!l.valid || (cpsr() & psr::kThumb) || noted_in(a, size)) return false;
    uint32_t addr = reg(l.base_reg) + uint32_t(l.offset);
    if (!bus_.in_ram(addr, 4) || (addr & 3)) return false;
    // Its stores to a watched counter must each be seen.
    if (!data_ranges_.empty() && data_watched_at(addr, 4)) return false;
    uint32_t counter = bus_.ram_read32(addr);
    uint64_t passes = counter ? counter : 0x100000000ull;   // passes left, this one included
    Picos now = ctx_.scheduler.now();
    Picos period = timing_.loop_pass(a, size);
    Picos until = std::min(deadline_, ctx_.scheduler.next_event_time());
    if (until <= now || period == 0) return false;
    uint64_t k = std::min({passes - 1, (until - now - 1) / period, skips_allowed(size / 4)});
    if (k == 0) return false;
    uint32_t left = uint32_t(passes - k);
    std::memcpy(bus_.ram() + (addr - Bus::kRamBase), &left, 4);
    // The registers and flags as the last skipped pass left them.
    set_reg(l.counter_reg, left);
    if (l.reload_reg >= 0) set_reg(l.reload_reg, left);
    // cmp left, #0 leaves N, C set and Z, V clear; subs from left + 1 the same
    // but for its borrow and overflow cases.
    uint32_t flags = (left & 0x80000000u) | (1u << 29);
    if (l.reload_reg < 0) {
        if (left == 0xffffffffu) flags &= ~(1u << 29);
        if (left == 0x7fffffffu) flags |= 1u << 28;
    }
    set_cpsr((cpsr() & 0x0fffffff) | flags);
    jump_passes(k, period, size / 4);
    return true;
}

CountedLoop Cpu::counted_loop_at(uint32_t addr, uint32_t size)
{
    uint32_t code[6];
    unsigned n = size / 4;
    if (size % 4 == 0 && n <= 6 && uc_mem_read(uc_, addr, code, size) == UC_ERR_OK)
        return match_counted_loop(code, n, addr);
    return CountedLoop{};
}

const Cpu::BlockInfo& Cpu::block_info(uint32_t addr, uint32_t size)
{
    // A poll loop asks for the same block at every pass.
    if (addr == info_memo_addr_) return *info_memo_;
    auto it = read_only_blocks_.find(addr);
    if (it == read_only_blocks_.end()) it = read_only_blocks_.emplace(addr, decode_block(addr, size, cpsr() & psr::kThumb)).first;
    info_memo_addr_ = addr;
    info_memo_ = &it->second;
    return it->second;
}

Cpu::BlockInfo Cpu::decode_block(uint32_t addr, uint32_t size, bool thumb)
{
    BlockInfo b{(size % 4) == 0 && !thumb, 0, 0, 0};
    uint32_t set = 0;   // registers written for sure so far
    for (uint32_t off = 0; b.reads_only && off < size; off += 4) {
        uint32_t insn = 0;
        if (uc_mem_read(uc_, addr + off, &insn, 4) != UC_ERR_OK || !arm_reads_only(insn)) {
            b.reads_only = false;
        } else {
            uint32_t w = arm_written_regs(insn);
            b.writes |= w;
            b.inputs |= arm_read_regs(insn) & ~set;
            if ((insn >> 28) == 0xe) set |= w;
            int l = arm_replay_loads(insn);
            b.loads = l < 0 || b.loads < 0 ? -1 : b.loads + l;
        }
    }
    return b;
}

bool Cpu::blocks_read_only(uint32_t* writes)
{
    *writes = 0;
    for (const Block& b : idle_.blocks) {
        const BlockInfo& i = block_info(b.addr, b.size);
        if (!i.reads_only) return false;
        *writes |= i.writes;
    }
    return true;
}

// The pass just found idle, kept as its loop's proof when a later pass can
// be compared with it: one block, every load a register read seen (none of
// memory, which the program may change between two entries).
void Cpu::prove(const Bus::Watch& w, Picos period, uint64_t insns)
{
    IdleDetector& d = idle_;
    LoopNote& n = loop_note(d.head);
    if (d.blocks.size() != 1 || period == 0 || w.reads > Bus::kWatchedReads) return;
    const BlockInfo& b = block_info(d.blocks[0].addr, d.blocks[0].size);
    if (b.loads < 0 || unsigned(b.loads) != w.reads) return;
    n.last_proof ^= 1;
    LoopNote::Proof& p = n.proofs[n.last_proof];
    p.valid = true;
    p.size = d.blocks[0].size;
    p.used = b.inputs | b.writes;
    std::copy(d.regs, d.regs + 15, p.regs);
    p.cpsr = d.regs[16];
    p.period = period;
    p.per_period = 1.0 / double(period);
    p.insns = insns;
    p.reads = w.reads;
    for (unsigned i = 0; i < w.reads; i++) {
        p.read[i] = Bus::WatchedRead{w.read[i].addr, w.read[i].value, w.read[i].size, w.read[i].time - d.start};
        p.dev[i] = bus_.device_at(w.read[i].addr, &p.base[i]);
        if (!p.dev[i]) p.valid = false;   // a pure read is a device's
    }
}

// False when the loop is not idle: something it did would differ.
bool Cpu::idle_finish()
{
    IdleDetector& d = idle_;
    d.phase = IdleDetector::Watching;
    Bus::Watch w = bus_.end_watch();
    uint32_t now_regs[17];
    snapshot(now_regs, d.watched);
    if (w.spoiled || d.watch_seen || now_regs[15] != d.regs[15] || now_regs[16] != d.regs[16]) return false;
    for (int i = 0; i < 15; i++)
        if ((d.watched & (1u << i)) && now_regs[i] != d.regs[i]) return false;
    uint32_t writes = 0;
    if ((now_regs[16] & psr::kThumb) || !blocks_read_only(&writes)) return false;
    for (const Block& b : d.blocks)
        if (noted_in(b.addr, b.size)) return false;
    if (writes & ~d.watched) {
        // This pass took blocks that write other registers: watch those too.
        loop_note(d.head).writes |= writes;
        return false;
    }
    Picos now = ctx_.scheduler.now();
    Picos period = now - d.start;
    uint64_t insns = insns_ - d.start_insns;
    prove(w, period, insns);
    Picos until = std::min(deadline_, ctx_.scheduler.next_event_time());
    if (period == 0 || until <= now || w.stable_for == 0) return true;
    // The skipped passes end before the next event, and each reads its
    // values, k periods after the watched pass did, before they change.
    uint64_t k = std::min((until - now - 1) / period, skips_allowed(insns));
    if (w.stable_for != kNever) k = std::min<uint64_t>(k, (w.stable_for - 1) / period);
    if (k == 0) return true;
    bus_.repeat_traced(w, k, period);
    jump_passes(k, period, insns);
    return true;
}

void Cpu::set_fault(const char* what, uint32_t addr, uint32_t pc)
{
    if (faulted_) return;
    faulted_ = true;
    fault_ = CpuFault{what, pc, addr, cpsr() & psr::kModeMask};
}

bool Cpu::interrupt_ready() const { return irq_ready() || fiq_ready(); }

Cpu::Exit Cpu::run(Picos until)
{
    Exit e = run_slice(until);
    if (position_bp_) {
        position_bp_ = false;
        remove_breakpoint(position_bp_addr_);
    }
    position_cut_ = 0;
    position_reached_ = false;
    return e;
}

Cpu::Exit Cpu::run_slice(Picos until)
{
    deadline_ = until;
    bp_hit_ = false;
    // A hit by an instruction that also faulted was not told (the fault
    // was); it must not stop a run after a reset.
    watch_hit_ = false;
    // The skip holds only for a run that resumes at the breakpoint it hit.
    if (pc() != skip_bp_once_) skip_bp_once_ = 0xffffffff;
    while (!faulted_) {
        stop_requested_ = false;
        if (stop_early_ && insns_ >= stop_at_) return Exit::Position;
        Picos now = ctx_.scheduler.now();
        if (now >= deadline_ || now >= ctx_.scheduler.next_event_time()) return Exit::Deadline;
        if (interrupt_ready()) return Exit::Stopped;
        update_data_hook();
        // Events ran, or an exception was entered, since the emulation last
        // stopped: an iteration recorded across that proves nothing.
        if (idle_.phase == IdleDetector::Recording) {
            bus_.end_watch();
            idle_.phase = IdleDetector::Watching;
        }
        uint32_t start = pc() | ((cpsr() & psr::kThumb) ? 1u : 0u);
        block_stop_ = false;
        begin_emulation();
        uc_err e = uc_emu_start(uc_, start, kNoExitAddress, 0, 0);
        fix_block_stop_pc();
        if (position_reached_ && !faulted_) return Exit::Position;
        if (position_cut_ && !faulted_) {
            // The block is run again with a breakpoint of our own where the
            // stop position falls, which cuts it there as any breakpoint does.
            position_bp_addr_ = position_cut_;
            position_cut_ = 0;
            position_bp_ = true;
            add_breakpoint(position_bp_addr_);
            continue;
        }
        // A hit by an instruction that ends its block (a load into the PC)
        // stops where the jump lands, which may be in the same block, with
        // the block run whole: only a stop right after the accessing
        // instruction cuts it.
        if (watch_hit_ && !faulted_ && pc() == watch_access_.pc + ((cpsr() & psr::kThumb) ? 2u : 4u))
            uncount_after_watch_stop();
        settle_counted(pc());
        settle_model(pc());
        if (faulted_) return Exit::Fault;
        if (watch_hit_) {
            watch_hit_ = false;
            if (swi_pending_) {
                swi_pending_ = false;
                enter_exception(Exception::Swi, 0x08);
            }
            return Exit::Watch;
        }
        if (swi_pending_) {
            swi_pending_ = false;
            enter_exception(Exception::Swi, 0x08);
            continue;
        }
        if (e == UC_ERR_INSN_INVALID) {
            tell_undefined(pc());
            enter_exception(Exception::Undefined, 0x04);
            continue;
        }
        if (e != UC_ERR_OK) {
            set_fault("emulator error", pc(), pc());
            fault_.what = std::string("emulator error (") + uc_strerror(e) + ") at";
            return Exit::Fault;
        }
        if (bp_hit_) {
            if (position_bp_ && bp_hit_addr_ == position_bp_addr_ && insns_ == stop_at_) return Exit::Position;
            skip_bp_once_ = bp_hit_addr_;
            return Exit::Breakpoint;
        }
        if (stop_requested_) return Exit::Stopped;
        // Otherwise the block hook stopped at the deadline or for an
        // interrupt; the loop head tells which.
    }
    return Exit::Fault;
}

// Unicorn ends a translation before its exit address, so starting with the
// exit at the next instruction runs a block of just this one. Blocks keep
// the exit they were built with: the step's blocks are translated afresh and
// dropped afterwards.
Cpu::Exit Cpu::step()
{
    bp_hit_ = false;
    watch_hit_ = false;
    stop_requested_ = false;
    if (faulted_) return Exit::Fault;
    // An idle loop being recorded would miss the stepped instruction.
    if (idle_.phase == IdleDetector::Recording) bus_.end_watch();
    idle_.phase = IdleDetector::Watching;
    idle_.hits = 0;
    bool thumb = cpsr() & psr::kThumb;
    uint32_t at = pc();
    uint32_t len = thumb ? 2 : 4;
    flush_code_cache(at, len);
    stepping_ = true;
    step_blocks_ = 0;
    step_next_size_ = 0;
    block_stop_ = false;
    update_data_hook();
    begin_emulation();
    uc_err e = uc_emu_start(uc_, at | (thumb ? 1u : 0u), uint64_t(at) + len, 0, 0);
    fix_block_stop_pc();
    settle_counted(pc());
    settle_model(pc());
    stepping_ = false;
    skip_bp_once_ = 0xffffffff;
    flush_code_cache(at, len);
    if (step_next_size_) flush_code_cache(step_next_block_, step_next_size_);
    if (faulted_) return Exit::Fault;
    if (swi_pending_) {
        swi_pending_ = false;
        enter_exception(Exception::Swi, 0x08);
    } else if (e == UC_ERR_INSN_INVALID) {
        tell_undefined(pc());
        enter_exception(Exception::Undefined, 0x04);
    } else if (e != UC_ERR_OK) {
        set_fault("emulator error", pc(), pc());
        fault_.what = std::string("emulator error (") + uc_strerror(e) + ") at";
        return Exit::Fault;
    }
    if (watch_hit_) {
        watch_hit_ = false;
        return Exit::Watch;
    }
    return stop_requested_ ? Exit::Stopped : Exit::Deadline;
}

void Cpu::enter_exception(Exception e, uint32_t vector)
{
    uint32_t old = cpsr();
    uint32_t pc = this->pc();
    bool thumb = old & psr::kThumb;
    uint32_t mode = psr::kSvc;
    uint32_t lr = 0;
    bool fiq_off = false;
    switch (e) {
    case Exception::Reset: mode = psr::kSvc; fiq_off = true; break;
    case Exception::Undefined: mode = psr::kUnd; lr = pc + (thumb ? 2 : 4); break;
    case Exception::Swi: mode = psr::kSvc; lr = pc; break;
    case Exception::PrefetchAbort: mode = psr::kAbt; lr = pc + 4; break;
    case Exception::DataAbort: mode = psr::kAbt; lr = pc + 8; break;
    case Exception::Irq: mode = psr::kIrq; lr = pc + 4; break;
    case Exception::Fiq: mode = psr::kFiq; lr = pc + 4; fiq_off = true; break;
    }
    uint32_t n = (old & ~(psr::kModeMask | psr::kThumb)) | mode | psr::kIrqDisable | (fiq_off ? psr::kFiqDisable : 0);
    set_cpsr(n);
    set_spsr(old);
    set_reg(14, lr);
    set_pc(vector);
    // An SWI's and an undefined instruction's entry are part of their own cost.
    if (e != Exception::Swi && e != Exception::Undefined) ctx_.scheduler.advance_by(timing_.exception_entry(vector));
}

// A code hook bounded to the one address costs nothing elsewhere; blocks
// translated before it was added (or removed) hold no call to it, so the
// translations holding the address are dropped.
void Cpu::add_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.addr == addr; });
    if (it != breakpoints_.end()) {
        it->adds++;
        return;
    }
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_breakpoint), this, addr, addr),
          "breakpoint hook");
    breakpoints_.push_back(Breakpoint{addr, h, 1});
    update_breakpoint_bounds();
    // The code is as it was: what was learnt of its blocks (their prices
    // above all) stays, so that a debugger's breakpoints change nothing of
    // the run's timing.
    drop_translations(addr, 1);
}

void Cpu::remove_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.addr == addr; });
    if (it == breakpoints_.end() || --it->adds > 0) return;
    uc_hook_del(uc_, it->hook);
    breakpoints_.erase(it);
    update_breakpoint_bounds();
    drop_translations(addr, 1);
}

// The monitor's traps are always breakpoints; more means a debugger is
// watching, and idle loops are then run for real. A loop whose pass made an
// access a data watch sees is run for real too (watch_hit()).
void Cpu::update_detection()
{
    bool was = detect_idle_;
    detect_idle_ = idle_.enabled && breakpoints_.size() <= kTrapBreakpoints;
    if (detect_idle_ != was) records_stale();
    if (!detect_idle_) {   // an iteration half recorded would be finished later, wrongly
        if (idle_.phase == IdleDetector::Recording) bus_.end_watch();
        idle_.phase = IdleDetector::Watching;
    }
}

void Cpu::update_breakpoint_bounds()
{
    update_detection();
    bp_lo_ = 0xffffffff;
    bp_hi_ = 0;
    for (const Breakpoint& b : breakpoints_) {
        bp_lo_ = std::min(bp_lo_, b.addr);
        bp_hi_ = std::max(bp_hi_, b.addr + 4);
    }
    // Blocks now in the range are counted by the hook, blocks out of it
    // count themselves again.
    for (auto& kv : records_) {
        Record& r = kv.second;
        if ((r.addr < bp_hi_ && r.addr + r.size > bp_lo_) != r.near_bp) fill(r);
    }
}

bool Cpu::has_breakpoint(uint32_t addr) const
{
    addr &= ~1u;
    return std::any_of(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.addr == addr; });
}

uint32_t Cpu::reg(int n) const { return live_[n]; }

void Cpu::set_reg(int n, uint32_t v) { uc_reg_write(uc_, kRegIds[n], &v); }

void Cpu::set_pc(uint32_t addr)
{
    // Unicorn takes bit 0 of the PC as the Thumb state.
    uc_reg_write(uc_, UC_ARM_REG_PC, &addr);
}

uint32_t Cpu::cpsr() const { return uc_arm_cpsr(uc_); }

void Cpu::set_cpsr(uint32_t v) { uc_reg_write(uc_, UC_ARM_REG_CPSR, &v); }

uint32_t Cpu::spsr() const
{
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_SPSR, &v);
    return v;
}

void Cpu::set_spsr(uint32_t v) { uc_reg_write(uc_, UC_ARM_REG_SPSR, &v); }

uint32_t Cpu::sp_of_mode(uint32_t mode)
{
    uint32_t saved = cpsr();
    set_cpsr((saved & ~psr::kModeMask) | mode);
    uint32_t sp = reg(13);
    set_cpsr(saved);
    return sp;
}

void Cpu::set_sp_of_mode(uint32_t mode, uint32_t sp)
{
    uint32_t saved = cpsr();
    set_cpsr((saved & ~psr::kModeMask) | mode);
    set_reg(13, sp);
    set_cpsr(saved);
}

// Dropping translations by range is cheap; a full flush resets the whole
// translation buffer, which costs the host a large memset.
void Cpu::flush_code_cache(uint32_t addr, uint32_t len)
{
    if (!len) return;
    drop_translations(addr, len);
    forget_decoded_code();
}

void Cpu::flush_code_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    if (ranges.empty()) return;
    for (const auto& [addr, len] : ranges) drop_translations(addr, len);
    forget_decoded_code();
}

void Cpu::drop_translations(uint32_t addr, uint32_t len)
{
    if (!len) return;
    uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + len);
}

// What was learnt about blocks (their timing, loops) goes with their code.
void Cpu::forget_decoded_code()
{
    timing_.flush();
    read_only_blocks_.clear();
    info_memo_addr_ = kNoHead;
    counted_loops_.clear();
    std::fill(loop_notes_.begin(), loop_notes_.end(), LoopNote{});
}

// A block is translated (again): the code there may not be what was decoded
// before (the program rewrote it, the engine dropping the old translation), so
// what was learnt of it goes, its loop note with its proofs too.
void Cpu::forget_code_at(uint32_t addr, uint32_t size)
{
    read_only_blocks_.erase(addr);
    if (info_memo_addr_ == addr) info_memo_addr_ = kNoHead;
    counted_loops_.erase(addr);
    LoopNote& n = loop_notes_[(addr >> 2) % kLoopNotes];
    if (n.head == addr) n = LoopNote{};
    // Costed as Thumb or not as its counting goes: both.
    timing_.forget(addr, size, false);
    timing_.forget(addr, size, true);
}

void Cpu::flush_code_cache()
{
    drop_translations(Bus::kRomBase, Bus::kRomSize);
    drop_translations(Bus::kRamBase, Bus::kRamSize);
    forget_decoded_code();
}

}  // namespace kavio
