// S3C44B0X watchdog: WTCON (prescaler, enable, divider, interrupt and reset
// enables), WTDAT (reload value) and WTCNT (the down-counter, computed from
// virtual time). At zero it requests its interrupt and/or resets the board,
// and reloads from WTDAT.
#pragma once

#include <functional>

#include "core/device.h"

namespace kavio {

namespace wdt {
constexpr uint32_t kWtcon = 0x00, kWtdat = 0x04, kWtcnt = 0x08;
constexpr uint32_t kResetEnable = 1u << 0;
constexpr uint32_t kIntEnable = 1u << 2;
constexpr uint32_t kEnable = 1u << 5;
}  // namespace wdt

class Watchdog : public Device {
public:
    Watchdog(BoardContext& ctx, IrqLine irq);
    ~Watchdog() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    void on_reset_request(std::function<void()> fn) { reset_request_ = std::move(fn); }
    // A monitor that loads firmware turns the watchdog off first.
    void disable() { write(wdt::kWtcon, wtcon_ & ~wdt::kEnable, 4); }
    bool enabled() const { return wtcon_ & wdt::kEnable; }

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    Picos tick() const;
    uint32_t count_now() const;
    void reschedule();
    void expire();

    IrqLine irq_;
    uint32_t wtcon_ = 0, wtdat_ = 0;
    uint32_t cnt_ = 0;      // count at cnt_time_
    Picos cnt_time_ = 0;
    Picos tick_ = 0;        // tick length when the count was loaded
    Scheduler::EventId event_ = Scheduler::kNoEvent;
    std::function<void()> reset_request_;
};

}  // namespace kavio
