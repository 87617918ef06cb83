// The ARM7TDMI's time: the data sheet's S, N, I and coprocessor cycles for
// every instruction class, each bus cycle priced by the memory it uses
// (MemoryTiming: bank, width, wait states, cache), or a flat number of
// cycles per instruction as the simple alternative.
//
// A translated block is costed once, when it is first run, and its cost is
// kept until code or memory timing changes. A block's time is charged when
// it has ended, at the start of the next one (a device the block accesses
// sees the time of the block's static cost, as in the flat model), with what
// only the run can tell:
// - a jump at the block's end: taken or not (the next block's address
//   tells), and the pipeline refill from the bank it lands in;
// - a conditional instruction inside the block, when no later instruction
//   of the block can change the flags: its condition on the CPSR as the
//   block left it;
// Where the run cannot tell (a flag-setting instruction follows), the
// instruction is charged as executed: the model is never kinder than the
// chip there.
// A multiply's early termination (its m = 1..4 cycles by its multiplier's
// value at the instruction) is charged by the translated code itself as the
// multiply runs, for each of m's cycles past the first (multiply_period());
// the block's cost holds the multiply's other cycles.
// Data accesses are charged to SDRAM, except literal loads (to the code's
// own bank) and register accesses, whose cost the register window corrects
// as they happen; with the cache on, every load is priced as it happens
// (with the write buffer on, every store too).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <unicorn/unicorn.h>

#include "device.h"
#include "memory_timing.h"
#include "scheduler.h"

namespace kavio {

class StateWriter;
class StateReader;


class Bus;

class CycleModel {
public:
    // `on_mode_change` is called when the data accesses start or stop
    // needing a hook of their own (cache or write buffer switched).
    CycleModel(uc_engine* uc, const Bus& bus, MemoryTiming& mem, SystemClock& clock, const Scheduler& sched,
               std::function<void()> on_mode_change);

    // 0 selects the cycle model; otherwise every instruction costs `cpi` cycles.
    void set_flat(unsigned cpi)
    {
        cpi_ = cpi;
        flush();
        pending_ = nullptr;
        if (on_retime_) on_retime_();
    }
    // Called when the cost of every block may have changed (a clock, the
    // memory timing, the model).
    void on_retime(std::function<void()> fn) { on_retime_ = std::move(fn); }
    unsigned flat() const { return cpi_; }

