// S3C44B0X SYSCFG and the two non-cacheable regions (NCACHBE0/1): the
// settings of the 8 KB unified cache and the write buffer. Values are kept
// and read back. The cache and the write buffer change only timing, which
// the simulator does not model for them: turning either on is told once, so
// timing measured here is known to be that of the uncached, unbuffered
// board. Not modelled: the internal SRAM that the cache RAM becomes while
// the cache is off (0x10000000), and the stall options.
#pragma once

#include <array>

#include "core/device.h"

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
    explicit Syscfg(BoardContext& ctx);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    bool cache_on() const { return (regs_[0] >> syscfg::kCacheModeShift) & 3; }
    bool write_buffer_on() const { return regs_[0] & syscfg::kWriteBuffer; }

private:
    std::array<uint32_t, syscfg::kSize / 4> regs_{};
};

}  // namespace kavio
