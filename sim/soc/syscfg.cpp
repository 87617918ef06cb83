#include "syscfg.h"

namespace kavio {

using namespace syscfg;

Syscfg::Syscfg(BoardContext& ctx) : Device(ctx, "SYSCFG") { reset(); }

void Syscfg::reset()
{
    regs_ = {};
    regs_[kSyscfg / 4] = kResetValue;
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
    if (offset != kSyscfg) return;
    unsigned mode = (value >> kCacheModeShift) & 3;
    if (mode == 2) guest_error("SYSCFG cache mode 10 is reserved");
    if (mode != 0)
        not_modelled("the cache (SYSCFG bits 2:1): code runs with the timing of the uncached board");
    if (value & kWriteBuffer)
        not_modelled("the write buffer (SYSCFG bit 3): stores take the timing of the unbuffered board");
}

}  // namespace kavio
