#include "segs.h"
#include "core/state_io.h"

namespace kavio {

namespace {
constexpr size_t kHistoryLimit = 4096;
}

char SevenSegment::digit() const
{
    // Segments a..g as bits 0..6, set where lit.
    static constexpr uint8_t kDigits[16] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07,
                                            0x7f, 0x6f, 0x77, 0x7c, 0x39, 0x5e, 0x79, 0x71};
    uint8_t lit = uint8_t(~value_) & 0x7f;
    if (lit == 0) return ' ';
    for (int d = 0; d < 16; d++)
        if (kDigits[d] == lit) return "0123456789ABCDEF"[d];
    return 0;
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

// The history is the board's output so far: a snapshot keeps its length, and
// a restore takes back what came after.
void SevenSegment::save(StateWriter& w) const
{
    w.put(value_);
    w.put(uint64_t(history_.size()));
}

void SevenSegment::load(StateReader& r)
{
    r.get(value_);
    size_t n = size_t(r.get<uint64_t>());
    if (n < history_.size()) history_.resize(n);
}

}  // namespace kavio
