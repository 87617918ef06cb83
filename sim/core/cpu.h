// The ARM7TDMI core on Unicorn (TI925T model: ARMv4T, so ARMv5 instructions
// are rejected as on the real chip). Unicorn has no interrupt input, so the
// simulator performs exception entry itself, between translated blocks.
// The translated blocks count their instructions and time themselves (our
// engine patch), and call the block hook only when it has something to do:
// stopping emulation at the deadline of the next event, at a breakpoint or
// when an interrupt can be taken, looking for idle loops, settling a cost
// only the cycle model can tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "arm_decode.h"
#include "bus.h"
#include "device.h"
#include "timing.h"

namespace kavio {

class StateWriter;
class StateReader;


namespace psr {
constexpr uint32_t kModeMask = 0x1f;
constexpr uint32_t kThumb = 1u << 5;
constexpr uint32_t kFiqDisable = 1u << 6;
constexpr uint32_t kIrqDisable = 1u << 7;
constexpr uint32_t kUsr = 0x10, kFiq = 0x11, kIrq = 0x12, kSvc = 0x13, kAbt = 0x17, kUnd = 0x1b, kSys = 0x1f;
}  // namespace psr

const char* mode_name(uint32_t mode);

enum class Exception { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// A guest access that the board cannot serve; it halts the board.
struct CpuFault {
    std::string what;   // "read of unmapped address", ...
    uint32_t pc = 0;
    uint32_t addr = 0;
    uint32_t mode = 0;
    std::string describe() const;
};

class Cpu {
public:
    enum class Exit { Deadline, Stopped, Breakpoint, Fault, Watch, Position };
    static constexpr uint64_t kNoPosition = ~0ull;

    Cpu(BoardContext& ctx, Bus& bus);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // 0: the ARM7TDMI's cycle counts with the board's memory timing (the
    // default); otherwise a flat number of cycles per instruction.
    void set_cycles_per_insn(unsigned cpi);
    unsigned cycles_per_insn() const { return timing_.flat(); }
    CycleModel& timing() { return timing_; }
    // Exact instruction counts for Thumb code (decided as a block is
    // translated; a block the hook counts costs a CPSR read); only images
    // that contain Thumb code need them.
    void set_thumb_counting(bool on)
    {
        if (on != thumb_counting_) {
            // Each translation adds the count it was made with.
            drop_translations(Bus::kRomBase, Bus::kRomSize);
            drop_translations(Bus::kRamBase, Bus::kRamSize);
        }
        thumb_counting_ = on;
        records_stale();
    }
    // Unaligned data accesses behave differently in the emulator than on the
    // ARM7TDMI (no rotation), so they are detected and reported as faults.
    // The engine checks alignment itself (SCTLR.A), so the check costs
    // nothing until an access is unaligned.
    void set_alignment_check(bool on);
    // Strict: an unaligned access halts the board with a fault, instead of
    // being done as the ARM7TDMI does it (LDR rotates the aligned word; STR,
    // LDRH, STRH, LDM and STM ignore the low address bits), which is told
    // once per instruction.
    void set_strict_alignment(bool on) { strict_align_ = on; }

    // Runs until virtual time reaches `until` or something stops it.
    Exit run(Picos until);
    // Executes exactly one instruction and counts its time; an SWI or an
    // undefined instruction enters its exception as in run(). Breakpoints
    // do not stop a step. Returns Deadline once done, Stopped when a device
    // asked for a stop, Fault when the instruction faulted.
    Exit step();

    // Set by the interrupt controller; sampled between blocks.
    void set_irq_line(bool level)
    {
        irq_line_ = level;
        refresh_limit();
    }
    void set_fiq_line(bool level)
    {
        fiq_line_ = level;
        refresh_limit();
    }
    // Whether an interrupt line is asserted and not masked in the CPSR.
    bool interrupt_ready() const;
    bool irq_ready() const { return irq_line_ && !(cpsr() & psr::kIrqDisable); }
    bool fiq_ready() const { return fiq_line_ && !(cpsr() & psr::kFiqDisable); }

    // Exception entry as the core does it: LR and SPSR of the new mode, the
    // mode with IRQ (and for FIQ and reset, FIQ) disabled, ARM state, PC at
    // the vector. The return link is computed from the current PC, which must
    // be the next instruction not executed (IRQ/FIQ), the SWI's successor or
    // the faulting instruction (undefined, aborts).
    void enter_exception(Exception e, uint32_t vector);

