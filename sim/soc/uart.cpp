#include "uart.h"

namespace kavio {

using namespace uart;

Uart::Uart(BoardContext& ctx, std::string name, IrqLine rx_irq, IrqLine tx_irq, IrqLine err_irq)
    : Device(ctx, std::move(name)), rx_irq_(std::move(rx_irq)), tx_irq_(std::move(tx_irq)), err_irq_(std::move(err_irq))
{
    reset();
}

Uart::~Uart()
{
    ctx_.scheduler.cancel(tx_event_);
    ctx_.scheduler.cancel(rx_event_);
}

void Uart::reset()
{
    ctx_.scheduler.cancel(tx_event_);
    ctx_.scheduler.cancel(rx_event_);
    tx_event_ = rx_event_ = Scheduler::kNoEvent;
    ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = uerstat_ = 0;
    tx_fifo_.clear();
    rx_fifo_.clear();
    rx_line_.clear();
    shifting_ = false;
}

uint32_t Uart::baud() const { return ctx_.clock.mclk_hz() / (16 * ((ubrdiv_ & 0xffff) + 1)); }

Picos Uart::frame_time() const
{
    unsigned data = 5 + (ulcon_ & 3);
    unsigned parity = (ulcon_ & 0x20) ? 1 : 0;
    unsigned stop = (ulcon_ & 4) ? 2 : 1;
    unsigned bits = 1 + data + parity + stop;
    // One bit lasts 16 (UBRDIV + 1) MCLK cycles.
    return ctx_.clock.cycles(uint64_t(16) * ((ubrdiv_ & 0xffff) + 1) * bits);
}

void Uart::start_next_char()
{
    if (shifting_ || tx_fifo_.empty()) return;
    if (((ucon_ >> 2) & 3) == 0) return;   // transmitter off: the data waits
    shift_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    tx_event_ = ctx_.scheduler.schedule_in(frame_time(), [this](Picos) { char_sent(); });
    if (tx_fifo_.empty()) tx_irq_.pulse();
}

void Uart::char_sent()
{
    tx_event_ = Scheduler::kNoEvent;
    shifting_ = false;
    if (sink_) sink_(shift_);
    start_next_char();
}

void Uart::inject(const std::string& bytes)
{
    for (unsigned char c : bytes) rx_line_.push_back(c);
    schedule_rx();
}

void Uart::schedule_rx()
{
    if (rx_event_ != Scheduler::kNoEvent || rx_line_.empty()) return;
    rx_event_ = ctx_.scheduler.schedule_in(frame_time(), [this](Picos) { deliver_rx(); });
}

void Uart::deliver_rx()
{
    rx_event_ = Scheduler::kNoEvent;
    uint8_t c = rx_line_.front();
    rx_line_.pop_front();
    unsigned depth = fifo_on() ? kFifoDepth : 1;
    if (rx_fifo_.size() >= depth) {
        uerstat_ |= 1;   // overrun: the byte is lost
        err_irq_.pulse();
    } else {
        rx_fifo_.push_back(c);
        rx_irq_.pulse();
    }
    schedule_rx();
}

uint32_t Uart::read(uint32_t offset, unsigned)
{
    switch (offset) {
    case kUlcon: return ulcon_;
    case kUcon: return ucon_;
    case kUfcon: return ufcon_ & ~6u;
    case kUmcon: return umcon_;
    case kUtrstat:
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

void Uart::write(uint32_t offset, uint32_t value, unsigned)
{
    switch (offset) {
    case kUlcon:
        ulcon_ = value & 0x7f;
        if (ulcon_ & 0x40) not_modelled("infra-red mode");
        return;
    case kUcon:
        ucon_ = value & 0x3ff;
        if (ucon_ & 0x30) not_modelled("loop-back and send-break");
        if (((ucon_ & 3) >= 2) || (((ucon_ >> 2) & 3) >= 2)) not_modelled("UART DMA requests");
        start_next_char();
        return;
    case kUfcon:
        ufcon_ = value & 0xf7;
        if (value & 2) rx_fifo_.clear();
        if (value & 4) tx_fifo_.clear();
        return;
    case kUmcon:
        umcon_ = value & 0x11;
        if (umcon_ & 0x10) not_modelled("automatic flow control");
        return;
    case kUtxh: {
        unsigned depth = fifo_on() ? kFifoDepth : 1;
        if (tx_fifo_.size() >= depth) {
            guest_error("write to UTXH with the transmit FIFO full: byte lost");
            return;
        }
        tx_fifo_.push_back(uint8_t(value));
        start_next_char();
        return;
    }
    case kUbrdiv: ubrdiv_ = value & 0xffff; return;
    case kUtrstat: read_only_write("UTRSTAT", value); return;
    case kUerstat: read_only_write("UERSTAT", value); return;
    case kUfstat: read_only_write("UFSTAT", value); return;
    case kUmstat: read_only_write("UMSTAT", value); return;
    case kUrxh: read_only_write("URXH", value); return;
    }
    unknown_write(offset, value);
}

}  // namespace kavio
