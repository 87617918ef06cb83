// The board's 7-segment display: an 8-bit latch on the memory bus at
// 0x02140000; a 0 bit lights its segment (bits 0..6 segments a..g, bit 7
// the dot). The latch is write-only.
#pragma once

#include <vector>

#include "core/device.h"

namespace kavio {

class SevenSegment : public Device {
public:
    struct Change {
        Picos time;
        uint8_t value;
    };
    explicit SevenSegment(BoardContext& ctx) : Device(ctx, "SEGS") { reset(); }

    void reset() override
    {
        value_ = 0xff;
        history_.clear();
    }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    uint8_t value() const { return value_; }
    // The hexadecimal digit the lit segments a..g form ('0'..'9', 'A'..'F',
    // the dot ignored), ' ' when none is lit, 0 for any other pattern.
    char digit() const;
    // Every write that changed the latch, bounded so a flashing board does
    // not grow it for ever.
    const std::vector<Change>& history() const { return history_; }

private:
    uint8_t value_ = 0xff;
    std::vector<Change> history_;
};

}  // namespace kavio
