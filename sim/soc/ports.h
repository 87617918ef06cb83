// S3C44B0X I/O ports A..G: control (PCONx), data (PDATx) and pull-up (PUPx)
// registers, SPUCR, and the external interrupts EINT0..7 on port G (EXTINT
// trigger per pin, EXTINTPND for the shared EINT4..7 request). Board devices
// read the levels the ports drive and drive the levels of input pins.
// Ports A and B have one control bit per pin (0 output, 1 function); ports
// C..G two (00 input, 01 output, 1x functions; port F's upper pins three).
// A pin that is not an output shows what the board drives on it; with
// nothing driving it, its pull-up (PUPx bit 0) makes it 1, and without the
// pull-up it floats: it keeps its last level for kFloatHold (the charge of
// the pin), then reads 0 [U: a floating CMOS input may settle either way],
// told once per input pin. The registers need the GPIO clock (CLKCON bit
// 10): without it accesses are ignored and told.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/device.h"

namespace kavio {

enum class Port { A = 0, B, C, D, E, F, G };

namespace ports {
constexpr uint32_t kSpucr = 0x4c, kExtint = 0x50, kExtintpnd = 0x54;
constexpr uint32_t kClkconGpio = 1u << 10;   // CLKCON bit of the GPIO clock
constexpr Picos kFloatHold = ms(1);           // [U]
}

class Ports : public Device {
public:
    // `eint` receives the request lines for EINT0..3 (index 0..3) and the
    // shared EINT4..7 request (index 4).
    // `clock_on` tells whether the GPIO clock (CLKCON bit 10) runs.
    Ports(BoardContext& ctx, std::array<IrqLine, 5> eint, std::function<bool()> clock_on = {});
    ~Ports() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    // Level of every pin of a port as the board sees it: driven outputs, and
    // the external level of the other pins.
    uint32_t levels(Port p) const;
    bool level(Port p, int pin) const { return (levels(p) >> pin) & 1; }
    // Whether a pin is a general-purpose output.
    bool is_output(Port p, int pin) const { return (outputs(p) >> pin) & 1; }
    // Function code of a pin (ports C..G: the 2-bit PCON field; A, B: the bit).
    unsigned function(Port p, int pin) const;

    // External drive of a pin, e.g. the keypad's key-down line. Only pins
    // that are not outputs read it back. release_input leaves the pin to its
    // pull-up, or to float.
    void set_input(Port p, int pin, bool level);
    void release_input(Port p, int pin);

    // Told after every change of a port's pin levels.
    using Observer = std::function<void(Port p, uint32_t old_levels, uint32_t new_levels)>;
    void observe(Observer fn) { observers_.push_back(std::move(fn)); }

    uint32_t pcon(Port p) const { return st_[int(p)].pcon; }
    uint32_t pdat(Port p) const { return st_[int(p)].pdat; }
    uint32_t pup(Port p) const { return st_[int(p)].pup; }

private:
    // The plain fields save() and load() share, in their saved order: each
    // port's, then the shared registers'.
    template <class State, class Io>
    static void port_fields(State& s, Io& io);
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    struct PortState {
        uint32_t pcon = 0, pdat = 0, pup = 0;
        uint32_t ext = 0;      // external levels of the driven pins
        uint32_t driven = 0;   // pins the board drives
        uint32_t told = 0;     // floating pins already told
        uint32_t floating = 0; // undriven, no pull-up, not an output
        uint32_t held = 0;     // floating pins that still keep their last level
        uint32_t held_level = 0;
        std::array<Picos, 16> decay{};   // when each held pin lets go
        Scheduler::EventId decay_event = Scheduler::kNoEvent;
    };
    void update_floating(Port p, uint32_t before);
    void decay(Port p);
    uint32_t pins_set_to(Port p, unsigned code) const;
    uint32_t outputs(Port p) const;
    uint32_t floating(Port p) const;
    void tell_floating(Port p, uint32_t pins);
    bool clock_on();
    void changed(Port p, uint32_t before);
    void eint_check(uint32_t before, uint32_t after);
    void eint_levels();

    std::array<PortState, 7> st_;
    uint32_t spucr_ = 0, extint_ = 0, extintpnd_ = 0;
    std::array<IrqLine, 5> eint_;
    std::function<bool()> clock_on_;
    std::vector<Observer> observers_;
};

const char* port_name(Port p);

}  // namespace kavio