    // Safe from device callbacks: the CPU stops before the next block.
    void request_stop()
    {
        stop_requested_ = true;
        refresh_limit();
    }

    // A breakpoint stops before the instruction at its address, also in the
    // middle of a translated block. Adds are counted, so the board's traps
    // and a debugger's breakpoint at the same address do not undo each other.
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    bool has_breakpoint(uint32_t addr) const;
    // Breakpoint hits stop before the instruction; resuming from a breakpoint
    // address executes it (the hit is skipped once).
    uint32_t breakpoint_hit() const { return bp_hit_addr_; }

    uint32_t reg(int n) const;           // r0..r15 of the current mode
    void set_reg(int n, uint32_t v);
    uint32_t pc() const { return reg(15); }
    void set_pc(uint32_t addr);          // bit 0 selects Thumb state
    uint32_t cpsr() const;
    void set_cpsr(uint32_t v);           // switches banks with the mode
    uint32_t spsr() const;
    void set_spsr(uint32_t v);
    uint32_t sp_of_mode(uint32_t mode);  // banked stack pointer of a mode
    void set_sp_of_mode(uint32_t mode, uint32_t sp);

    uint64_t instructions() const { return insns_; }

    // A position in the run is a count of instructions(). With a stop
    // position set, run() returns Position once exactly that many have run:
    // at a block's start before anything else happens there (due events,
    // interrupt entry), or in a block's middle, cut there as a breakpoint
    // cuts it; idle and delay loops are never jumped past it.
    // `early`: at a block's start the stop comes before the events due and
    // an interrupt's entry, as the stop after a single step or a data watch.
    void set_stop_at(uint64_t position, bool early = false)
    {
        stop_at_ = position;
        stop_early_ = early;
        refresh_limit();
    }
    void clear_stop_at()
    {
        stop_at_ = kNoPosition;
        refresh_limit();
    }
    uint64_t stop_at() const { return stop_at_; }
    // Code notes: `fn(position, addr)` is called before every instruction at
    // one of `addrs` runs, without stopping or changing anything else (a loop
    // that holds one of them runs for real, so that none is missed).
    using CodeNote = std::function<void(uint64_t position, uint32_t addr)>;
    void set_code_notes(const std::vector<uint32_t>& addrs, CodeNote fn);
    // From a hook inside the running block: the position at which the
    // instruction at `addr` of that block runs.
    uint64_t position_of(uint32_t addr) const;
    const CpuFault& fault() const { return fault_; }
    bool faulted() const { return faulted_; }
    void clear_fault() { faulted_ = false; fault_ = {}; }
    // PC of the block now running, for reports made from device callbacks.
    uint32_t block_pc() const;

    // Translated code must be dropped when memory holding code changes
    // behind the CPU's back (loading an image, a debugger write).
    void flush_code_cache();
    void flush_code_cache(uint32_t addr, uint32_t len);
    // Several ranges (address, length) at once, what was learnt about
    // blocks forgotten once.
    void flush_code_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

    uc_engine* engine() { return uc_; }

    // Calls `fn` with the address of every CPU store into [begin, end).
    void watch_stores(uint32_t begin, uint32_t end, std::function<void(uint32_t addr)> fn);
    // Halts the CPU with a fault, from a hook or a device callback.
    void raise_fault(const std::string& what, uint32_t addr);

    // Data watches (a debugger's watchpoints): every CPU load or store that
    // touches one of the ranges [first, last] is shown to `fn` with the exact
    // instruction; when `fn` returns true the CPU stops right after that
    // instruction (run() returns Watch) with instructions and time counted
    // to it. While ranges are set only the accesses of the pages they cover
    // reach the hooks, every other load or store tests one word, and idle
    // loops whose passes touch no range stay skipped; with none set nothing
    // is hooked.
    struct DataAccess {
        uint32_t addr;
        unsigned size;
        bool write;
        uint32_t value;    // stored, or loaded (device registers: once read)
        uint32_t old;      // for stores: what the bytes held before
        bool old_known;    // false for a device register whose read has side effects
        uint32_t pc;       // the accessing instruction
    };
    using DataWatcher = std::function<bool(const DataAccess&)>;
    // `reads`: loads are watched too. Idle loops are still skipped when
    // their passes access nothing watched (and counted loops when their
    // counter is not watched); one that does runs for real.
    void set_data_watches(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, DataWatcher fn, bool reads = true);
    bool data_watched() const { return !data_hooks_.empty(); }
    // The access that stopped the last run with Watch.
    const DataAccess& watch_hit() const { return watch_access_; }

