#include "segs.h"

namespace kavio {

namespace {
constexpr size_t kHistoryLimit = 4096;
}

uint32_t SevenSegment::read(uint32_t offset, unsigned)
{
    guest_error("read of the write-only 7-segment latch at offset " + hex32(offset));
    return 0xff;
}

void SevenSegment::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset != 0) {
        unknown_write(offset, value);
        return;
    }
    uint8_t v = uint8_t(value);
    if (v != value_ && history_.size() < kHistoryLimit) history_.push_back(Change{now(), v});
    value_ = v;
}

}  // namespace kavio
