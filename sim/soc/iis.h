// S3C44B0X IIS interface in master mode: IISCON, IISMOD, IISPSR, IISFCON and
// IISFIF, a transmit and a receive FIFO of 8 half-words, and the request line
// to BDMA0. The frame rate (LRCK) is MCLK / prescaler A / (256 or 384, per
// IISMOD bit 2), one half-word per channel slot. The LR clock starts low
// when the interface is switched on (a left slot unless IISMOD bit 5 puts
// the left channel on high; an assumption, the manual's text on it was not
// at hand) and then alternates for as long as it runs; the idle commands
// (IISCON bits 2 and 3) pause their directions, and with every enabled
// direction paused LRCK is held.
// Each slot takes the next sample of the transmit FIFO to the codec (an
// empty FIFO is an underrun: the slot carries silence) and, one slot later,
// puts the sample the codec sent in it into the receive FIFO (a full FIFO
// loses it: an overflow). As on the chip, the FIFOs hold samples, not
// frames: nothing keeps a stream's channel 0 in the left slot but the
// firmware, which can watch IISCON's channel indication.
//
// The FIFOs are brought up to date from the slot grid whenever they are
// looked at, so a running interface costs no events of its own; events are
// scheduled only where the outside must see a change without an access: for
// DMA requests. Samples the CPU wrote reach the codec's listeners when the
// FIFO is next looked at, or at the latest when the board's run returns
// (deliver()), each with the time of its slot; they are handed over in
// batches, so that a stream costs no call per sample. IISCON and IISFCON tell the
// idle-loop skipping that they hold until the next slot boundary.
//
// Not modelled: slave mode, 8-bit channels, the bit-level wire format (the
// codec is told the format and checks it), the CODECLK pin (its rate from
// prescaler B is passed to the codec).
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "core/device.h"

namespace kavio {

namespace iis {
constexpr uint32_t kIiscon = 0x00, kIismod = 0x04, kIispsr = 0x08, kIisfcon = 0x0c, kIisfif = 0x10;

// Half-words per FIFO. Unconfirmed for this chip (the later S3C2410A has 32).
constexpr unsigned kFifoDepth = 8;

namespace con {
constexpr uint32_t kEnable = 1u << 0;     // interface on
constexpr uint32_t kPrescaler = 1u << 1;  // prescaler on
constexpr uint32_t kRxIdle = 1u << 2;
constexpr uint32_t kTxIdle = 1u << 3;
constexpr uint32_t kRxDma = 1u << 4;      // receive DMA requests
constexpr uint32_t kTxDma = 1u << 5;      // transmit DMA requests
constexpr uint32_t kRxReady = 1u << 6;    // read-only FIFO flag, see ReadyPolarity
constexpr uint32_t kTxReady = 1u << 7;    // read-only FIFO flag, see ReadyPolarity
constexpr uint32_t kChannel = 1u << 8;    // read-only: 1 while a right slot is on the wire
constexpr uint32_t kWritable = 0x3f;
}  // namespace con

namespace mod {
constexpr uint32_t kSlave = 1u << 8;
constexpr uint32_t kTx = 1u << 7;
constexpr uint32_t kRx = 1u << 6;
constexpr uint32_t kLeftHigh = 1u << 5;      // LRCK high for the left channel
constexpr uint32_t kMsbJustified = 1u << 4;  // else IIS format
constexpr uint32_t k16Bit = 1u << 3;
constexpr uint32_t k384fs = 1u << 2;         // codec clock 384 fs, else 256 fs
constexpr uint32_t kBitClockMask = 3;        // [1:0] serial bit clock: 16, 32, 48 fs; 11 reserved
constexpr uint32_t kWritable = 0x1ff;
}  // namespace mod

namespace fcon {
constexpr uint32_t kTxDma = 1u << 11;    // transmit FIFO served by DMA
constexpr uint32_t kRxDma = 1u << 10;
constexpr uint32_t kTxEnable = 1u << 9;
constexpr uint32_t kRxEnable = 1u << 8;
constexpr unsigned kTxCountShift = 4;    // read-only counts, 0..8
constexpr unsigned kRxCountShift = 0;
constexpr uint32_t kWritable = 0xf00;
}  // namespace fcon

// Divisor of each 4-bit IISPSR code. Unconfirmed: recalled from the
// S3C44B0X manual; it covers every divisor 1..16 once.
constexpr unsigned kPrescalerDivisor[16] = {2, 4, 6, 8, 10, 12, 14, 16, 1, 3, 5, 7, 9, 11, 13, 15};

// What the FIFO flags of IISCON report. kRoomAndData is what the firmware
// expects: bit 7 reads 1 while the transmit FIFO is full, bit 6 reads 1 while
// the receive FIFO is empty. kManualWording is how the manuals word the
// flags (bit 7 = 1: transmit FIFO not empty; bit 6 = 1: receive FIFO not
// full). Which one the chip has is unconfirmed.
enum class ReadyPolarity { kRoomAndData, kManualWording };
}  // namespace iis

class Iis : public Device {
public:
    // One channel slot on the wire.
    struct Slot {
        Picos time;         // the slot starts
        Picos frame_start;  // the LRCK frame it belongs to starts
        int channel;        // 0 left, 1 right, as a codec in IIS format takes it
    };
    // What the codec is clocked with while the interface runs.
    struct Link {
        Picos frame_period;
        double frame_rate;        // frames per second (LRCK)
        double codec_clock_hz;    // CODECLK, from prescaler B
        bool msb_justified;
        unsigned slot_bits;       // bit clocks per channel slot: 8, 16 or 24 (0: reserved code)
        bool operator==(const Link&) const = default;
    };