    // Whatever the block before left to settle.
    bool pending() const { return pending_ != nullptr || carry_ != 0; }
    // Time of the block before, now that it ended with the next instruction
    // at `next`.
    Picos settle(uint32_t next)
    {
        BlockCost* b = pending_;
        if (b && b->simple) {
            // Most blocks: a static cost, and a jump at the end taken or not
            // (a block without one has both at 0).
            pending_ = nullptr;
            Picos t = b->base + (next == b->jump.target ? b->jump.taken : b->jump.fail);
            return carry_ ? with_carry(t) : t;
        }
        return settle_slow(next);
    }
    // A block of `insns` instructions at `addr` starts. The flat model
    // returns its time at once; the cycle model charges it at settle().
    Picos block(uint32_t addr, uint32_t size, unsigned insns, bool thumb)
    {
        if (cpi_) return clock_.cycles(uint64_t(insns) * cpi_);
        BlockCost& b = slot(addr, size, thumb);
        pending_ = &b;
        early_ = false;
        lazy_ = false;
        if (b.cached_code) start_cached(b, addr, size);
        return 0;
    }
    // What each of a multiply's m cycles past the first costs, which the
    // translated code adds as the multiply runs: the CPU's cycle, nothing in
    // the flat model.
    Picos multiply_period() const { return cpi_ ? 0 : clock_.period(); }
    // The block running stopped after its first `size` bytes (a data watch
    // hit): only those are charged.
    void cut(uint32_t addr, uint32_t size, bool thumb)
    {
        if (!pending_) return;
        pending_ = nullptr;
        if (size) block(addr, size, size / (thumb ? 2 : 4), thumb);
    }
    // The figures of a block whose cost the engine's counting can charge,
    // chosen by where the next block starts: `taken` when at `target`,
    // otherwise `fail`, or for a jump to a computed address (`lands`)
    // `fail_to` the bank it lands in, which the refill comes from. False for
    // a block whose cost only this model can settle.
    struct Static {
        uint32_t target = 0xffffffff;
        Picos taken = 0, fail = 0;
        bool lands = false;
        std::array<Picos, MemoryTiming::kBanks + 1> fail_to{};
        // What only the run tells, as a variant: conditional instructions
        // whose flags are those at the block's end (at most two kinds, a
        // condition with its inverse), the one at `site_at[k]` passing sets
        // bit k. `variant_cost[v]` is what they cost then, on top of the
        // figures above.
        unsigned sites = 0;
        std::array<uint32_t, 2> site_at{};
        std::array<Picos, 4> variant_cost{};
        unsigned variants() const { return 1u << sites; }
        // static_cost(): its cost before its end, and whether its register
        // accesses can be priced from the figures above and `base` alone
        // (io_access_kept()): release() hands it back, and its code is not
        // fetched through the cache.
        Picos base = 0;
        bool kept = false;
    };
    bool static_cost(uint32_t addr, uint32_t size, bool thumb, Static* out)
    {
        if (cpi_) return false;
        // Built aside: a slot may hold the block now pending.
        BlockCost b;
        build(b, addr, size, thumb);
        if (!b.end_known) return false;
        if (b.deferred_count && !variants(b, out)) return false;
        ends(b, 0, out);
        out->base = b.base;
        out->kept = !b.deferred_count && !b.cached_code;
        return true;
    }
    // The instructions that tell a block's variant, as static_cost() gives
    // them in any model and timing (they follow from the code alone); false
    // when the block has none.
    bool variant_sites(uint32_t addr, uint32_t size, bool thumb, Static* out)
    {
        BlockCost b;
        build(b, addr, size, thumb);
        return b.deferred_count && variants(b, out);
    }
    // Where the block's closing jump goes when taken, as the figures above
    // give it (0xffffffff for none, or one to a computed address that is
    // always taken), in any model and timing: it follows from the code alone.
    uint32_t jump_target(uint32_t addr, uint32_t size, bool thumb);
    // Time of one pass of a one-block ARM loop whose branch back is taken.
    Picos loop_pass(uint32_t addr, uint32_t size);
    // IRQ, FIQ and abort entry: the refill from the vector (2S + 1N).
    Picos exception_entry(uint32_t vector);
    // A register access by the CPU, as it happens; returns the time to
    // charge before the device sees it.
    Picos io_access(uint32_t addr, unsigned size, bool write)
    {
        if (cpi_) return 0;
        carry_ += io_delta(addr, size, write);
        return early_ || !pending_ ? 0 : charge_early();
    }
    // The block pending, once its register accesses are priced, handed back
    // to the engine's counting: what settle() will charge, taken or not,
    // and what it carried, for resume() at another access in the block.
    // False for a block whose cost only this model can settle.
    struct Held {
        int64_t carry = 0;
        bool early = false;
    };
    bool release(Static* out, Held* held)
    {
        BlockCost* b = pending_;
        if (!b || !b->end_known || b->deferred_count) return false;
        ends(*b, carry_, out);
        *held = Held{carry_, early_};
        pending_ = nullptr;
        carry_ = 0;
        early_ = false;
        return true;
    }
    void resume(uint32_t addr, uint32_t size, bool thumb, const Held& held)
    {
        pending_ = &slot(addr, size, thumb);
        carry_ = held.carry;
        early_ = held.early;
    }
    // block() or resume(), io_access() and release() in one, while nothing
    // else is pending, for a block whose static figures (static_cost()'s
    // `kept`) the caller keeps: the access priced from `base`, with what
    // the block carried so far in `held` ({} at its first access). Returns
    // the time to charge before the device sees the access; each figure the
    // block is handed back with is carried() by `held.carry`. The block's
    // slot is looked up as block() and resume() look it up, so that the
    // blocks kept costed are the same.
    Picos io_access_kept(uint32_t block, uint32_t block_size, bool thumb, Picos base, uint32_t addr, unsigned size,
                         bool write, Held& held)
    {
        slot(block, block_size, thumb);
        held.carry += io_delta(addr, size, write);
        if (held.early) return 0;
        held.early = true;
        return early_part(int64_t(base), &held.carry);
    }
    // io_access_kept() in two halves, for a caller that keeps what the
    // block's first access gives: the slot's lookup, and what the access adds.
    void touch(uint32_t block, uint32_t block_size, bool thumb) { slot(block, block_size, thumb); }
    int64_t io_delta(uint32_t addr, unsigned size, bool write) const
    {
        return io_delta_[size_t(mem_.bank_of(addr))][write][size >> 1];
    }
    // The first access of a kept block, whose delta is `delta`: the time to
    // charge, and what it leaves in `held`.
    static Picos first_access(Picos base, int64_t delta, Held* held)
    {
        *held = Held{delta, true};
        return early_part(int64_t(base), &held->carry);
    }
    // A figure with what the block's register accesses carried: never below
    // zero, as each access replaces a part of the block's cost.
    static Picos carried(Picos t, int64_t carry)
    {
        int64_t r = int64_t(t) + carry;
        return r < 0 ? Picos(0) : Picos(r);
    }
    // A memory data access, as it happens (with the data hook on). Returns
    // the time to charge at once (an access of a lazy block), or 0 when the
    // block's settling carries it.
    Picos data_access(uint32_t addr, unsigned size, bool write);

