// Data watches on the CPU: bounded memory hooks over the watched ranges. The
// engine sends only the loads and stores of the pages they cover to them,
// and while any is set the translated code tests after every instruction
// that accesses memory whether a hit asked for a stop (our engine patch),
// so a hit stops right after its instruction at the cost of a load and a
// branch per access elsewhere.
#include <cstring>
#include <stdexcept>

#include "cpu.h"

namespace kavio {

namespace {
// An access that starts this far below a range may still reach into it.
constexpr uint32_t kWidest = 3;
}  // namespace

void Cpu::set_data_watches(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, DataWatcher fn, bool reads)
{
    for (uc_hook h : data_hooks_) uc_hook_del(uc_, h);
    data_hooks_.clear();
    data_watcher_ = std::move(fn);
    data_ranges_ = ranges;
    reads_watched_ = reads && !ranges.empty();
    watch_hit_ = false;
    if (!ranges.empty()) {
        for (const auto& [first, last] : ranges) {
            uc_hook h;
            uint64_t lo = first >= kWidest ? first - kWidest : 0;
            int kinds = reads ? UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE : UC_HOOK_MEM_WRITE;
            if (uc_hook_add(uc_, &h, kinds, reinterpret_cast<void*>(&Cpu::on_data_access), this, lo, last) != UC_ERR_OK)
                throw std::runtime_error("CPU emulator: cannot add a data watch");
            data_hooks_.push_back(h);
        }
        // A loop being recorded started before the watch.
        if (idle_.phase == IdleDetector::Recording) bus_.end_watch();
        idle_.phase = IdleDetector::Watching;
    }
    update_detection();
    if (uc_set_access_checks(uc_, ranges.empty() ? 0 : 1) != UC_ERR_OK)
        throw std::runtime_error("CPU emulator: cannot set the checks of the data watches");
    // Translations made before hold no checks (or stale ones), and pages
    // that take fast loads or stores would not reach the hooks. The code is
    // as it was, so what was learnt of its blocks stays.
    drop_translations(Bus::kRomBase, Bus::kRomSize);
    drop_translations(Bus::kRamBase, Bus::kRamSize);
    uc_ctl_flush_tlb(uc_);
}

// Register windows are served by callbacks, which the memory hooks do not see.
bool Cpu::data_watched_at(uint32_t addr, unsigned size) const
{
    for (const auto& [first, last] : data_ranges_)
        if (addr <= last && uint64_t(addr) + size > first) return true;
    return false;
}

void Cpu::register_access(uint32_t addr, unsigned size, bool write, uint32_t value, bool pc_stale)
{
    if ((!write && !reads_watched_) || !data_watched_at(addr, size) || !data_watcher_) return;
    if (pc_stale) uc_sync_access_pc(uc_);
    DataAccess acc{addr, size, write, value, 0, false, pc()};
    if (write) {
        if (auto v = bus_.peek_io(addr, size)) {
            acc.old = *v;
            acc.old_known = true;
        }
    }
    watch_hit(acc);
}

void Cpu::on_data_access(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self)
{
    auto* c = static_cast<Cpu*>(self);
    if (c->stepping_ && c->step_blocks_ > 1) return;
    const auto a = uint32_t(addr);
    const auto n = unsigned(size);
    DataAccess acc{a, n, type == UC_MEM_WRITE, 0, 0, false, c->pc()};
    const bool in_ram = c->bus_.in_ram(a, n), in_rom = c->bus_.in_rom(a, n);
    auto memory = [&](uint32_t at) {
        uint32_t v = 0;
        std::memcpy(&v, in_ram ? c->bus_.ram() + (at - Bus::kRamBase) : c->bus_.rom() + at, n);
        return v;
    };
    if (acc.write) {
        acc.value = uint32_t(uint64_t(value) & (n == 4 ? 0xffffffffull : (1ull << (8 * n)) - 1));
        if (in_ram || in_rom) {
            acc.old = memory(a);
            acc.old_known = true;
        } else if (auto v = c->bus_.peek_io(a, n)) {
            acc.old = *v;
            acc.old_known = true;
        }
    } else if (in_ram || in_rom) {
        acc.value = memory(a);
    } else {
        return;   // registers: see register_access()
    }
    c->watch_hit(acc);
}

// The engine stops once the instruction has completed (its other accesses,
// its register writes), with the PC at the next one. An idle loop whose
// recorded pass made such an access is not skipped: every pass must be seen
// (a hit noted rather than stopped on, above all). Passes that make none
// repeat the recorded one, and so make none either.
void Cpu::watch_hit(const DataAccess& acc)
{
    if (idle_.phase == IdleDetector::Recording) idle_.watch_seen = true;
    if (data_watcher_ && data_watcher_(acc)) {
        watch_access_ = acc;
        watch_hit_ = true;
        uc_stop_after_access(uc_);
    }
}

void Cpu::memory_access(uint32_t addr, unsigned size, bool write, uint32_t value, uint32_t old)
{
    if (write)
        for (size_t i = 0; i < store_ranges_.size(); i++)
            if (addr < store_ranges_[i].second && addr + size > store_ranges_[i].first) store_watchers_[i](addr);
    if ((write || reads_watched_) && data_watched_at(addr, size))
        watch_hit(DataAccess{addr, size, write, value, old, write, pc()});
}

// The block was counted whole at its start; the instructions after the
// stop did not run. The cycle model charges the block once it ends, so it
// is cut to the instructions that ran before it is charged.
void Cpu::uncount_after_watch_stop()
{
    adopt_pending();
    const uint32_t at = pc();
    const bool thumb = thumb_counting_ && (cpsr() & psr::kThumb);
    const uint32_t unit = thumb ? 2 : 4;
    const uint32_t end = block_pc_ + counted_bytes_;
    if (at < block_pc_ || at >= end) return;
    const uint64_t n = (end - at) / unit;
    insns_ -= n;
    if (timing_.flat())
        ctx_.scheduler.take_back(ctx_.clock.cycles(n * timing_.flat()));
    else
        timing_.cut(block_pc_, at - block_pc_, thumb);
    counted_bytes_ = at - block_pc_;
}

}  // namespace kavio
