/*
 * Moves bytes between the registers and two serial lines in virtual time. A UTXH write queues a
 * byte, start_next_char() takes it into the shifter and onto the line, and char_sent() runs when
 * the frame ends and starts the next one. In the other direction rx_ hands each character to
 * receive(), which checks the gates, fills the receive FIFO and collects the UERSTAT flags. Clock
 * and pin states are asked for through callbacks, so gates_changed() has to be called when one may
 * have changed: it picks up waiting bytes and keeps listening_since_ current.
 */
#include "uart.h"
#include "core/state_io.h"

#include <cstdio>

namespace kavio {

using namespace uart;

Uart::Uart(BoardContext& ctx, std::string name, IrqLine rx_irq, IrqLine tx_irq, IrqLine err_irq, SerialLine& txd,
           SerialLine& rxd, UartGates gates)
    : Device(ctx, std::move(name)),
      rx_irq_(std::move(rx_irq)),
      tx_irq_(std::move(tx_irq)),
      err_irq_(std::move(err_irq)),
      txd_(txd),
      gates_(std::move(gates)),
      rx_(ctx.scheduler, rxd, [this] { return line_format(); }, [this](const SerialChar& c) { receive(c); })
{
    reset();
}

Uart::~Uart() { ctx_.scheduler.cancel(tx_event_); }

void Uart::reset()
{
    ctx_.scheduler.cancel(tx_event_);
    tx_event_ = Scheduler::kNoEvent;
    ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
    tx_fifo_.clear();
    rx_fifo_.clear();
    shifting_ = false;
    rx_.reset();
    listening_since_ = kNever;
}

void Uart::gates_changed()
{
    bool on = receiver_listening();
    // Set only when the receiver goes from closed to listening, so repeated calls keep the first
    // time; receive() compares the start of a character with it.
    if (on && listening_since_ == kNever) listening_since_ = now();
    if (!on) listening_since_ = kNever;
    start_next_char();
}

uint32_t Uart::baud() const { return ctx_.clock.mclk_hz() / (16 * ((ubrdiv_ & 0xffff) + 1)); }

SerialFormat Uart::line_format() const
{
    SerialFormat f;
    // One bit lasts 16 (UBRDIV + 1) MCLK cycles.
    f.bit_time = ctx_.clock.cycles(uint64_t(16) * ((ubrdiv_ & 0xffff) + 1));
    // ULCON 0x2b, for example: bits 1-0 are 3 for 8 data bits, bit 2 is clear for one stop bit,
    // and bit 5 with 01 in bits 4-3 picks even parity.
    f.data_bits = 5 + (ulcon_ & 3);
    // ULCON[5:3]: 0xx none, 100 odd, 101 even, 110 forced 1, 111 forced 0.
    static constexpr Parity kParity[4] = {Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};
    f.parity = (ulcon_ & 0x20) ? kParity[(ulcon_ >> 3) & 3] : Parity::None;
    f.stop_bits = (ulcon_ & 4) ? 2 : 1;
    return f;
}

std::string Uart::describe_line() const
{
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%g", double(ctx_.clock.mclk_hz()) / 1e6);
    return std::to_string(baud()) + " baud " + line_format().frame_name() + " (UBRDIV " +
           std::to_string(ubrdiv_ & 0xffff) + ", MCLK " + mhz + " MHz)";
}

bool Uart::receiver_listening() const
{
    return clock_on() && (!gates_.rxd_pin || gates_.rxd_pin()) && (ucon_ & 3) != 0;
}

void Uart::problem(const std::string& msg)
{
    // The whole text is the key, so a message with a changing number in it would be told again for
    // each value. reset() leaves told_ alone.
    if (told_.insert(msg).second) guest_error(msg);
}

void Uart::start_next_char(Picos at)
{
    if (shifting_ || tx_fifo_.empty()) return;
    if (((ucon_ >> 2) & 3) == 0) {
        problem("data waits in the transmit FIFO: the transmitter is off (UCON transmit mode 0)");
        return;
    }
    if (!clock_on()) {
        problem("data waits in the transmit FIFO: the UART's clock is off (" + gates_.clock_name + ")");
        return;
    }
    shift_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    // Taken once for both the line and the end event, so a change of ULCON, UBRDIV or MCLK during
    // a frame applies from the next one.
    SerialFormat f = line_format();
    // With the pin set to something else the byte is gone, but its frame time still passes and the
    // firmware sees the usual transmit timing.
    if (!gates_.txd_pin || gates_.txd_pin())
        txd_.send(at, shift_, f);
    else
        problem("characters are sent but " + gates_.txd_name + " is not set to its UART function in PCONE: "
                "nothing reaches the console");
    // The next frame follows on the line at the rate, however late the
    // event that noticed the end of this one runs.
    tx_event_ = ctx_.scheduler.schedule_at(at + f.frame_time(), [this](Picos late) { char_sent(late); });
    // Pulses when the last byte leaves the FIFO for the shifter, not when its frame ends. A single
    // byte written to a running, idle transmitter therefore pulses within the UTXH write.
    if (tx_fifo_.empty()) tx_irq_.pulse();
}

void Uart::char_sent(Picos late)
{
    tx_event_ = Scheduler::kNoEvent;
    // Cleared first, or start_next_char() would return at once. It is given now() - late, the time
    // the frame was due to end, so lateness does not add up over many frames.
    shifting_ = false;
    txd_.frame_sent();
    start_next_char(now() - late);
}

void Uart::receive(const SerialChar& c)
{
    const char* lost = "console input lost: ";
    // These checks return before the FIFO and UERSTAT are touched, so a character lost here leaves
    // no flag and raises no interrupt.
    if (!clock_on()) return problem(lost + ("the UART's clock is off (" + gates_.clock_name + ")"));
    if (gates_.rxd_pin && !gates_.rxd_pin())
        return problem(lost + (gates_.rxd_name + " is not set to its UART function in PCONE"));
    if ((ucon_ & 3) == 0) return problem(std::string(lost) + "the receiver is off (UCON receive mode 0)");
    if (c.start < listening_since_)
        return problem(std::string(lost) + "a character began before the receiver was on");
    uint32_t errors = (c.parity_error ? kUerstatParity : 0) | (c.framing_error ? kUerstatFrame : 0) |
                      (c.brk ? kUerstatBreak : 0);
    unsigned depth = fifo_on() ? kFifoDepth : 1;
    // The FIFO may hold more than depth: five bytes received with the FIFOs on exceed the depth of
    // 1 once UFCON turns them off.
    if (rx_fifo_.size() >= depth) {
        // The chip keeps what the FIFO holds and drops the newcomer.
        errors |= kUerstatOverrun;
        problem("receive FIFO overrun: the firmware did not read URXH in time and input was lost (UERSTAT bit 0)");
    } else {
        rx_fifo_.push_back(c.byte);
        rx_irq_.pulse();
    }
    // Flags add up until a read of UERSTAT clears them. A byte with a parity or framing error is
    // still queued above if there is room.
    uerstat_ |= errors;
    if (errors && (ucon_ & kUconRxErrorIrq)) err_irq_.pulse();
}

// Requests come as a pulse at every byte received and when the transmit
// FIFO empties; with the FIFOs on, the chip's requests at trigger levels
// and after a receive time-out differ from that, and so do level-type ones.
void Uart::check_interrupt_modes()
{
    // Looks at mode 1 only, as write() reports modes 2 and 3 as DMA requests.
    if (fifo_on() && (ucon_ & 3) == 1)
        not_modelled("receive requests at the FIFO trigger level and after a time-out (UFCON bits 5-4, UCON bit 7): "
                     "one comes at every byte received");
    if (fifo_on() && ((ucon_ >> 2) & 3) == 1 && ((ufcon_ >> 6) & 3))
        not_modelled("transmit requests at a FIFO trigger level above empty (UFCON bits 7-6): one comes when the "
                     "FIFO empties");
    if (ucon_ & 0x300) not_modelled("level-type requests (UCON bits 9-8): every request is a pulse");
}

uint32_t Uart::read(uint32_t offset, unsigned)
{
    switch (offset) {
    case kUlcon: return ulcon_;
    case kUcon: return ucon_;
    // Bits 1 and 2 clear the FIFOs when written and read back as 0.
    case kUfcon: return ufcon_ & ~6u;
    case kUmcon: return umcon_;
    case kUtrstat:
        // While the last byte is in the shifter the transmit bits read 2, and 6 once its frame has
        // ended.
        return (rx_fifo_.empty() ? 0 : 1) | (tx_fifo_.empty() ? 2 : 0) | (transmitter_idle() ? 4 : 0);
    case kUerstat: {
        uint32_t v = uerstat_;
        uerstat_ = 0;
        return v;
    }
    case kUfstat: {
        uint32_t rx = uint32_t(rx_fifo_.size()), tx = uint32_t(tx_fifo_.size());
        return (rx & 0xf) | ((tx & 0xf) << 4) | (rx >= kFifoDepth ? kUfstatRxFull : 0) |
               (tx >= kFifoDepth ? kUfstatTxFull : 0);
    }
    case kUmstat: return 0;
    case kUtxh: guest_error("read of write-only UTXH"); return 0;
    case kUrxh: {
        if (rx_fifo_.empty()) {
            guest_error("read of URXH with nothing received");
            return 0;
        }
        uint8_t c = rx_fifo_.front();
        rx_fifo_.pop_front();
        return c;
    }
    case kUbrdiv: return ubrdiv_;
    }
    return unknown_read(offset);
}

std::optional<uint32_t> Uart::peek(uint32_t offset, unsigned size)
{
    if (offset == kUrxh) return rx_fifo_.empty() ? 0u : uint32_t(rx_fifo_.front());
    if (offset == kUerstat) return uerstat_;
    return Device::peek(offset, size);
}

void Uart::write(uint32_t offset, uint32_t value, unsigned)
{
    // The read-only registers are left out because the switch below reports writes to them; other
    // writes are reported here and still carried out.
    if (!clock_on() && offset != kUtrstat && offset != kUerstat && offset != kUfstat && offset != kUmstat &&
        offset != kUrxh)
        problem("register written while the UART's clock is off (" + gates_.clock_name + ")");
    switch (offset) {
    case kUlcon:
        ulcon_ = value & 0x7f;
        if (ulcon_ & 0x40) not_modelled("infra-red mode");
        return;
    case kUcon:
        ucon_ = value & 0x3ff;
        if (ucon_ & 0x30) not_modelled("loop-back and send-break");
        if (((ucon_ & 3) >= 2) || (((ucon_ >> 2) & 3) >= 2)) not_modelled("UART DMA requests");
        check_interrupt_modes();
        // Comes after ucon_ is stored, since it reads the new modes: turning the transmitter on
        // sends bytes already waiting.
        gates_changed();
        return;
    case kUfcon:
        ufcon_ = value & 0xf7;
        if (value & 2) rx_fifo_.clear();
        if (value & 4) tx_fifo_.clear();
        check_interrupt_modes();
        return;
    case kUmcon:
        umcon_ = value & 0x11;
        if (umcon_ & 0x10) not_modelled("automatic flow control");
        return;
    case kUtxh: {
        unsigned depth = fifo_on() ? kFifoDepth : 1;
        // A running, idle transmitter takes a byte out of the FIFO at once. With the FIFOs off,
        // two writes in a row therefore fit, one shifting and one waiting, and a third is lost.
        if (tx_fifo_.size() >= depth) {
            guest_error("write to UTXH with the transmit FIFO full: byte lost");
            return;
        }
        tx_fifo_.push_back(uint8_t(value));
        start_next_char();
        return;
    }
    case kUbrdiv:
        ubrdiv_ = value & 0xffff;
        // A divisor of 1 (MCLK / 16) is allowed only with an external UART clock; it runs here as set.
        if (ubrdiv_ == 0)
            guest_error("UBRDIV 0 is allowed only with an external UART clock, which this board does not have: "
                        "the rate is not MCLK / 16");
        return;
    case kUtrstat: read_only_write("UTRSTAT", value); return;
    case kUerstat: read_only_write("UERSTAT", value); return;
    case kUfstat: read_only_write("UFSTAT", value); return;
    case kUmstat: read_only_write("UMSTAT", value); return;
    case kUrxh: read_only_write("URXH", value); return;
    }
    unknown_write(offset, value);
}

template <class Self, class Io>
void Uart::fields(Self& s, Io& io)
{
    io.fields(s.ulcon_, s.ucon_, s.ufcon_, s.umcon_, s.ubrdiv_, s.uerstat_, s.tx_fifo_, s.rx_fifo_, s.shifting_,
              s.shift_);
}

template <class Self, class Io>
void Uart::listen_fields(Self& s, Io& io)
{
    io.fields(s.listening_since_, s.told_);
}

void Uart::save(StateWriter& w) const
{
    for (const IrqLine* l : {&rx_irq_, &tx_irq_, &err_irq_}) w.put(l->level());
    fields(*this, w);
    w.event(tx_event_);
    rx_.save(w);
    listen_fields(*this, w);
}

void Uart::load(StateReader& r)
{
    for (IrqLine* l : {&rx_irq_, &tx_irq_, &err_irq_}) l->restore_level(r.get<bool>());
    fields(*this, r);
    // Saved state holds no callback, so the pending end of frame is tied to char_sent() again
    // here. The reads follow the order of save().
    r.event(tx_event_, [this](Picos late) { char_sent(late); });
    rx_.load(r);
    listen_fields(*this, r);
}

}  // namespace kavio