    // Lazy blocks: with the cache on, a block in cacheable memory whose
    // cost at its end is static but for what the cache tells (its fetches,
    // its data accesses, the refill after its jump), and that makes a data
    // access the hook sees for sure (an unconditional load; with the write
    // buffer on, a store too). The engine counts it; the cache's part is
    // priced as the block's first access happens (before that access), in
    // the order the block hook prices it: the refill of the block before,
    // then the block's own fetches; then each access, charged as it comes.
    // lazy_cost() gives the static figures (false for other blocks).
    bool lazy_cost(uint32_t addr, uint32_t size, bool thumb, Static* out);
    // A lazy block starts (it started at `start`): its fetches through the
    // cache, to be charged now.
    Picos lazy_start(uint32_t addr, uint32_t size, bool thumb, Picos start);
    // The lazy block that started last ended, with the next instruction at
    // `next`: the refill after its jump (the rest the engine charged).
    Picos lazy_end(uint32_t addr, uint32_t size, bool thumb, uint32_t next);
    // The lazy block running is taken over as block() would have taken it
    // (a register access in it): the time charged for it so far, which the
    // caller takes back and the model now carries.
    Picos lazy_adopt(uint32_t addr, uint32_t size, bool thumb);
    // The most the refill after a lazy block's jump can cost: the engine
    // looks at the CPU this much before the next event, so that the block
    // hook, which charges it first, still stops exactly there.
    // The refills after a jump to a computed address, by the bank it lands
    // in (ARM, Thumb), as settle() prices them now.
    using Refills = std::array<std::array<Picos, 2>, MemoryTiming::kBanks + 1>;
    const Refills& landing_refills() const { return refill_; }
    Picos lazy_lead() const
    {
        if (cpi_ || !mem_.cache_on()) return 0;
        bool drains = mem_.write_buffer_on() || mem_.drain_for_read(sched_.now() / period_) > 0;
        return lazy_lead_ + (drains ? lazy_drain_ : 0);
    }
    // Which data accesses need the hook: loads with the cache or the write
    // buffer on (hits, misses, waits for the buffer), stores with the write
    // buffer on (its entries); stores through the cache alone are written
    // through at their bank's cost, which the block's static cost holds.
    bool hooks_reads() const { return cpi_ == 0 && (mem_.cache_on() || mem_.write_buffer_on()); }
    bool hooks_writes() const { return cpi_ == 0 && mem_.write_buffer_on(); }
    bool wants_data_hook() const { return hooks_reads(); }
    // Code or timing changed: every block is costed again.
    void flush() { std::fill(keys_.begin(), keys_.end(), kNoKey); }
    // The block's code may have changed: it is costed again (its figures
    // stay for a settle of it pending).
    void forget(uint32_t addr, uint32_t size, bool thumb)
    {
        size_t i = slot_of(addr);
        if (keys_[i] == slot_key(addr, size, thumb)) keys_[i] = kNoKey;
    }
    // The board was reset: nothing left over from before.
    void reset()
    {
        flush();
        pending_ = nullptr;
        carry_ = 0;
        in_block_ = 0;
        lazy_ = false;
    }

    // What it carries from block to block (core_state.cpp). Loading costs
    // every block again, but the one pending.
    void save(StateWriter& w) const;
    void load(StateReader& r);

    struct Cost {
        uint32_t internal = 0;   // cycles off the bus: I and C cycles, cache hits, stalls
        uint32_t bus = 0;        // cycles on the bus, which other masters stretch
        Cost& operator+=(const Cost& o)
        {
            internal += o.internal;
            bus += o.bus;
            return *this;
        }
    };

private:
    static constexpr unsigned kMaxDeferred = 6;
    static constexpr unsigned kSlots = 16384;
    static constexpr uint64_t kNoKey = ~0ull;
    struct Deferred {
        uint8_t cond = 0xe;   // 0xe: always
        Picos exec = 0, fail = 0;
        uint32_t at = 0;      // the instruction
    };
    struct Jump {
        uint8_t cond = 0xe;
        bool has_target = false;
        uint32_t target = 0xffffffff;   // a static target; or the fall-through of a conditional dynamic jump
        Picos exec = 0;                 // taken, without the refill
        Picos taken = 0;                // taken to the static target, with the refill
        Picos fail = 0;
    };
    struct BlockCost {
        int bank = 0;                 // of the code
        bool thumb = false, has_jump = false, cached_code = false;
        bool simple = false;          // settled by its static figures alone
        bool reads_flags = false;     // a deferred condition needs the CPSR
        bool multiplies = false;      // holds a multiply, whose m the translated code charges
        bool end_known = false;       // its end told by where the next block starts (static or computed jump)
        bool accesses = false;        // an unconditional data access the hook sees
        uint8_t deferred_count = 0;
        Picos base = 0;               // what is known when it starts
        Jump jump;
        std::array<Deferred, kMaxDeferred> deferred;
    };

