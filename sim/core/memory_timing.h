// What a CPU bus cycle costs on the board: the eight banks of the S3C44B0X
// memory controller (bus width, access and wait cycles, SDRAM row and column
// timing), the on-chip registers, the bus time the LCD DMA and the SDRAM
// refresh take, and the on-chip cache with its write buffer. The memory
// controller and SYSCFG devices set it; the CPU's cycle model asks it.
//
// Figures marked [U] in the hardware notes (SDRAM, cache, write buffer) are
// the constants and formulas below, kept in this one place.
// Not modelled: SDRAM rows kept open between accesses (every non-sequential
// access opens its row), the internal SRAM window the cache leaves in its
// off and 4 KB modes, ZDMA and BDMA bus use, and nWAIT.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace kavio {

class StateWriter;
class StateReader;


struct BankTiming {
    unsigned width = 2;         // bytes per bus transfer (BWSCON)
    bool sdram = false;         // BANKCON6/7 MT = 11
    unsigned first_read = 1;    // cycles of the first transfer of a non-sequential read
    unsigned first_write = 1;   // ... of a non-sequential write
    unsigned next = 1;          // cycles of every further transfer (sequential, or the rest of a wide access)
};

class MemoryTiming {
public:
    static constexpr int kBanks = 8;
    static constexpr int kIo = 8;            // the on-chip register window, a bank of its own here
    static constexpr unsigned kIoCycles = 2; // [U] one on-chip register access
    static constexpr unsigned kLineBytes = 16;
    static constexpr unsigned kSets = 128;
    static constexpr unsigned kWriteBufferEntries = 4;   // [U]
    static constexpr unsigned kLcdBurstBytes = 16;       // [U] LCD DMA: 4-word bursts

    MemoryTiming();

    // ---- settings (memory controller, SYSCFG, LCD) ----
    void set_bank(int bank, const BankTiming& t);
    const BankTiming& bank(int b) const { return banks_[size_t(b)]; }
    // Start of bank 7: bank 6 at 0x0c000000 is this long (BANKSIZE).
    void set_bank6_size(uint32_t bytes);
    // SDRAM refresh: one every `period` cycles, taking `busy` cycles of the
    // SDRAM; period 0 turns it off.
    void set_refresh(unsigned period, unsigned busy);
    // The LCD controller's DMA: bytes fetched per MCLK cycle from `addr`.
    void set_lcd_dma(double bytes_per_cycle, uint32_t addr);
    // SYSCFG: cache ways (0 off, 2 for the 4 KB mode, 4 for 8 KB), write buffer.
    void set_cache(unsigned ways, bool write_buffer);
    // NCACHBE0/1: non-cacheable [start, end).
    void set_noncacheable(int region, uint32_t start, uint32_t end);
    // Called after every change that alters a cost.
    void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

    // ---- costs ----
    int bank_of(uint32_t addr) const
    {
        if (addr >= 0x0c000000u) return addr - 0x0c000000u < bank6_size_ ? 6 : 7;
        if (addr - 0x01c00000u < 0x00400000u) return kIo;
        return int(addr >> 25);
    }
    // Cycles of one CPU access of `size` bytes (1, 2, 4) that goes to the bus.
    unsigned cost(int bank, unsigned size, bool write, bool sequential) const
    {
        const BankTiming& b = banks_[size_t(bank)];
        unsigned transfers = size > b.width ? size / b.width : 1;
        if (sequential) return transfers * b.next;
        return (write ? b.first_write : b.first_read) + (transfers - 1) * b.next;
    }
    // A cache line fill from its bank: the first word non-sequential, the rest sequential.
    unsigned line_fill(int bank) const { return cost(bank, 4, false, false) + 3 * cost(bank, 4, false, true); }
    // Share of bus time other masters take from a CPU running from `bank`:
    // the LCD DMA everywhere, the refresh on SDRAM as well.
    double bus_share(int bank) const { return banks_[size_t(bank)].sdram ? lcd_share_ + refresh_share_ : lcd_share_; }

    // ---- cache and write buffer ----
    bool cache_on() const { return ways_ != 0; }
    bool write_buffer_on() const { return write_buffer_; }
    bool cacheable(uint32_t addr) const
    {
        if (!ways_ || bank_of(addr) == kIo || addr >= 0x10000000u) return false;
        for (const auto& r : ncache_)
            if (addr >= r[0] && addr < r[1]) return false;
        return true;
    }
    // Looks a line up and fills it on a miss; true on a hit. A hit (most
    // of them) is a few compares, inline, the way that took the set's last
    // access or fill looked at first (a line is in one way at most).
    bool cache_access(uint32_t addr)
    {
        uint32_t line = addr / kLineBytes;
        Set& s = sets_[line % kSets];
        uint32_t tag = line + 1;   // 0 marks an empty way
        use_clock_++;
        if (s.tag[s.hint] == tag && s.hint < ways_) {
            s.used[s.hint] = use_clock_;
            return true;
        }
        for (unsigned w = 0; w < ways_; w++)
            if (s.tag[w] == tag) {
                s.used[w] = use_clock_;
                s.hint = uint8_t(w);
                return true;
            }
        fill(s, tag);
        return false;
    }
    // A write: a hit refreshes its line, a miss allocates none.
    void cache_touch(uint32_t addr);
    // A read that misses the cache or bypasses it waits for the write buffer
    // to drain; a buffered write waits only for a free entry. `now` is the
    // CPU's cycle count; each returns the stall in cycles.
    unsigned drain_for_read(uint64_t now) const { return wb_last_ > now ? unsigned(wb_last_ - now) : 0; }
    unsigned buffer_write(uint64_t now, unsigned cost);
    void reset_cache();
    // Settings, cache and write buffer (core_state.cpp); loading tells the
    // listener, as a change of settings does.
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    void recompute();
    struct Set;
    // A miss: the least recently used way takes the line.
    void fill(Set& s, uint32_t tag);

    std::array<BankTiming, kBanks + 1> banks_{};
    uint32_t bank6_size_ = 32u << 20;
    unsigned refresh_period_ = 0, refresh_busy_ = 0;
    double lcd_bytes_per_cycle_ = 0;
    uint32_t lcd_addr_ = 0x0c000000;
    double lcd_share_ = 0, refresh_share_ = 0;
    unsigned ways_ = 0;
    bool write_buffer_ = false;
    uint32_t ncache_[2][2] = {};
    // Cache: tags with a valid bit, and the time of each way's last use for LRU.
    struct Set {
        uint32_t tag[4];
        uint64_t used[4];
        uint8_t hint;   // a way to look at first (not state: any way will do)
    };
    std::array<Set, kSets> sets_{};
    uint64_t use_clock_ = 0;
    std::array<uint64_t, kWriteBufferEntries> wb_done_{};   // when each entry is written out
    unsigned wb_next_ = 0;
    uint64_t wb_last_ = 0;
    std::function<void()> changed_;
};

}  // namespace kavio
