// The computer at the other end of the board's serial cable: a terminal set
// to a rate and frame (115200 baud 8N1 unless told otherwise). It reads
// what UART0 sends with its own settings, and sends what is typed on it
// back to back at its own rate. Typed text leaves at once, at a chosen
// virtual time, or, for input prepared before the run (a file, a pipe),
// from the moment UART0's receiver first listens. When the two ends disagree on the rate
// by more than a few per cent or on the frame, that is told once for each
// pair of settings, naming both.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/device.h"
#include "soc/serial_line.h"

namespace kavio {

class StateWriter;
class StateReader;


class HostConsole {
public:
    // Rates further apart than this are reported: a receiver samples the
    // stop bit of 8N1 within about 4 % of its sender.
    static constexpr double kRateTolerance = 0.03;

    struct Peer {
        std::function<SerialFormat()> format;        // the board end's settings now
        std::function<std::string()> describe;       // the same, with the registers behind them
        std::function<bool()> listening;             // its receiver would take a character now
    };

    // `to_board` is the line the terminal drives, `from_board` the one it reads.
    HostConsole(BoardContext& ctx, SerialLine& to_board, SerialLine& from_board, SerialFormat format, Peer peer);
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    const SerialFormat& format() const { return format_; }
    void set_format(const SerialFormat& f) { format_ = f; }

    // Every byte the terminal reads, as it reads it, with the time its frame
    // ended on the line (the event that notices it may run later).
    void on_receive(std::function<void(uint8_t, Picos)> fn) { sink_ = std::move(fn); }

    void type(const std::string& bytes);
    void type_at(Picos t, const std::string& bytes);
    void type_when_listening(const std::string& bytes);
    // Bytes typed and not yet sent.
    size_t pending() const;
    // Whether the next byte to send waits for the board's receiver.
    bool waiting_for_listener() const { return !released_ && !sending_ && !queue_.empty() && queue_.front().wait; }
    // The board's receiver may have started listening.
    void poke() { send_next(); }
    // The board's receiver would take a character now.
    bool board_listening() const { return !peer_.listening || peer_.listening(); }
    // What it still has to send, and when (state_io.h).
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    // The plain fields save() and load() share, in their saved order: the
    // line format's, each queued byte's, and the sender's.
    template <class Self, class Io>
    static void format_fields(Self& s, Io& io);
    template <class B, class Io>
    static void byte_fields(B& b, Io& io);
    template <class Self, class Io>
    static void send_fields(Self& s, Io& io);
    struct Byte {
        uint8_t value;
        bool wait;   // not before the board's receiver listens
    };
    void send_next();
    void frame_done();
    void check_peer();
    void schedule_timed();
    void timed_due();

    BoardContext& ctx_;
    SerialLine& to_board_;
    SerialFormat format_;
    Peer peer_;
    SerialReceiver rx_;
    std::function<void(uint8_t, Picos)> sink_;
    std::deque<Byte> queue_;
    bool sending_ = false;
    bool released_ = false;   // the board's receiver has listened once
    Scheduler::EventId send_event_ = Scheduler::kNoEvent;
    std::multimap<Picos, std::string> timed_;
    Scheduler::EventId timed_event_ = Scheduler::kNoEvent;
    std::set<std::string> told_;
};

}  // namespace kavio
