// S3C44B0X SYSCFG block (0x01C00000): SYSCFG (cache mode, write buffer,
// stall options) and NCACHBE0/1 (two non-cacheable address ranges). The cache
// and the write buffer only shape time; their settings go to the memory
// timing that the CPU's cycle model prices its accesses with. Fields are [U]
// recollections: SYSCFG [2:1] cache mode (00 off, 01 4 KB, 10 reserved,
// 11 8 KB), [3] write buffer, [0] stall enable, [4] read stall, [5] data
// abort; NCACHBEn [31:16] end and [15:0] start of the range, in 4 KB units,
// the end excluded.
// Not modelled: the internal SRAM that the cache RAM becomes while the
// cache is off (0x10000000), and the stall options.
#pragma once

#include <array>

#include "core/device.h"
#include "core/memory_timing.h"

namespace kavio {

namespace syscfg {
constexpr uint32_t kSyscfg = 0x00, kNcachbe0 = 0x04, kNcachbe1 = 0x08;
constexpr uint32_t kSize = 0x0c;
constexpr unsigned kCacheModeShift = 1;       // [2:1]: 00 off, 01 4 KB, 10 reserved, 11 8 KB
constexpr uint32_t kWriteBuffer = 1u << 3;
constexpr uint32_t kResetValue = 0x01;        // stall enable, cache off
}  // namespace syscfg

class Syscfg : public Device {
public:
    Syscfg(BoardContext& ctx, MemoryTiming& timing);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    bool cache_on() const { return (regs_[0] >> syscfg::kCacheModeShift) & 3; }
    bool write_buffer_on() const { return regs_[0] & syscfg::kWriteBuffer; }

private:
    void apply();

    MemoryTiming& timing_;
    std::array<uint32_t, syscfg::kSize / 4> regs_{};
};

}  // namespace kavio
