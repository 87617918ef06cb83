// An asynchronous serial wire between two UARTs, and what the receiving end
// makes of it. A sender puts frames on the wire at its own bit time: a start
// bit (0), 5 to 8 data bits least significant first, an optional parity bit
// and 1 or 2 stop bits (1); the line idles at 1. A receiver with its own
// settings finds the falling edge of a start bit on its 16x sampling clock,
// checks the middle of the start bit and samples the middle of every bit it
// expects, up to the first stop bit, then hunts for the next falling edge.
// With equal settings every byte comes through; with a rate a few per cent
// off or another frame the receiver reads what a real one would: other
// bytes, parity and framing errors, breaks, bytes lost.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/scheduler.h"
#include "core/time.h"

namespace kavio {

class StateWriter;
class StateReader;

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

// Rate and frame of one end of the line.
struct SerialFormat {
    Picos bit_time = period_of(115200);
    unsigned data_bits = 8;   // 5..8
    Parity parity = Parity::None;
    unsigned stop_bits = 1;   // 1 or 2

    unsigned frame_bits() const { return 1 + data_bits + (parity != Parity::None ? 1 : 0) + stop_bits; }
    Picos frame_time() const { return bit_time * frame_bits(); }
    // Bits per second, to the nearest whole number.
    uint32_t baud() const;
    std::string frame_name() const;   // "8N1"
    std::string describe() const;     // "115200 baud 8N1"
    bool same_frame(const SerialFormat& o) const
    {
        return data_bits == o.data_bits && parity == o.parity && stop_bits == o.stop_bits;
    }
};

// A terminal's setting as a person writes it: "115200,8N1", "9600" or "7E1"
// (the part left out keeps its default, 115200 or 8N1). Parity letters:
// N none, O odd, E even, M mark (always 1), S space (always 0). Throws
// std::invalid_argument naming what is wrong.
SerialFormat parse_serial_format(const std::string& text);
constexpr uint32_t kMinBaud = 50, kMaxBaud = 4'000'000;

// One character as a receiver read it.
struct SerialChar {
    Picos start = 0;    // when the receiver saw its start bit
    Picos end = 0;      // when the frame it came in ended on the line
    uint8_t byte = 0;   // the data bits it sampled
    bool parity_error = false;
    bool framing_error = false;   // the first stop bit read 0
    bool brk = false;             // every bit, the stop bit too, read 0
};

class SerialLine {
public:
    // Puts one frame on the wire from `start` on; frames do not overlap.
    void send(Picos start, uint8_t byte, const SerialFormat& f);
    bool level(Picos t) const;
    // The first moment at or after `from` at which the line falls from 1 to
    // 0, among the frames sent so far; kNever when there is none.
    Picos next_fall(Picos from) const;
    // The end of the frame sent that holds the moment `t`; kNever when none does.
    Picos frame_end(Picos t) const;
    // Frames that ended before `t` are no longer needed.
    void forget_before(Picos t);
    void clear() { frames_.clear(); }
    void save(StateWriter& w) const;
    void load(StateReader& r);

    // The sender tells the receiving end whenever one of its frames is over.
    void on_frame_sent(std::function<void()> fn) { listener_ = std::move(fn); }
    void frame_sent()
    {
        if (listener_) listener_();
    }

private:
    // A frame's fields, shared by save() and load(), in their saved order.
    template <class F, class Io>
    static void frame_fields(F& f, Io& io);
    struct Frame {
        Picos start, bit_time;
        uint16_t bits;   // bit 0 is the start bit
        uint8_t count;
        Picos end() const { return start + bit_time * count; }
    };
    std::deque<Frame> frames_;
    std::function<void()> listener_;
};

// The receiving end of a line. It reads its settings when it decodes, and
// decodes when told that a frame was sent or, for a receiver slower than the
// sender, once the middle of its stop bit has passed.
class SerialReceiver {
public:
    using Settings = std::function<SerialFormat()>;
    using Sink = std::function<void(const SerialChar&)>;
    SerialReceiver(Scheduler& sched, SerialLine& line, Settings settings, Sink sink);
    ~SerialReceiver();
    SerialReceiver(const SerialReceiver&) = delete;
    SerialReceiver& operator=(const SerialReceiver&) = delete;

    // Forgets a character it was reading; hunts for a start bit from now.
    void reset();
    // Decodes every character the line has completed by now.
    void catch_up();
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    Scheduler& sched_;
    SerialLine& line_;
    Settings settings_;
    Sink sink_;
    Picos hunt_from_ = 0;
    Scheduler::EventId event_ = Scheduler::kNoEvent;
};

}  // namespace kavio
