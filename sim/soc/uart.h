// S3C44B0X UART (channel 0): line control, 16-byte transmit and receive
// FIFOs with their UFSTAT counts and full flags (a full FIFO reads count 0
// with its full flag set), UTRSTAT, UERSTAT (break, framing, parity and
// overrun, cleared by reading). The transmitter puts each character on its
// TxD line as a frame of the ULCON format at MCLK / (16 (UBRDIV + 1)) baud;
// the receiver samples its RxD line with the same settings, so a sender of
// another rate or frame gives it what the chip would read.
// Gates: nothing shifts while the UART's clock is off in CLKCON; characters
// reach the wire only while the TxD pin has its UART function in PCONE, and
// are received only while the RxD pin has it and UCON's receive mode is on.
// Each reason for a character not sent or lost is reported once.
// Not modelled (told when selected): infra-red mode, break, loop-back,
// automatic flow control, DMA requests; interrupt requests at FIFO trigger
// levels, after a receive time-out and of the level type (requests are
// pulses at every byte received and when the transmit FIFO empties).
// Not modelled: the modem lines.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>

#include "core/device.h"
#include "serial_line.h"

namespace kavio {

namespace uart {
constexpr uint32_t kUlcon = 0x00, kUcon = 0x04, kUfcon = 0x08, kUmcon = 0x0c, kUtrstat = 0x10, kUerstat = 0x14,
                   kUfstat = 0x18, kUmstat = 0x1c, kUtxh = 0x20, kUrxh = 0x24, kUbrdiv = 0x28;
constexpr unsigned kFifoDepth = 16;
constexpr uint32_t kUfstatRxFull = 1u << 8;
constexpr uint32_t kUfstatTxFull = 1u << 9;
constexpr uint32_t kUerstatOverrun = 1u << 0, kUerstatParity = 1u << 1, kUerstatFrame = 1u << 2,
                   kUerstatBreak = 1u << 3;
constexpr uint32_t kUconRxErrorIrq = 1u << 6;   // UCON.6: errors raise the error interrupt
}  // namespace uart

// What the UART learns of the rest of the chip, with the names its reports use.
struct UartGates {
    std::function<bool()> clock_on;   // its clock enable in CLKCON
    std::function<bool()> txd_pin;    // the TxD pin set to its UART function
    std::function<bool()> rxd_pin;    // the RxD pin set to its UART function
    std::string clock_name = "CLKCON", txd_name = "TxD", rxd_name = "RxD";
};

class Uart : public Device {
public:
    // `txd` is the line the UART drives, `rxd` the one it listens to.
    Uart(BoardContext& ctx, std::string name, IrqLine rx_irq, IrqLine tx_irq, IrqLine err_irq, SerialLine& txd,
         SerialLine& rxd, UartGates gates);
    ~Uart() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;
    bool read_is_pure(uint32_t offset) const override { return offset != uart::kUrxh && offset != uart::kUerstat; }
    // URXH: the byte the next read takes (0 with none), UERSTAT: its flags, neither taken.
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;

    // The rate and frame that ULCON, UBRDIV and MCLK give.
    SerialFormat line_format() const;
    // "117647 baud 8N1 (UBRDIV 33, MCLK 64 MHz)", for reports.
    std::string describe_line() const;
    uint32_t baud() const;
    Picos frame_time() const { return line_format().frame_time(); }
    bool transmitter_idle() const { return tx_fifo_.empty() && !shifting_; }
    // Whether a character arriving now would be received.
    bool receiver_listening() const;
    // The board tells the UART when its clock or pins may have changed.
    void gates_changed();

private:
    // The plain fields save() and load() share, in their saved order: those
    // before the receiver's and those after it.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    template <class Self, class Io>
    static void listen_fields(Self& s, Io& io);
    // `at`: when the transmitter became free (an event may run late).
    void start_next_char(Picos at);
    void start_next_char() { start_next_char(now()); }
    void char_sent(Picos late);
    void receive(const SerialChar& c);
    void problem(const std::string& msg);
    void check_interrupt_modes();
    bool fifo_on() const { return ufcon_ & 1; }
    bool clock_on() const { return !gates_.clock_on || gates_.clock_on(); }

    IrqLine rx_irq_, tx_irq_, err_irq_;
    SerialLine& txd_;
    UartGates gates_;
    uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0, uerstat_ = 0;
    std::deque<uint8_t> tx_fifo_, rx_fifo_;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    Scheduler::EventId tx_event_ = Scheduler::kNoEvent;
    SerialReceiver rx_;
    Picos listening_since_ = kNever;   // the receiver's gates all open from then
    std::set<std::string> told_;
};

}  // namespace kavio
