// Saving and restoring the core's state: the CPU with its cycle model, the
// memory timing with the cache, the bus and the diagnostics (see state_io.h).
#include <algorithm>

#include "bus.h"

#include "cpu.h"
#include "diagnostics.h"
#include "memory_timing.h"
#include "state_io.h"
#include "timing.h"

namespace kavio {

namespace {
// The modes with banked registers: r8-r14 of each (FIQ banks r8-r12 too)
// and the SPSR of every mode but USR/SYS.
constexpr uint32_t kBankedModes[] = {psr::kUsr, psr::kFiq, psr::kIrq, psr::kSvc, psr::kAbt, psr::kUnd};
}  // namespace

// After the registers.
template <class Self, class Io>
void Cpu::fields(Self& s, Io& io)
{
    io.fields(s.irq_line_, s.fiq_line_, s.insns_, s.block_pc_, s.bp_hit_addr_, s.skip_bp_once_, s.faulted_,
              s.fault_.what, s.fault_.pc, s.fault_.addr, s.fault_.mode, s.unaligned_told_, s.cp15_told_);
}

void Cpu::save(StateWriter& w) const
{
    auto* self = const_cast<Cpu*>(this);   // reading a bank switches the mode and back
    const uint32_t saved = cpsr();
    for (uint32_t mode : kBankedModes) {
        self->set_cpsr((saved & ~(psr::kModeMask | psr::kThumb)) | mode);
        for (int n = 8; n <= 14; n++) w.put(reg(n));
        if (mode != psr::kUsr) w.put(spsr());
    }
    self->set_cpsr(saved);
    w.put(saved);
    for (int n = 0; n < 8; n++) w.put(reg(n));
    w.put(pc());
    fields(*this, w);
    timing_.save(w);
}

void Cpu::load(StateReader& r)
{
    auto valid_mode = [&](uint32_t psr) {
        uint32_t m = psr & psr::kModeMask;
        if (std::string(mode_name(m)) == "invalid") r.fail("a CPU mode that does not exist");
    };
    uint32_t regs[6][8] = {};
    for (size_t k = 0; k < std::size(kBankedModes); k++) {
        for (int n = 0; n < 7; n++) r.get(regs[k][n]);
        if (kBankedModes[k] != psr::kUsr) r.get(regs[k][7]);   // never entered, a mode's SPSR may be 0
    }
    const uint32_t saved = r.get<uint32_t>();
    valid_mode(saved);
    for (size_t k = 0; k < std::size(kBankedModes); k++) {
        set_cpsr((saved & ~(psr::kModeMask | psr::kThumb)) | kBankedModes[k]);
        for (int n = 0; n < 7; n++) set_reg(8 + n, regs[k][n]);
        if (kBankedModes[k] != psr::kUsr) set_spsr(regs[k][7]);
    }
    set_cpsr(saved);
    for (int n = 0; n < 8; n++) set_reg(n, r.get<uint32_t>());
    const uint32_t pc = r.get<uint32_t>();
    set_pc(pc | ((saved & psr::kThumb) ? 1u : 0u));
    fields(*this, r);
    // Between runs nothing is half done.
    swi_pending_ = stop_requested_ = watch_hit_ = bp_hit_ = block_stop_ = false;
    // The idle detector starts afresh: what it had learnt only saves time
    // (and its count of skipped instructions is this CPU's statistic).
    if (idle_.phase == IdleDetector::Recording) bus_.end_watch();
    const uint64_t skipped = idle_.skipped;
    const bool enabled = idle_.enabled;
    idle_ = IdleDetector{};
    idle_.enabled = enabled;
    idle_.skipped = skipped;
    forget_decoded_code();
    timing_.load(r);
    // The blocks' records are filled again before the next block runs.
    counter_.pending = none_;
    records_stale();
}

void CycleModel::save(StateWriter& w) const
{
    w.put(carry_);
    w.put(in_block_);
    w.put(last_data_);
    w.put(last_write_);
    w.put(cached_fetch_);
    w.put(early_);
    // The block waiting to be charged: its slot and key, from which its
    // costs are made again.
    const bool pending = pending_ != nullptr;
    w.put(pending);
    if (pending) {
        const size_t i = size_t(pending_ - slots_.data());
        w.put(uint32_t(i));
        w.put(keys_[i]);
    }
}

void CycleModel::load(StateReader& r)
{
    flush();
    r.get(carry_);
    r.get(in_block_);
    r.get(last_data_);
    r.get(last_write_);
    r.get(cached_fetch_);
    r.get(early_);
    pending_ = nullptr;
    if (r.get<bool>()) {
        uint32_t i = r.get<uint32_t>();
        uint64_t key = r.get<uint64_t>();
        uint32_t addr = uint32_t(key) & ~1u, size = uint32_t(key >> 32);
        bool thumb = key & 1;
        if (i != slot_of(addr) || size == 0 || size > 0x10000) r.fail("a block cost in the wrong place");
        build(slots_[i], addr, size, thumb);
        keys_[i] = key;
        pending_ = &slots_[i];
    }
}

void MemoryTiming::save(StateWriter& w) const
{
    for (const BankTiming& b : banks_) {
        for (unsigned v : {b.width, b.first_read, b.first_write, b.next}) w.put(v);
        w.put(b.sdram);
    }
    w.put(bank6_size_);
    w.put(refresh_period_);
    w.put(refresh_busy_);
    w.put(lcd_bytes_per_cycle_);
    w.put(lcd_addr_);
    w.put(ways_);
    w.put(write_buffer_);
    for (const auto& r : ncache_) {
        w.put(r[0]);
        w.put(r[1]);
    }
    for (const Set& s : sets_) {
        for (uint32_t t : s.tag) w.put(t);
        for (uint64_t u : s.used) w.put(u);
    }
    w.put(use_clock_);
    w.put(wb_done_);
    w.put(wb_next_);
    w.put(wb_last_);
}

void MemoryTiming::load(StateReader& r)
{
    for (BankTiming& b : banks_) {
        b.width = r.in_range(1u, 4u, "bus width");
        for (unsigned* v : {&b.first_read, &b.first_write, &b.next}) r.get(*v);
        r.get(b.sdram);
    }
    r.get(bank6_size_);
    r.get(refresh_period_);
    r.get(refresh_busy_);
    r.get(lcd_bytes_per_cycle_);
    r.get(lcd_addr_);
    ways_ = r.in_range(0u, 4u, "cache ways");
    r.get(write_buffer_);
    for (auto& nc : ncache_) {
        r.get(nc[0]);
        r.get(nc[1]);
    }
    for (Set& s : sets_) {
        for (uint32_t& t : s.tag) r.get(t);
        for (uint64_t& u : s.used) r.get(u);
    }
    r.get(use_clock_);
    r.get(wb_done_);
    wb_next_ = r.in_range(0u, kWriteBufferEntries - 1, "write buffer entry");
    r.get(wb_last_);
    if (!(lcd_bytes_per_cycle_ >= 0 && lcd_bytes_per_cycle_ < 1e6)) r.fail("an LCD DMA rate out of range");
    recompute();
}

void Bus::save(StateWriter& w) const
{
    w.put(rom_changed_);
    w.put(uint64_t(trace_.size()));
}

void Bus::load(StateReader& r)
{
    r.get(rom_changed_);
    if (size_t n = size_t(r.get<uint64_t>()); n < trace_.size()) trace_.resize(n);
    watch_.active = false;
}

namespace {
// A report's fields after its severity, for save and load alike.
template <class R, class Io>
void report_fields(R& r, Io& io)
{
    io.fields(r.time, r.pc, r.source, r.message, r.count, r.last_time);
}
}  // namespace

void Diagnostics::save(StateWriter& w) const
{
    w.put(uint64_t(reports_.size()));
    for (const Report& r : reports_) {
        w.put(r.severity);
        report_fields(r, w);
    }
    w.put(uint64_t(index_.size()));
    for (const auto& [key, slot] : index_) {
        w.put(key);
        w.put(uint64_t(slot));
    }
    w.put(counts_);
    w.put(uint64_t(not_modelled_seen_.size()));
    for (const auto& s : not_modelled_seen_) w.put(s);
}

void Diagnostics::load(StateReader& r)
{
    reports_.resize(r.length(33));
    for (Report& rep : reports_) {
        rep.severity = Severity(r.in_range(int(Severity::Note), int(Severity::Fault), "report severity"));
        report_fields(rep, r);
    }
    index_.clear();
    size_t n = r.length(16);
    for (size_t i = 0; i < n; i++) {
        std::string key = r.get<std::string>();
        uint64_t slot = r.get<uint64_t>();
        if (slot >= reports_.size()) r.fail("a report that is not there");
        index_[std::move(key)] = size_t(slot);
    }
    r.get(counts_);
    not_modelled_seen_.resize(r.length(8));
    for (auto& s : not_modelled_seen_) r.get(s);
}

}  // namespace kavio