    // Skipping idle loops: a loop whose iterations read only, leave every
    // register as it found it, and read nothing that changes before the next
    // event would spin unchanged until then; the CPU jumps over the whole
    // iterations that end before it, with time and instruction counts as if
    // they had run.
    void set_idle_skip(bool on)
    {
        idle_.enabled = on;
        update_detection();
    }
    // Calls of the block hook so far: blocks that count themselves run
    // without one (for tests of that).
    uint64_t block_hook_calls() const { return hook_calls_; }
    // Every block counted by the block hook instead of by itself: the
    // reference the tests compare the engine's counting with.
    void set_hook_every_block(bool on);
    uint64_t skipped_instructions() const { return idle_.skipped; }

    // Its state between runs (core_state.cpp): the registers of every mode,
    // the interrupt lines, counts, the fault, what was told once, and the
    // cycle model's. A debugger's breakpoints and watches are not state.
    // Loading drops what was learnt about code; memory must be loaded first.
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void drop_translations(uint32_t addr, uint32_t len);
    void forget_decoded_code();
    void forget_code_at(uint32_t addr, uint32_t size);
    struct Block {
        uint32_t addr, size;
    };
    // Detection costs a survey of one iteration (do its blocks only read?)
    // and a recorded one (registers before and after), so what is learnt of
    // a loop head is kept: a loop that stores is never recorded (a counted
    // delay loop is still jumped), and a loop whose recording failed waits
    // twice as long before the next try.
    struct LoopNote {
        uint32_t head = 0xffffffff;
        bool stores = false;        // an iteration holds an instruction that is not read-only
        int8_t counted = -1;        // one-block loop: a counted delay loop (1), not one (0), unknown (-1)
        uint8_t failures = 0;       // recorded iterations that could not be skipped
        bool idle = false;          // the last recorded iteration was idle
        uint32_t writes = kAllRegs; // registers r0..r14 an iteration may write
        // A one-block iteration proven idle whose loads all read device
        // registers: a pass that starts from the same registers and would
        // read the same values does the same, so it is not run to be sure.
        struct Proof {
            bool valid = false;
            uint32_t size = 0;                 // of the block
            uint32_t used = 0;                 // the registers it reads or writes
            uint32_t regs[15] = {}, cpsr = 0;  // at its start, and so at its end
            Picos period = 0;
            double per_period = 0;             // 1 / period, for whole_periods()
            uint64_t insns = 0;
            unsigned reads = 0;
            Bus::WatchedRead read[Bus::kWatchedReads] = {};   // times from the start of the pass
            Device* dev[Bus::kWatchedReads] = {};             // and who answered them, at which base
            uint32_t base[Bus::kWatchedReads] = {};
        };
        // Two: a poll loop entered with one of two values (a clock's two
        // phases) finds its own.
        Proof proofs[2];
        uint8_t last_proof = 0;
    };
    static constexpr size_t kLoopNotes = 1024;   // direct-mapped by head address
    static constexpr uint32_t kAllRegs = 0x7fff;
    static constexpr uint32_t kNoHead = 0xffffffff;
    struct IdleDetector {
        bool enabled = true;
        enum { Watching, Surveying, Recording } phase = Watching;
        uint32_t prev = 0;          // previous block address
        uint32_t head = 0;          // candidate loop head
        uint32_t rest_head = kNoHead; // an idle loop just jumped: its next pass runs unrecorded
        unsigned hits = 0;
        unsigned threshold = 4;     // visits of the head before it is looked at
        size_t surveyed = 0;        // blocks of the surveyed iteration
        std::vector<Block> blocks;  // blocks of the recorded iteration
        uint32_t regs[17] = {};     // r0-r15 and CPSR at the head
        uint32_t watched = kAllRegs; // the registers of regs[] taken (r0..r14; PC and CPSR always)
        uint32_t writes = 0;        // registers the surveyed blocks may write
        bool watch_seen = false;    // the recorded pass made an access a data watch covers
        Picos start = 0;
        uint64_t start_insns = 0;
        uint64_t skipped = 0;
    };
    void idle_block(uint32_t addr, uint32_t size);
    void idle_new_head(uint32_t addr, uint32_t size);
    void idle_at_head(uint32_t addr, uint32_t size);
    void idle_look(uint32_t addr, uint32_t size);
    void idle_record(uint32_t head, uint32_t size);
    bool record_if_idle_before(uint32_t head, uint32_t size);
    void record_or_replay(uint32_t head, uint32_t size, const LoopNote& n);
    bool replay_idle(uint32_t head, uint32_t size, const LoopNote& n);
    bool replay_proof(uint32_t head, uint32_t size, uint32_t psr, const LoopNote::Proof& p);
    void update_detection();
    bool skip_counted_loop(uint32_t addr, uint32_t size);
    bool idle_finish();
    void prove(const Bus::Watch& w, Picos period, uint64_t insns);
    // `k` passes of `period` and `insns` instructions each, counted as run.
    void jump_passes(uint64_t k, Picos period, uint64_t insns)
    {
        ctx_.scheduler.advance_by(k * period);
        insns_ += k * insns;
        idle_.skipped += k * insns;
    }
    struct BlockInfo {
        bool reads_only;
        uint32_t writes;   // registers the block may write (r0..r14)
        int loads;         // its loads, for a replayed pass (arm_replay_loads)
        uint32_t inputs;   // registers it reads before it surely writes them
    };
    const BlockInfo& block_info(uint32_t addr, uint32_t size);
    BlockInfo decode_block(uint32_t addr, uint32_t size, bool thumb);
    // The counted delay loop the block is, if it is one (ARM code).
    CountedLoop counted_loop_at(uint32_t addr, uint32_t size);
    // Whether a look at the block may ever jump a loop from it.
    bool may_be_jumped(uint32_t addr, uint32_t size, bool thumb);
    // Whether every way out of an ARM block is a jump into code that does
    // more than read before its block ends: no idle loop goes through it.
    bool leads_only_to_writes(uint32_t addr, uint32_t size);
    bool block_from_writes(uint32_t addr);
    bool block_reads_only(uint32_t addr, uint32_t size) { return block_info(addr, size).reads_only; }
    bool blocks_read_only(uint32_t* writes);
    LoopNote& loop_note(uint32_t head);
    static unsigned loop_threshold(const LoopNote& n);
    void snapshot(uint32_t* regs, uint32_t which);

