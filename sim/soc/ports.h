// S3C44B0X I/O ports A..G: control (PCONx), data (PDATx) and pull-up (PUPx)
// registers, SPUCR, and the external interrupts EINT0..7 on port G (EXTINT
// trigger per pin, EXTINTPND for the shared EINT4..7 request). Board devices
// read the levels the ports drive and drive the levels of input pins.
// Ports A and B have one control bit per pin (0 output, 1 function); ports
// C..G two (00 input, 01 output, 1x functions; port F's upper pins three).
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/device.h"

namespace kavio {

enum class Port { A = 0, B, C, D, E, F, G };

namespace ports {
constexpr uint32_t kSpucr = 0x4c, kExtint = 0x50, kExtintpnd = 0x54;
}

class Ports : public Device {
public:
    // `eint` receives the request lines for EINT0..3 (index 0..3) and the
    // shared EINT4..7 request (index 4).
    Ports(BoardContext& ctx, std::array<IrqLine, 5> eint);

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // Level of every pin of a port as the board sees it: driven outputs, and
    // the external level of the other pins.
    uint32_t levels(Port p) const;
    bool level(Port p, int pin) const { return (levels(p) >> pin) & 1; }
    // Whether a pin is a general-purpose output.
    bool is_output(Port p, int pin) const { return (outputs(p) >> pin) & 1; }
    // Function code of a pin (ports C..G: the 2-bit PCON field; A, B: the bit).
    unsigned function(Port p, int pin) const;

    // External drive of a pin, e.g. the keypad's key-down line. Only pins
    // that are not outputs read it back.
    void set_input(Port p, int pin, bool level);

    // Told after every change of a port's pin levels.
    using Observer = std::function<void(Port p, uint32_t old_levels, uint32_t new_levels)>;
    void observe(Observer fn) { observers_.push_back(std::move(fn)); }

    uint32_t pcon(Port p) const { return st_[int(p)].pcon; }
    uint32_t pdat(Port p) const { return st_[int(p)].pdat; }
    uint32_t pup(Port p) const { return st_[int(p)].pup; }

private:
    struct PortState {
        uint32_t pcon = 0, pdat = 0, pup = 0;
        uint32_t ext = 0;   // external levels
    };
    uint32_t outputs(Port p) const;
    void changed(Port p, uint32_t before);
    void eint_check(uint32_t before, uint32_t after);
    void eint_levels();

    std::array<PortState, 7> st_;
    uint32_t spucr_ = 0, extint_ = 0, extintpnd_ = 0;
    std::array<IrqLine, 5> eint_;
    std::vector<Observer> observers_;
};

const char* port_name(Port p);

}  // namespace kavio
