// S3C44B0X clock and power management: PLLCON (Fpllo = (MDIV+8) Fin /
// ((PDIV+2) 2^SDIV)), CLKSLOW (slow mode: Fin / (2 SLOW_VAL), or Fin when
// SLOW_VAL is 0), CLKCON with its per-block clock enables and the IDLE bit,
// which stops the CPU until an interrupt request, and LOCKTIME. A PLL
// setting outside the limits within which it locks is told.
// Not modelled: the PLL lock time (the clock changes at once), STOP and
// SL_IDLE modes.
#pragma once

#include <functional>

#include "core/device.h"

namespace kavio {

namespace clkpow {
constexpr uint32_t kPllcon = 0x00, kClkcon = 0x04, kClkslow = 0x08, kLocktime = 0x0c;
constexpr uint32_t kClkconStop = 1u << 0;
constexpr uint32_t kClkconSlIdle = 1u << 1;
constexpr uint32_t kClkconIdle = 1u << 2;
constexpr uint32_t kSlowBit = 1u << 4;
constexpr uint32_t kPllOff = 1u << 5;
// The PLL's operating limits: comparison frequency Fin / p, VCO frequency
// Fpllo 2^s, output frequency, lock time.
constexpr uint64_t kPllRefMin = 1'000'000, kPllRefMax = 2'000'000;
constexpr uint64_t kPllVcoMax = 170'000'000;
constexpr uint64_t kPllOutMin = 20'000'000, kPllOutMax = 66'000'000;
constexpr unsigned kPllLockMinUs = 280;
}  // namespace clkpow

class ClockPower : public Device {
public:
    ClockPower(BoardContext& ctx, uint32_t fin_hz);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    // The CPU enters idle when software sets CLKCON.IDLE; the board calls
    // wake() when an interrupt request arrives, which clears the bit.
    void on_idle(std::function<void()> fn) { idle_ = std::move(fn); }
    void wake() { clkcon_ &= ~clkpow::kClkconIdle; }

    uint32_t clkcon() const { return clkcon_; }
    bool block_clock_on(uint32_t bit) const { return clkcon_ & bit; }
    ClockGate gate(uint32_t bit) const { return ClockGate{&clkcon_, bit}; }
    // The loader leaves the chip in slow mode at Fin, as a monitor would.
    void set_slow_at_fin();

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void update_mclk();
    bool pll_in_use() const { return !(clkslow_ & clkpow::kSlowBit); }
    // Tells a PLL setting outside the limits in which it locks.
    void check_pll(bool pllcon_written);

    uint32_t fin_;
    uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0;
    std::function<void()> idle_;
};

}  // namespace kavio