    Iis(BoardContext& ctx, IrqLine dma_request);
    ~Iis() override;

    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;
    bool read_is_pure(uint32_t offset) const override { return offset != iis::kIisfif; }
    // IISFIF: the sample at the receive FIFO's head (0 with none), not taken.
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    Picos value_stable_until(uint32_t offset) const override;

    // A sample that left the transmit FIFO for the codec.
    struct Sent {
        Slot slot;
        int16_t value;
    };
    // Samples that left the transmit FIFO, in order; called from deliver(),
    // before the clocks change (on_link) and before a reset, and whenever
    // a batch is full.
    void on_transmit(std::function<void(const Sent*, size_t)> fn) { transmit_ = std::move(fn); }
    // The sample the codec sends in a slot.
    void on_receive(std::function<int16_t(const Slot&)> fn) { receive_ = std::move(fn); }
    // The clocks start or change (a Link) or stop (nothing).
    void on_link(std::function<void(const std::optional<Link>&)> fn) { link_ = std::move(fn); }
    // Whether CLKCON feeds the block its clock; without it registers do not
    // respond and the clocks stop. The board calls clock_changed() whenever
    // it may have changed.
    void set_clock_gate(ClockGate gate) { clock_gate_ = gate; }
    void clock_changed();

    void set_ready_polarity(iis::ReadyPolarity p) { polarity_ = p; }

    // Brings the FIFOs up to the present. The queries below do it themselves.
    // Between slot boundaries, as at most register accesses, it costs a
    // compare.
    void sync()
    {
        if (grid_on_ && now() >= boundary(next_)) run_slots();
    }
    // The samples sent so far (the slots run) handed to the transmit
    // listener, without bringing the FIFOs up to the present.
    void hand_over()
    {
        if (!sent_count_) return;
        size_t n = sent_count_;
        sent_count_ = 0;
        if (transmit_) transmit_(sent_.data(), n);
    }
    // sync(), and the samples sent so far handed to the transmit listener:
    // for whoever looks from outside (the board's run returns, the codec
    // is about to change, a state is taken).
    void deliver()
    {
        sync();
        hand_over();
    }
    bool running() const { return grid_on_; }
    std::optional<Link> link() const;
    unsigned tx_count();
    unsigned rx_count();
    // Slots the transmitter sent silence in while running, and how often a
    // stream of samples was interrupted by such slots and went on.
    uint64_t underrun_slots();
    uint64_t dropouts();
    // Received samples lost to a full receive FIFO.
    uint64_t overflows();
    // Writes to a full transmit FIFO (lost) and reads of an empty receive FIFO.
    uint64_t lost_writes() const { return lost_writes_; }
    uint64_t empty_reads() const { return empty_reads_; }

private:
    // The plain fields save() and load() share, in their saved order: those
    // before the codec's link and the counts after it.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    template <class Self, class Io>
    static void count_fields(Self& s, Io& io);
    struct Fifo {
        std::array<uint16_t, iis::kFifoDepth> v{};
        unsigned head = 0, count = 0;
        bool full() const { return count == iis::kFifoDepth; }
        void push(uint16_t x) { v[(head + count++) % iis::kFifoDepth] = x; }
        uint16_t pop()
        {
            uint16_t x = v[head];
            head = (head + 1) % iis::kFifoDepth;
            count--;
            return x;
        }
        void clear() { head = count = 0; }
    };

