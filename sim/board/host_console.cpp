/*
 * Typed bytes pass through one queue and leave one frame at a time: send_next() puts the front
 * byte on the line and books an event, and frame_done() ends that frame and starts the next. Text
 * for a later moment waits in timed_ until its event moves it into the same queue. What the board
 * sends comes through rx_ to the sink. Both directions compare the two ends' settings in
 * check_peer(), which reports a mismatch but holds no byte back.
 */
#include "host_console.h"
#include "core/state_io.h"

#include <cmath>

namespace kavio {

HostConsole::HostConsole(BoardContext& ctx, SerialLine& to_board, SerialLine& from_board, SerialFormat format,
                         Peer peer)
    : ctx_(ctx),
      to_board_(to_board),
      format_(format),
      peer_(std::move(peer)),
      rx_(ctx.scheduler, from_board, [this] { return format_; },
          [this](const SerialChar& c) {
              // The board may change its UART settings between any two characters, so they are
              // compared again here.
              check_peer();
              // A terminal without parity checking passes every byte on as
              // read; a break reads as 0.
              if (sink_) sink_(c.byte, c.end);
          })
{
}

HostConsole::~HostConsole()
{
    // Both callbacks capture this, so neither event may outlive the console.
    ctx_.scheduler.cancel(send_event_);
    ctx_.scheduler.cancel(timed_event_);
}

void HostConsole::type(const std::string& bytes)
{
    for (unsigned char c : bytes) queue_.push_back(Byte{c, false});
    // Does nothing while a frame is on the line; frame_done() then picks up the new bytes.
    send_next();
}

// A marked byte at the front also holds back whatever was typed after it, since the queue keeps
// its order. Once released_ is set the mark has no effect.
void HostConsole::type_when_listening(const std::string& bytes)
{
    for (unsigned char c : bytes) queue_.push_back(Byte{c, true});
    send_next();
}

void HostConsole::type_at(Picos t, const std::string& bytes)
{
    if (t <= ctx_.scheduler.now()) return type(bytes);
    timed_.emplace(t, bytes);
    schedule_timed();
}

void HostConsole::schedule_timed()
{
    // One event stands for the earliest text. It is booked afresh because a text just added may be
    // due before the one it was set for.
    ctx_.scheduler.cancel(timed_event_);
    timed_event_ = Scheduler::kNoEvent;
    if (timed_.empty()) return;
    timed_event_ = ctx_.scheduler.schedule_at(timed_.begin()->first, [this](Picos) { timed_due(); });
}

void HostConsole::timed_due()
{
    timed_event_ = Scheduler::kNoEvent;
    // Takes all texts that are due; those with equal times leave in the order they were added.
    while (!timed_.empty() && timed_.begin()->first <= ctx_.scheduler.now()) {
        std::string bytes = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        type(bytes);
    }
    schedule_timed();
}

// The byte now on the line has already left the queue and is not counted.
size_t HostConsole::pending() const
{
    size_t n = queue_.size();
    for (const auto& [t, bytes] : timed_) n += bytes.size();
    return n;
}

void HostConsole::send_next()
{
    if (sending_ || queue_.empty()) return;
    if (queue_.front().wait && !released_) {
        // Nothing is booked on this return, so the queue stands still until poke() or more typing
        // calls again. A peer without a listening function counts as listening.
        if (peer_.listening && !peer_.listening()) return;
        // From the first moment the board listens, prepared input flows
        // like any other: the terminal does not watch the board.
        released_ = true;
    }
    uint8_t c = queue_.front().value;
    queue_.pop_front();
    sending_ = true;
    to_board_.send(ctx_.scheduler.now(), c, format_);
    send_event_ = ctx_.scheduler.schedule_in(format_.frame_time(), [this](Picos) { frame_done(); });
}

void HostConsole::frame_done()
{
    send_event_ = Scheduler::kNoEvent;
    // Cleared before send_next(), which would otherwise take the line for busy and stop the queue.
    sending_ = false;
    check_peer();
    to_board_.frame_sent();
    send_next();
}

void HostConsole::check_peer()
{
    if (!peer_.format) return;
    SerialFormat board = peer_.format();
    // A board at 9600 baud against a console at 115200 gives a ratio of 12, far outside the
    // tolerance; a ratio of 1.02 passes if the frames agree.
    double ratio = double(board.bit_time) / double(format_.bit_time);
    if (std::fabs(ratio - 1) <= kRateTolerance && board.same_frame(format_)) return;
    std::string said = peer_.describe ? peer_.describe() : board.describe();
    std::string msg = "UART0's line is " + said + ", the console's " + format_.describe() +
                      ": the two ends disagree, so bytes come out garbled or not at all";
    // Keyed by the two settings rather than by the message, so a different register description
    // for the same pair stays quiet.
    if (told_.insert(board.describe() + "/" + format_.describe()).second) ctx_.diag.guest_error("console", msg);
}

// Self is const when saving and not when loading, so one list serves both directions.
template <class Self, class Io>
void HostConsole::format_fields(Self& s, Io& io)
{
    io.fields(s.format_.bit_time, s.format_.data_bits, s.format_.parity, s.format_.stop_bits);
}

template <class B, class Io>
void HostConsole::byte_fields(B& b, Io& io)
{
    io.fields(b.value, b.wait);
}

template <class Self, class Io>
void HostConsole::send_fields(Self& s, Io& io)
{
    io.fields(s.sending_, s.released_);
}

void HostConsole::save(StateWriter& w) const
{
    format_fields(*this, w);
    rx_.save(w);
    w.put(uint64_t(queue_.size()));
    for (const Byte& b : queue_) byte_fields(b, w);
    send_fields(*this, w);
    w.event(send_event_);
    w.put(uint64_t(timed_.size()));
    for (const auto& [t, bytes] : timed_) {
        w.put(t);
        w.put(bytes);
    }
    w.event(timed_event_);
    w.put(told_);
}

void HostConsole::load(StateReader& r)
{
    format_fields(*this, r);
    r.check_range(format_.data_bits, 5u, 8u, "console data bits");
    r.check_range(uint8_t(format_.parity), uint8_t(Parity::None), uint8_t(Parity::Space), "console parity");
    r.check_range(format_.stop_bits, 1u, 2u, "console stop bits");
    // check_peer() divides by this value.
    if (format_.bit_time == 0) r.fail("a console bit of no length");
    rx_.load(r);
    queue_.resize(r.length(2));
    for (Byte& b : queue_) byte_fields(b, r);
    send_fields(*this, r);
    // A callback cannot be saved, so the one send_next() would have booked is supplied again.
    r.event(send_event_, [this](Picos) { frame_done(); });
    timed_.clear();
    size_t n = r.length(16);
    for (size_t i = 0; i < n; i++) {
        Picos t = r.get<uint64_t>();
        timed_.emplace(t, r.get<std::string>());
    }
    r.event(timed_event_, [this](Picos) { timed_due(); });
    r.get(told_);
}

}  // namespace kavio
