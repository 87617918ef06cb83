// S3C44B0X interrupt controller: 26 sources, pending bits latched on a
// request even while masked, the global mask bit 26 of INTMSK, IRQ/FIQ
// selection in INTMOD, write-one-to-clear I_ISPC/F_ISPC, and the two-level
// priority arbiter (slave groups A-D ordered by I_PSLV, masters by I_PMST,
// then the fixed groups) that picks the source whose vector a vectored IRQ
// enters. Not modelled: rotating priorities (fixed order is used).
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"

namespace kavio {

namespace intc {
constexpr uint32_t kIntcon = 0x00, kIntpnd = 0x04, kIntmod = 0x08, kIntmsk = 0x0c, kIPslv = 0x10, kIPmst = 0x14,
                   kICslv = 0x18, kICmst = 0x1c, kIIspr = 0x20, kIIspc = 0x24, kFIspr = 0x38, kFIspc = 0x3c;
constexpr uint32_t kIntconFiqOff = 1u << 0;      // INTCON.F: 1 disables the FIQ line
constexpr uint32_t kIntconIrqOff = 1u << 1;      // INTCON.I: 1 disables the IRQ line
constexpr uint32_t kIntconNonVectored = 1u << 2; // INTCON.V: 1 selects non-vectored IRQ
constexpr uint32_t kGlobalMask = 1u << 26;
constexpr uint32_t kSourceMask = (1u << 26) - 1;
constexpr int kSources = 26;
constexpr uint32_t kIrqVector = 0x18;
constexpr uint32_t kFiqVector = 0x1c;

// Source bit numbers, in the controller's order.
enum Source : int {
    kAdc = 0, kRtc, kUtxd1, kUtxd0, kSio, kIic, kUrxd1, kUrxd0, kTimer5, kTimer4, kTimer3, kTimer2, kTimer1, kTimer0,
    kUerr01, kWdt, kBdma1, kBdma0, kZdma1, kZdma0, kTick, kEint4567, kEint3, kEint2, kEint1, kEint0,
};

// The fixed vector of each source in vectored mode.
uint32_t vector_of(int source);
const char* source_name(int source);
}  // namespace intc

class InterruptController : public Device {
public:
    InterruptController(BoardContext& ctx);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    // Interrupt request lines from the peripherals: a rising level latches
    // the pending bit; a line held high re-pends after it is cleared.
    void set_source(int source, bool level);
    IrqLine line(int source)
    {
        return IrqLine([this, source](bool level) { set_source(source, level); });
    }

    // The CPU takes an IRQ: the arbiter's winner goes in service; returns the
    // address where the core continues.
    uint32_t acknowledge_irq();
    uint32_t acknowledge_fiq();

    // CPU-side outputs; the board wires them to the core.
    void on_output(std::function<void(bool irq, bool fiq)> fn) { output_ = std::move(fn); }
    bool irq_output() const { return irq_out_; }
    bool fiq_output() const { return fiq_out_; }
    // Whether any unmasked source is pending: what wakes the CPU from idle.
    bool wake_request() const;

    uint32_t pending() const { return pending_; }
    uint32_t mask() const { return mask_; }
    uint32_t in_service() const { return ispr_; }
    int irq_winner() const;   // -1 when nothing is requesting

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void update_irq();
    int slave_winner(int group, uint32_t candidates) const;

    uint32_t intcon_ = 0, pending_ = 0, mode_ = 0, mask_ = 0, pslv_ = 0, pmst_ = 0, ispr_ = 0, fispr_ = 0;
    uint32_t levels_ = 0;   // current level of each request line
    bool irq_out_ = false, fiq_out_ = false;
    std::function<void(bool, bool)> output_;
};

}  // namespace kavio
