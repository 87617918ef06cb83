// Register blocks whose settings only shape timing or features this board
// does not use: SBUSCON (bus priorities), the memory
// controller, and the on-chip blocks without a model (UART1, SIO, IIC, RTC,
// ADC, ZDMA, BDMA1). Values are kept and read back; the first use of a
// block without a model is reported as not modelled.
#pragma once

#include <map>
#include <string>

#include "core/device.h"

namespace kavio {

class RegisterBlock : public Device {
public:
    // `modelled` means the settings are accepted as having no visible effect
    // in the simulator (cache, bus priorities); otherwise accesses are told
    // once as not modelled.
    RegisterBlock(BoardContext& ctx, std::string name, uint32_t size, bool modelled);

    void reset() override { regs_.clear(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

private:
    uint32_t size_;
    bool modelled_;
    std::map<uint32_t, uint32_t> regs_;
};

}  // namespace kavio
