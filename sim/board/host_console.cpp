#include "host_console.h"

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
              check_peer();
              // A terminal without parity checking passes every byte on as
              // read; a break reads as 0.
              if (sink_) sink_(c.byte, c.end);
          })
{
}

HostConsole::~HostConsole()
{
    ctx_.scheduler.cancel(send_event_);
    ctx_.scheduler.cancel(timed_event_);
}

void HostConsole::type(const std::string& bytes)
{
    for (unsigned char c : bytes) queue_.push_back(Byte{c, false});
    send_next();
}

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
    ctx_.scheduler.cancel(timed_event_);
    timed_event_ = Scheduler::kNoEvent;
    if (timed_.empty()) return;
    timed_event_ = ctx_.scheduler.schedule_at(timed_.begin()->first, [this](Picos) {
        timed_event_ = Scheduler::kNoEvent;
        while (!timed_.empty() && timed_.begin()->first <= ctx_.scheduler.now()) {
            std::string bytes = std::move(timed_.begin()->second);
            timed_.erase(timed_.begin());
            type(bytes);
        }
        schedule_timed();
    });
}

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
    sending_ = false;
    check_peer();
    to_board_.frame_sent();
    send_next();
}

void HostConsole::check_peer()
{
    if (!peer_.format) return;
    SerialFormat board = peer_.format();
    double ratio = double(board.bit_time) / double(format_.bit_time);
    if (std::fabs(ratio - 1) <= kRateTolerance && board.same_frame(format_)) return;
    std::string said = peer_.describe ? peer_.describe() : board.describe();
    std::string msg = "UART0's line is " + said + ", the console's " + format_.describe() +
                      ": the two ends disagree, so bytes come out garbled or not at all";
    if (told_.insert(board.describe() + "/" + format_.describe()).second) ctx_.diag.guest_error("console", msg);
}

}  // namespace kavio
