// The common shape of every device model: reset(), read(offset), write(offset,
// value) and its own state, built from a BoardContext that hands it the
// scheduler, the system clock and the diagnostics. Interrupts leave a device
// through an IrqLine; only the interrupt controller decides what the CPU sees.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "scheduler.h"
#include "time.h"

namespace kavio {

class StateWriter;
class StateReader;

// MCLK, the clock of the CPU and of every on-chip peripheral. The clock and
// power model sets it from PLLCON and CLKSLOW; devices read it when they
// compute a rate and may ask to hear of changes.
class SystemClock {
public:
    uint32_t mclk_hz() const { return hz_; }
    Picos period() const { return period_; }
    Picos cycles(uint64_t n) const { return n * period_; }
    void set_mclk(uint32_t hz);
    void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
    // Restoring a state: the rate without telling the listeners, whose
    // models restore what they derived from it themselves.
    void restore_mclk(uint32_t hz)
    {
        hz_ = hz;
        period_ = period_of(hz);
    }

private:
    uint32_t hz_ = 8'000'000;
    Picos period_ = period_of(8'000'000);
    std::vector<std::function<void()>> listeners_;
};

struct BoardContext {
    Scheduler& scheduler;
    SystemClock& clock;
    Diagnostics& diag;
};

// A wire from a device to one input of the interrupt controller.
// A block's clock as a word of the clock controller gates it: on while
// `bit` is set in `*word`, always on without a word. Read at every register
// access of the blocks a stream keeps busy, so it is a load, not a call.
struct ClockGate {
    const uint32_t* word = nullptr;
    uint32_t bit = 0;
    bool on() const { return !word || (*word & bit); }
};

class IrqLine {
public:
    using Sink = std::function<void(bool level)>;
    IrqLine() = default;
    explicit IrqLine(Sink sink) : sink_(std::move(sink)) {}
    void set(bool level)
    {
        if (level == level_) return;
        level_ = level;
        if (sink_) sink_(level);
    }
    // A request that is a pulse: the controller latches it in its pending bit.
    void pulse() { set(true); set(false); }
    bool level() const { return level_; }
    // Restoring a state: the level the wire had, which its receiver
    // restores on its own side.
    void restore_level(bool level) { level_ = level; }

private:
    Sink sink_;
    bool level_ = false;
};

class Device {
public:
    Device(BoardContext& ctx, std::string name) : ctx_(ctx), sched_(ctx.scheduler), name_(std::move(name)) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual void reset() = 0;
    // `size` is the access width in bytes (1, 2 or 4); most registers ignore it.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // Its whole state, registers and internal fields and pending events, in
    // a fixed order; load() reads back what save() wrote (state_io.h).
    virtual void save(StateWriter& w) const = 0;
    virtual void load(StateReader& r) = 0;

    const std::string& name() const { return name_; }

    // For skipping idle loops: a read that changes device state (a FIFO pop,
    // a clear-on-read flag) is impure, which the offset alone tells; a pure
    // read returns the same value until the time given, at the earliest.
    // Registers that change only by writes and scheduled events keep the
    // defaults; time-derived counters must say when their value next changes.
    virtual bool read_is_pure(uint32_t offset) const
    {
        (void)offset;
        return true;
    }
    virtual Picos value_stable_until(uint32_t offset) const
    {
        (void)offset;
        return kNever;
    }
    // A register as a debugger reads it: the value the CPU's read would give
    // now, with none of its side effects (nothing popped, no flag cleared)
    // and no guest error; nothing for a register the CPU may not read (a
    // write-only one, an offset with none). Devices with impure reads give
    // those registers' values themselves.
    virtual std::optional<uint32_t> peek(uint32_t offset, unsigned size);

protected:
    // Read at most register accesses: one load less than through ctx_.
    Picos now() const { return sched_.now(); }
    void guest_error(const std::string& msg, std::optional<uint32_t> offset = std::nullopt)
    {
        ctx_.diag.guest_error(name_, msg, offset);
    }
    void not_modelled(const std::string& msg) { ctx_.diag.not_modelled(name_, msg); }
    uint32_t unknown_read(uint32_t offset);
    void unknown_write(uint32_t offset, uint32_t value);
    void read_only_write(const char* reg, uint32_t value);

    BoardContext& ctx_;
    const Scheduler& sched_;
    std::string name_;
};

}  // namespace kavio
