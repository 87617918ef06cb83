#include "memory_timing.h"

#include <algorithm>

namespace kavio {

MemoryTiming::MemoryTiming()
{
    // Until the memory controller is set up: 16-bit banks of one cycle.
    for (auto& b : banks_) b = BankTiming{};
    banks_[kIo] = BankTiming{4, false, kIoCycles, kIoCycles, kIoCycles};
    reset_cache();
}

void MemoryTiming::recompute()
{
    refresh_share_ = refresh_period_ ? double(refresh_busy_) / double(refresh_period_) : 0.0;
    // Every burst of the LCD DMA opens a row (or starts an access) and
    // streams the rest of its words.
    int b = bank_of(lcd_addr_);
    double burst = double(cost(b, 4, false, false) + (kLcdBurstBytes / 4 - 1) * cost(b, 4, false, true));
    lcd_share_ = lcd_bytes_per_cycle_ / kLcdBurstBytes * burst;
    // A bus that others hold all the time would stop the CPU; keep it moving.
    lcd_share_ = std::min(lcd_share_, 0.9);
    refresh_share_ = std::min(refresh_share_, 0.9 - lcd_share_);
    if (changed_) changed_();
}

void MemoryTiming::set_bank(int bank, const BankTiming& t)
{
    banks_[size_t(bank)] = t;
    recompute();
}

void MemoryTiming::set_bank6_size(uint32_t bytes)
{
    bank6_size_ = bytes;
    recompute();
}

void MemoryTiming::set_refresh(unsigned period, unsigned busy)
{
    refresh_period_ = period;
    refresh_busy_ = busy;
    recompute();
}

void MemoryTiming::set_lcd_dma(double bytes_per_cycle, uint32_t addr)
{
    if (bytes_per_cycle == lcd_bytes_per_cycle_ && addr == lcd_addr_) return;
    lcd_bytes_per_cycle_ = bytes_per_cycle;
    lcd_addr_ = addr;
    recompute();
}

void MemoryTiming::set_cache(unsigned ways, bool write_buffer)
{
    if (ways == ways_ && write_buffer == write_buffer_) return;
    // Software clears the tags before turning the cache on; a cache turned
    // on starts empty.
    if (ways != ways_) reset_cache();
    ways_ = ways;
    write_buffer_ = write_buffer;
    recompute();
}

void MemoryTiming::set_noncacheable(int region, uint32_t start, uint32_t end)
{
    ncache_[region][0] = start;
    ncache_[region][1] = end;
    recompute();
}

void MemoryTiming::fill(Set& s, uint32_t tag)
{
    unsigned victim = 0;
    for (unsigned w = 1; w < ways_; w++)
        if (s.used[w] < s.used[victim]) victim = w;
    s.tag[victim] = tag;
    s.used[victim] = use_clock_;
    s.hint = uint8_t(victim);
}

void MemoryTiming::cache_touch(uint32_t addr)
{
    uint32_t line = addr / kLineBytes;
    Set& s = sets_[line % kSets];
    for (unsigned w = 0; w < ways_; w++)
        if (s.tag[w] == line + 1) {
            s.used[w] = ++use_clock_;
            return;
        }
}

void MemoryTiming::reset_cache()
{
    for (auto& s : sets_) s = Set{};
    use_clock_ = 0;
    wb_done_.fill(0);
    wb_next_ = 0;
    wb_last_ = 0;
}

unsigned MemoryTiming::buffer_write(uint64_t now, unsigned cost)
{
    uint64_t& slot = wb_done_[wb_next_];
    unsigned stall = slot > now ? unsigned(slot - now) : 0;
    uint64_t start = std::max(now + stall, wb_last_);
    slot = wb_last_ = start + cost;
    wb_next_ = (wb_next_ + 1) % kWriteBufferEntries;
    return stall;
}

}  // namespace kavio
