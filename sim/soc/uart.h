// S3C44B0X UART (channel 0): line control, 16-byte transmit and receive
// FIFOs with their UFSTAT counts and full flags (a full FIFO reads count 0
// with its full flag set), UTRSTAT, UERSTAT (overrun, cleared by reading),
// and the line rate MCLK / (16 (UBRDIV + 1)): each character takes its
// frame time on the wire before it reaches the console sink. Received bytes
// are injected and arrive one frame time apart.
// Not modelled: infra-red mode, break, loop-back, modem lines and flow
// control, DMA requests, receive time-out.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "core/device.h"

namespace kavio {

namespace uart {
constexpr uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0c, kUtrstat = 0x10, kUerstat = 0x14,
                   kUfstat = 0x18, kUmstat = 0x1c, kUtxh = 0x20, kUrxh = 0x24, kUbrdiv = 0x28;
constexpr unsigned kFifoDepth = 16;
constexpr uint32_t kUfstatRxFull = 1u << 8;
constexpr uint32_t kUfstatTxFull = 1u << 9;
}  // namespace uart

class Uart : public Device {
public:
    Uart(BoardContext& ctx, std::string name, IrqLine rx_irq, IrqLine tx_irq, IrqLine err_irq);
    ~Uart() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // Every byte that has left the transmitter, at the moment its stop bit ends.
    void on_transmit(std::function<void(uint8_t)> fn) { sink_ = std::move(fn); }
    // Bytes typed on the console; they arrive at the line rate, in order.
    void inject(const std::string& bytes);

    uint32_t baud() const;
    Picos frame_time() const;
    bool transmitter_idle() const { return tx_fifo_.empty() && !shifting_; }

private:
    void start_next_char();
    void char_sent();
    void deliver_rx();
    void schedule_rx();
    bool fifo_on() const { return ufcon_ & 1; }

    IrqLine rx_irq_, tx_irq_, err_irq_;
    uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0, uerstat_ = 0;
    std::deque<uint8_t> tx_fifo_, rx_fifo_;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    Scheduler::EventId tx_event_ = Scheduler::kNoEvent;
    std::deque<uint8_t> rx_line_;   // bytes still on their way in
    Scheduler::EventId rx_event_ = Scheduler::kNoEvent;
    std::function<void(uint8_t)> sink_;
};

}  // namespace kavio
