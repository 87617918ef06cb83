// S3C44B0X bridge DMA channel BDMA0: the initial registers BDCON0,
// BDISRC0, BDIDES0, BDICNT0 and the read-only current ones BDCSRC0,
// BDCDES0, BDCCNT0. Enabling the channel copies the initial registers into
// the current ones; each request of the selected peripheral is then served
// with one unit transfer through the bus (so a peripheral FIFO sees it as a
// register access), both addresses stepped as programmed and the byte count
// lowered by the unit. At the terminal count the channel interrupts when its
// interrupt mode says so, and reloads (auto-reload) or stops, clearing its
// enable bit. Field positions are unconfirmed recollections of the manual.
// Not modelled: BDCON commands and status, request sources other than the
// IIS interface, the handshake and demand modes, bus contention, BDMA1.
#pragma once

#include <functional>
#include <string>

#include "core/bus.h"
#include "core/device.h"

namespace kavio {

namespace bdma {
constexpr uint32_t kBdcon = 0x00, kBdisrc = 0x04, kBdides = 0x08, kBdicnt = 0x0c, kBdcsrc = 0x10, kBdcdes = 0x14,
                   kBdccnt = 0x18;
constexpr uint32_t kChannelSize = 0x20;   // BDMA1 follows

// BDISRC: bits 31-30 unit size (00 byte, 01 half-word, 10 word).
// BDIDES: bits 31-30 direction (01 memory to IO, 10 IO to memory, 11 IO to IO).
// Both: bits 29-28 address step (01 increment, 10 decrement, 11 fixed).
constexpr unsigned kTopShift = 30;
constexpr unsigned kStepShift = 28;
constexpr uint32_t kStepIncrement = 1, kStepDecrement = 2, kStepFixed = 3;
constexpr uint32_t kAddrMask = 0x0fffffff;

// BDICNT
constexpr unsigned kSourceShift = 30;     // request source
constexpr uint32_t kSourceIis = 1;
constexpr unsigned kIntModeShift = 22;
constexpr uint32_t kIntAtTerminal = 3;    // 00: no interrupt
constexpr uint32_t kAutoReload = 1u << 21;
constexpr uint32_t kEnable = 1u << 20;
constexpr uint32_t kCountMask = 0xfffff;  // bytes

// MCLK cycles one unit transfer takes (a read and a write on the bridge);
// an assumption, it only spaces the transfers that fill a FIFO.
constexpr unsigned kUnitCycles = 4;
}  // namespace bdma

class Bdma : public Device {
public:
    Bdma(BoardContext& ctx, std::string name, Bus& bus, IrqLine irq);
    ~Bdma() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    // The request line of a peripheral, by its BDICNT source code.
    IrqLine request_line(uint32_t source)
    {
        return IrqLine([this, source](bool level) { set_request(source, level); });
    }
    void set_request(uint32_t source, bool level);
    // Whether CLKCON feeds the block its clock (bit 7); without it registers
    // do not respond and requests wait. The board calls clock_changed()
    // whenever it may have changed.
    void set_clock_gate(ClockGate gate) { clock_gate_ = gate; }
    void clock_changed() { schedule(); }

    bool active() const { return active_; }
    uint64_t units() const { return units_; }
    uint64_t terminal_counts() const { return terminal_counts_; }

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void start();
    void load_current();
    void schedule();
    void serve();
    void terminal();
    bool requested() const { return (requests_ >> ((icnt_ >> bdma::kSourceShift) & 3)) & 1; }
    bool clock_on();

    Bus& bus_;
    IrqLine irq_;
    uint32_t con_ = 0, isrc_ = 0, ides_ = 0, icnt_ = 0;
    uint32_t csrc_ = 0, cdes_ = 0, ccnt_ = 0;
    bool active_ = false;
    uint32_t requests_ = 0;   // one bit per source code
    uint64_t units_ = 0, terminal_counts_ = 0;
    Scheduler::EventId event_ = Scheduler::kNoEvent;
    ClockGate clock_gate_;
};

}  // namespace kavio
