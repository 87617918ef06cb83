/*
 * Passes clock changes on to listeners, and gives devices a default debugger read and common
 * wording for bad register accesses.
 */
#include "device.h"

namespace kavio {

void SystemClock::set_mclk(uint32_t hz)
{
    if (hz == hz_ || hz == 0) return;
    hz_ = hz;
    period_ = period_of(hz);
    // Listeners run last, so they already see the new rate and period.
    for (auto& fn : listeners_) fn();
}

uint32_t Device::unknown_read(uint32_t offset)
{
    guest_error("read of unknown register at offset " + hex32(offset), offset);
    return 0;
}

std::optional<uint32_t> Device::peek(uint32_t offset, unsigned size)
{
    if (!read_is_pure(offset)) return std::nullopt;
    // Guest errors from the read go into the hold; if there is one, no value is given.
    Diagnostics::Hold hold(ctx_.diag);
    const uint32_t v = read(offset, size);
    if (hold.any()) return std::nullopt;
    return v;
}

void Device::unknown_write(uint32_t offset, uint32_t value)
{
    guest_error("write of " + hex32(value) + " to unknown register at offset " + hex32(offset), offset);
}

void Device::read_only_write(const char* reg, uint32_t value)
{
    guest_error(std::string("write of ") + hex32(value) + " to read-only register " + reg);
}

}  // namespace kavio
