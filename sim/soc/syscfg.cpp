/*
 * Keeps the three SYSCFG registers and hands the settings they encode to the memory timing. Both
 * reset() and write() store first and then call apply(), which derives everything from the stored
 * registers.
 */
#include "syscfg.h"
#include "core/state_io.h"

namespace kavio {

using namespace syscfg;

Syscfg::Syscfg(BoardContext& ctx, MemoryTiming& timing) : Device(ctx, "SYSCFG"), timing_(timing) { reset(); }

void Syscfg::reset()
{
    regs_ = {};
    regs_[kSyscfg / 4] = kResetValue;
    apply();
}

uint32_t Syscfg::read(uint32_t offset, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_read(offset);
    return regs_[offset / 4];
}

void Syscfg::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset >= kSize || offset % 4) return unknown_write(offset, value);
    regs_[offset / 4] = value;
    // The value is stored and reads back as written; apply() is what maps the mode to no cache.
    if (offset == kSyscfg && ((value >> kCacheModeShift) & 3) == 2)
        guest_error("SYSCFG cache mode 10 is reserved (taken as cache off)");
    apply();
}

void Syscfg::apply()
{
    static const unsigned kWays[4] = {0, 2, 0, 4};
    timing_.set_cache(kWays[(regs_[0] >> kCacheModeShift) & 3], regs_[0] & kWriteBuffer);
    for (int r = 0; r < 2; r++) {
        uint32_t v = regs_[1 + size_t(r)];
        // 0x00100008 gives the range 0x8000 up to 0x10000. The reset value 0 gives an empty range.
        timing_.set_noncacheable(r, (v & 0xffff) << 12, (v >> 16) << 12);
    }
}

// The cache settings derived from the registers are restored with the
// memory timing, which holds the cache's contents too.
void Syscfg::save(StateWriter& w) const { w.put(regs_); }

void Syscfg::load(StateReader& r) { r.get(regs_); }

}  // namespace kavio