    // What the translated code counts (our engine patch): one record per
    // block, made when the engine translates it and kept (at a stable
    // address, which the translation holds) until the figures change.
    // A block's costs come in variants, one for each outcome of what only
    // the run tells (CycleModel::Static::variants): a site of the
    // translated code moves the pending costs from the first to another.
    static constexpr unsigned kVariants = 4;
    // The costs of a kept block after its first register access, as that
    // access leaves them (after_first): the translated code settles them
    // as any other variant.
    static constexpr unsigned kAfterFirst = kVariants;
    // What a register access reads of a record lies in the cache lines of
    // its first variant: the fields before the costs.
    struct alignas(64) Record {
        uint32_t addr = 0, size = 0;
        // Its register accesses priced from its figures (static_cost()'s
        // `kept`), with its cost before its end.
        Picos base = 0;
        bool kept = false;
        bool thumb = false;   // Thumb instructions counted as such
        bool hooked = false;  // the block hook counts it, as it cannot be counted statically
        // A kept block's first register access, priced once for the delta
        // it had: the time charged before the device sees it, and what the
        // block carries after it (cost[kAfterFirst] holds its figures).
        bool first_known = false;
        int64_t first_delta = 0;
        Picos first_early = 0;
        CycleModel::Held first_held;
        // read and updated by the translated code; the last is after_first's.
        // Aligned so that the first's fields every run reads and writes (the
        // end costs, target, instructions, countdown) share one cache line:
        // the records' places in the heap otherwise made code that computes
        // up to a fifth slower or faster from one build to another.
        alignas(64) uc_block_cost cost[kVariants + 1] = {};
        static_assert(offsetof(uc_block_cost, countdown) + sizeof(uint32_t) <= 64);
        bool near_bp = false; // it lies in the range of the breakpoints
        uint8_t backoff = 0;  // looks at the block that found no loop head
        // What tells its variant (CycleModel::Static), at sites of its
        // translation; `sited` false when one of them has no site.
        uint8_t sites = 0;
        bool sited = true;
        std::array<uint32_t, 2> site_at{};
        // Counted with what the cache tells priced at its first access
        // (CycleModel::lazy_cost()).
        bool lazy = false;
        // A translation of it without a countdown may be live (one made
        // while it needed none: see on_translate()).
        bool quiet = false;
    };
    // Where the refill after a jump to a computed address comes from: ROM,
    // and SDRAM's first 2 MB, next 2 MB and rest. BANKSIZE makes bank 6 at
    // least 2 MB, so each class lies in one bank however it is set. Code
    // runs from nowhere else.
    static uint32_t landing_of(uint32_t addr)
    {
        if (addr < Bus::kRamBase) return 0;
        uint32_t off = addr - Bus::kRamBase;
        return off < (2u << 20) ? 1 : off < (4u << 20) ? 2 : 3;
    }
    static constexpr uint32_t kLandingAt[UC_BLOCK_LANDINGS] = {Bus::kRomBase, Bus::kRamBase, Bus::kRamBase + (2u << 20),
                                                               Bus::kRamBase + (4u << 20)};
    // A block's figures from the cycle model's, as the translated code
    // charges them, in every variant.
    void set_ends(Record& r, const CycleModel::Static& st);
    static const uc_block_cost* on_translate(uc_engine* uc, uint64_t addr, uint32_t size, int thumb, void* self);
    void fill(Record& r);
    bool translating_ = false;   // in on_translate(): its translation is being made
    void records_stale();
    // Before the engine runs: records filled, nothing pending, the limit set.
    void begin_emulation();
    // Whether the hook must see every block.
    bool every_block() const
    {
        return stop_requested_ || irq_line_ || fiq_line_ || stepping_ || stale_ || stop_at_ != kNoPosition ||
               idle_.phase != IdleDetector::Watching || timing_.pending();
    }
    void refresh_limit() { ctx_.scheduler.set_cap(every_block() ? 0 : deadline_, timing_.lazy_lead()); }
    // The block the translated code counted last, as if the block hook had
    // counted it: its cost left to the cycle model.
    void adopt_pending();
    // After a register access: the block the cycle model took from the
    // translated code's counting goes back to it, so that the next block
    // need not call the hook.
    void hand_back();
    // A register write retimed the model (the LCD's DMA started, a clock
    // changed) while the counting holds the block that made it: the refill
    // after its jump to a computed address comes after the write, and is
    // priced as settle() would price it now.
    void reland_after_retime();
    bool retimed_ = false;                    // the model was retimed since the write began
    CycleModel::Refills refills_before_{};    // its landing refills before that
    bool adopted_ = false;    // the running block was taken from the counting
    bool adopted_thumb_ = false;
    Record held_;             // a block handed back, with what it will cost
    CycleModel::Held held_state_;
    CycleModel::Static held_static_;
    const Record* held_from_ = nullptr;   // the kept record whose figures held_ carries
    // Charges a register access as it happens, before the device sees it:
    // inline the first access of a kept block priced before for the same
    // delta, the rest in charge_register_access_slow().
    void charge_register_access(uint32_t addr, unsigned size, bool write)
    {
        if (!stale_ && !is_none(counter_.pending)) {
            Record& r = record_of(counter_.pending);
            if (r.kept && r.first_known && !is_after_first(r) && r.first_delta == timing_.io_delta(addr, size, write)) {
                charge_first(r);
                return;
            }
        }
        charge_register_access_slow(addr, size, write);
    }
    void charge_register_access_slow(uint32_t addr, unsigned size, bool write);
    static void carry_ends(uc_block_cost& to, const uc_block_cost& from, int64_t carry);
    // The first access of kept block `r`, as priced in its record; the
    // block goes on in its variant after that access.
    void charge_first(Record& r)
    {
        timing_.touch(r.addr, r.size, r.thumb);
        block_pc_ = r.addr;
        counted_bytes_ = r.size;
        adopted_ = true;
        adopted_thumb_ = r.thumb;
        if (r.first_early) ctx_.scheduler.advance_by(r.first_early);
        counter_.pending = &r.cost[kAfterFirst];
    }
    // Lazy blocks (Record::lazy): the one the translated code counted last
    // is priced as it makes its first access (lazy_catch_up()), or as the
    // hook or the run's end finds it; the refill after its jump once the
    // next block is known (lazy_finish()).
    void lazy_catch_up()
    {
        if (insns_ != lazy_insns_ && !is_none(counter_.pending) && record_of(counter_.pending).lazy)
            lazy_begin(record_of(counter_.pending));
    }
    // `charged`: what the engine charged since it started (for a block it
    // priced before it reached the hook).
    void lazy_begin(Record& r, Picos charged = 0);
    void lazy_finish(uint32_t next);
    const Record* lazy_cur_ = nullptr;   // the lazy block started last
    uint64_t lazy_insns_ = ~0ull;        // the count of instructions as it started
    bool lazy_due_ = false;              // its refill is still to be charged
    // Charges the block the translated code counted last, now that the next
    // instruction is at `next`.
    void settle_counted(uint32_t next);
    Record& record_of(const uc_block_cost* c) const
    {
        return *reinterpret_cast<Record*>(reinterpret_cast<char*>(const_cast<uc_block_cost*>(c - c->variant)) -
                                          offsetof(Record, cost));
    }
    bool is_none(const uc_block_cost* c) const { return c - c->variant == none_; }
    // Pending: a kept block after its first register access.
    bool is_after_first(const Record& r) const { return counter_.pending == &r.cost[kAfterFirst]; }
    void block_hook(uint32_t a, uint32_t size, Record& rec, uint32_t came, bool due);
    // Settles what the cycle model holds of the block before, now that the
    // next instruction is at `next`.
    void settle_model(uint32_t next);
    void idle_countdown(Record& rec, uint32_t a, uint32_t size, uint32_t came);
    void set_countdown(Record& rec, uint32_t a);