    // Where a block's costs are kept, and the key that tells they are its.
    static size_t slot_of(uint32_t addr) { return ((addr >> 1) ^ (addr >> 13)) & (kSlots - 1); }
    static uint64_t slot_key(uint32_t addr, uint32_t size, bool thumb)
    {
        return uint64_t(size) << 32 | addr | (thumb ? 1u : 0u);
    }
    BlockCost& slot(uint32_t addr, uint32_t size, bool thumb)
    {
        const uint64_t key = slot_key(addr, size, thumb);
        const size_t slot = slot_of(addr);
        BlockCost& b = slots_[slot];
        if (keys_[slot] != key) {
            build(b, addr, size, thumb);
            keys_[slot] = key;
        }
        return b;
    }
    void build(BlockCost& b, uint32_t addr, uint32_t size, bool thumb);
    // The figures of its end, with what its accesses carried.
    void ends(const BlockCost& b, int64_t carry, Static* out) const;
    bool variants(const BlockCost& b, Static* out) const;
    void start_cached(const BlockCost& b, uint32_t addr, uint32_t size);
    Picos settle_slow(uint32_t next);
    // Accesses priced as they happened.
    Picos with_carry(Picos t)
    {
        Picos r = carried(t, carry_);
        carry_ = 0;
        return r;
    }
    Picos charge_early();
    // What the first register access of a block charges of its cost before
    // the end, `base`: the rest is taken off the carry.
    static Picos early_part(int64_t base, int64_t* carry)
    {
        int64_t t = base + *carry;
        *carry = -base;
        if (t < 0) {
            *carry += t;
            t = 0;
        }
        return Picos(t);
    }
    Cost refill(uint32_t addr, bool thumb);
    Cost code_lines(uint32_t addr, uint32_t size, unsigned insn_bytes);
    Picos picos(const Cost& c, int bank) const { return c.internal * period_ + c.bus * bus_period_[size_t(bank)]; }
    void retime();

    uc_engine* uc_;
    const Bus& bus_;
    MemoryTiming& mem_;
    SystemClock& clock_;
    const Scheduler& sched_;
    std::function<void()> on_mode_change_;
    std::function<void()> on_retime_;
    unsigned hooked_ = 0;   // 1: loads hooked, 2: stores hooked
    unsigned cpi_ = 0;
    Picos period_ = 0;
    std::array<Picos, MemoryTiming::kBanks + 1> bus_period_{};
    // The refill after a jump that lands in each bank, uncached: ARM, Thumb.
    std::array<std::array<Picos, 2>, MemoryTiming::kBanks + 1> refill_{};
    // What a register access adds to the block's SDRAM estimate, by bank,
    // direction and size (1, 2, 4 bytes at index 0, 1, 2).
    int64_t io_delta_[MemoryTiming::kBanks + 1][2][3] = {};
    std::vector<BlockCost> slots_;
    std::vector<uint64_t> keys_;           // size, address and Thumb bit of each slot's block
    BlockCost* pending_ = nullptr;         // the block running, charged once it ends
    Picos cached_fetch_ = 0;               // its fetches through the cache, priced as it started
    bool early_ = false;                   // its static cost was charged at its first register access
    int64_t carry_ = 0;                    // picoseconds its accesses added (or took off) as they happened
    // The CPU's cycle count for the write buffer's drain: the time the block
    // started at, and the cycles its fetches and accesses have taken since.
    uint64_t now_cycles() const { return (lazy_ ? lazy_start_ : sched_.now()) / period_ + in_block_; }
    uint64_t in_block_ = 0;
    uint32_t last_data_ = 0;
    bool last_write_ = false;
    // The lazy block running: when it started, what its fetches and its
    // accesses have been charged so far.
    bool lazy_ = false;
    Picos lazy_start_ = 0, lazy_fetch_ = 0, lazy_data_ = 0;
    Picos lazy_lead_ = 0, lazy_drain_ = 0;
};

}  // namespace kavio