    bool clocks_run() const;
    bool paused() const;
    bool tx_active() const { return grid_on_ && (mod_ & iis::mod::kTx) && !(con_ & iis::con::kTxIdle); }
    bool rx_active() const
    {
        return grid_on_ && (mod_ & iis::mod::kRx) && !(con_ & iis::con::kRxIdle) && (fcon_ & iis::fcon::kRxEnable);
    }
    Picos slot_period() const;
    Picos boundary(uint64_t k) const { return grid_start_ + k * slot_; }
    Slot slot_info(uint64_t k) const;
    int channel_of(uint64_t k) const { return int(k & 1) ^ ((mod_ & iis::mod::kLeftHigh) ? 1 : 0); }
    void run_slot(uint64_t k);
    void run_slots();
    void reconfigure();
    void update();
    bool dma_request() const;
    uint32_t con_value() const
    {
        uint32_t v = con_;
        if (polarity_ == iis::ReadyPolarity::kRoomAndData) {
            if (tx_.full()) v |= iis::con::kTxReady;
            if (rx_.count == 0) v |= iis::con::kRxReady;
        } else {
            if (tx_.count > 0) v |= iis::con::kTxReady;
            if (!rx_.full()) v |= iis::con::kRxReady;
        }
        if (grid_on_ && now() >= grid_start_) {
            // Once synced, the slot on the wire is the last one run.
            uint64_t k = next_ > 0 && now() < boundary(next_) ? next_ - 1 : (now() - grid_start_) / slot_;
            if (channel_of(k)) v |= iis::con::kChannel;
        }
        return v;
    }
    uint32_t read_fifo();
    void write_fifo(uint32_t value);
    // Whether CLKCON feeds the block; an access without it is told.
    bool clock_on()
    {
        if (clock_gate_.on()) return true;
        tell_clock_off();
        return false;
    }
    void tell_clock_off();

    IrqLine dma_request_;
    uint32_t con_ = 0, mod_ = 0, psr_ = 0, fcon_ = 0;
    Fifo tx_, rx_;
    iis::ReadyPolarity polarity_ = iis::ReadyPolarity::kRoomAndData;

    // The slot grid: boundary k (the start of slot k) is at grid_start_ + k slot_.
    bool grid_on_ = false;
    Picos grid_start_ = 0, slot_ = 0;
    uint64_t next_ = 0;   // first boundary not yet run
    std::optional<Link> told_;
    // Tells a channel length and bit clock that cannot make a frame, once per IISMOD value.
    void check_frame();
    uint32_t frame_checked_ = ~0u;

    bool streaming_ = false, gap_ = false;
    uint64_t underrun_slots_ = 0, dropouts_ = 0, overflows_ = 0, lost_writes_ = 0, empty_reads_ = 0;

    Scheduler::EventId event_ = Scheduler::kNoEvent;
    Picos event_time_ = kNever;

    // Sent samples not yet handed over.
    static constexpr size_t kSentBatch = 64;
    std::array<Sent, kSentBatch> sent_;
    size_t sent_count_ = 0;
    std::function<void(const Sent*, size_t)> transmit_;
    std::function<int16_t(const Slot&)> receive_;
    std::function<void(const std::optional<Link>&)> link_;
    ClockGate clock_gate_;
};

}  // namespace kavio