    void tell_undefined(uint32_t addr);
    void charge_alone(uint32_t at, bool thumb);
    static void on_block(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
    static void on_breakpoint(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
    static void on_code_note(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
    Exit run_slice(Picos until);
    uint64_t skips_allowed(uint64_t per_pass) const;
    uint32_t bytes_before_breakpoint(uint32_t block, uint32_t size) const;
    void stop_before(uc_engine* uc, uint32_t block);
    void fix_block_stop_pc();
    static void on_intr(uc_engine* uc, uint32_t intno, void* self);
    static bool on_invalid(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    static void on_watched_store(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    void unaligned_fault();
    static void on_data(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    void update_data_hook();
    // Unaligned accesses done as the ARM7TDMI does them (cpu_unaligned.cpp).
    bool emulate_unaligned();
    bool emulate_arm(uint32_t at, uint32_t insn);
    bool emulate_thumb(uint32_t at, uint32_t op);
    bool transfer(uint32_t at, bool load, unsigned rd, uint32_t addr, unsigned size, bool sign, uint32_t next);
    bool multiple(uint32_t at, bool load, unsigned rn, uint32_t list, uint32_t start, bool writeback, uint32_t new_base,
                  uint32_t next);
    bool multiple_user(uint32_t at, bool load, unsigned rn, uint32_t list, uint32_t start, bool writeback,
                       uint32_t new_base, uint32_t next);
    bool load_aligned(uint32_t addr, unsigned size, uint32_t* v);
    bool store_aligned(uint32_t addr, unsigned size, uint32_t v);
    void tell_unaligned(uint32_t at, uint32_t addr, unsigned size, bool write, bool rotated);
    static uint64_t on_mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* self);
    static void on_mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    void set_fault(const char* what, uint32_t addr, uint32_t pc);
    void map_memory();
    static void on_data_access(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    void uncount_after_watch_stop();
    // `pc_stale`: called from a register window's callback, where the PC
    // is not yet that of the accessing instruction.
    void register_access(uint32_t addr, unsigned size, bool write, uint32_t value, bool pc_stale);
    // A memory access the simulator makes for the guest (an unaligned one):
    // seen by the data watches and the store watchers as the engine's are.
    void memory_access(uint32_t addr, unsigned size, bool write, uint32_t value, uint32_t old);
    void watch_hit(const DataAccess& acc);

    BoardContext& ctx_;
    Bus& bus_;
    uc_engine* uc_ = nullptr;
    // The words the translated code counts in, which the engine keeps.
    uc_block_words* words_ = nullptr;
    const uint32_t* live_ = nullptr;   // the engine's r0-r15 of the current mode
    CycleModel timing_;
    uc_hook data_hook_[2] = {};   // over ROM and over SDRAM
    int data_hook_kind_ = 0;   // the access types it hooks
    bool thumb_counting_ = false;
    Picos deadline_ = 0;
    bool stop_requested_ = false;
    bool irq_line_ = false;
    bool fiq_line_ = false;
    bool swi_pending_ = false;
    uc_block_counter& counter_;
    // Pending when nothing is, in every variant (a site may move it).
    uc_block_cost none_[kVariants] = {{0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 0, 0},
                                      {0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 1, 0},
                                      {0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 2, 0},
                                      {0, {}, 0, 0xffffffff, 0, 0xffffffff, 0, 3, 0}};
    uint64_t& insns_ = counter_.insns;
    bool stale_ = false;   // records to be filled again at the next block hook
    bool hook_every_block_ = false;
    uint64_t hook_calls_ = 0;
    std::unordered_map<uint64_t, Record> records_;
    uint32_t block_pc_ = 0;
    struct Breakpoint {
        uint32_t addr;
        uc_hook hook;   // a code hook on this one address
        unsigned adds;
    };
    std::vector<Breakpoint> breakpoints_;
    uint32_t bp_lo_ = 0xffffffff, bp_hi_ = 0;   // the range every breakpoint lies in
    void update_breakpoint_bounds();
    // A step runs its one instruction in a block cut after it; the block
    // reached next is noted so that its translation can be dropped too.
    bool stepping_ = false;
    unsigned step_blocks_ = 0;
    uint32_t step_next_block_ = 0;
    uint32_t step_next_size_ = 0;
    bool block_stop_ = false;        // the block hook stopped before block_stop_pc_
    uint32_t block_stop_pc_ = 0;
    uint32_t bp_hit_addr_ = 0;
    bool bp_hit_ = false;
    uint32_t skip_bp_once_ = 0xffffffff;
    bool faulted_ = false;
    CpuFault fault_;
    bool align_check_ = false;
    bool strict_align_ = false;
    std::vector<uint32_t> unaligned_told_;
    std::vector<uint32_t> cp15_told_;
    std::vector<std::function<void(uint32_t)>> store_watchers_;
    std::vector<std::pair<uint32_t, uint32_t>> store_ranges_;   // each watcher's [begin, end)
    std::vector<std::unique_ptr<std::pair<Cpu*, size_t>>> watch_ctx_;
    IdleDetector idle_;
    std::vector<uc_hook> data_hooks_;    // one per watched range
    DataWatcher data_watcher_;
    std::vector<std::pair<uint32_t, uint32_t>> data_ranges_;
    bool reads_watched_ = false;
    bool data_watched_at(uint32_t addr, unsigned size) const;
    bool watch_hit_ = false;
    DataAccess watch_access_{};
    uint32_t counted_bytes_ = 0;         // bytes of the running block counted into time
    bool detect_idle_ = true;   // skipping on, no debugger's breakpoints or data watches
    uint64_t stop_at_ = kNoPosition;
    bool stop_early_ = false;
    bool position_reached_ = false;   // the block hook stopped at the stop position
    uint32_t position_cut_ = 0;       // ... or asked for the block to be cut at this address
    bool position_bp_ = false;        // a breakpoint of our own cuts it there
    uint32_t position_bp_addr_ = 0;
    std::vector<uc_hook> note_hooks_;
    std::vector<uint32_t> note_addrs_;
    bool noted_in(uint32_t addr, uint32_t size) const;
    CodeNote code_note_;
    std::unordered_map<uint32_t, BlockInfo> read_only_blocks_;   // decoded once per block
    uint32_t info_memo_addr_ = kNoHead;   // the block last asked for, and its entry
    const BlockInfo* info_memo_ = nullptr;
    std::unordered_map<uint32_t, CountedLoop> counted_loops_;
    std::vector<LoopNote> loop_notes_ = std::vector<LoopNote>(kLoopNotes);
    // MMIO windows need a context that knows their base.
    struct MmioCtx {
        Cpu* cpu;
        uint32_t base;
    };
    std::vector<std::unique_ptr<MmioCtx>> mmio_ctx_;
};

}  // namespace kavio
