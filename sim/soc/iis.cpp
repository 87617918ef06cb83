#include "iis.h"
#include "core/state_io.h"

#include <algorithm>

namespace kavio {

using namespace iis;

Iis::Iis(BoardContext& ctx, IrqLine dma_request) : Device(ctx, "IIS"), dma_request_(std::move(dma_request))
{
    reset();
    ctx.clock.on_change([this] {
        sync();
        reconfigure();
        update();
    });
}

Iis::~Iis() { ctx_.scheduler.cancel(event_); }

void Iis::reset()
{
    hand_over();
    ctx_.scheduler.cancel(event_);
    event_ = Scheduler::kNoEvent;
    event_time_ = kNever;
    con_ = mod_ = psr_ = fcon_ = 0;
    tx_.clear();
    rx_.clear();
    grid_on_ = false;
    grid_start_ = slot_ = 0;
    next_ = 0;
    told_.reset();
    frame_checked_ = ~0u;
    streaming_ = gap_ = false;
    underrun_slots_ = dropouts_ = overflows_ = lost_writes_ = empty_reads_ = 0;
    dma_request_.set(false);
}

void Iis::tell_clock_off()
{
    guest_error("register access while CLKCON stops the IIS clock (bit 14); the access is ignored");
}

bool Iis::clocks_run() const
{
    return clock_gate_.on() && (con_ & con::kEnable) && (con_ & con::kPrescaler) && !(mod_ & mod::kSlave) &&
           !paused();
}

// The idle commands pause a direction with LRCK held: the clocks stand when
// every direction IISMOD enables is idle, and start again, as when the
// interface is switched on, when one resumes.
bool Iis::paused() const
{
    uint32_t dirs = mod_ & (mod::kTx | mod::kRx);
    bool tx_idle = !(dirs & mod::kTx) || (con_ & con::kTxIdle);
    bool rx_idle = !(dirs & mod::kRx) || (con_ & con::kRxIdle);
    return dirs && tx_idle && rx_idle;
}

// CLKCON stopping the block stops its clocks, FIFOs kept; started again, they
// start as when the interface is switched on.
void Iis::clock_changed()
{
    sync();
    reconfigure();
    update();
}


// Prescaler A makes the interface's master clock; a frame takes 256 or 384
// of its cycles and has two slots.
Picos Iis::slot_period() const
{
    unsigned div = kPrescalerDivisor[(psr_ >> 4) & 0xf];
    unsigned ratio = (mod_ & mod::k384fs) ? 384 : 256;
    return ctx_.clock.cycles(uint64_t(div) * ratio / 2);
}

std::optional<Iis::Link> Iis::link() const
{
    if (!grid_on_) return std::nullopt;
    Link l;
    l.frame_period = 2 * slot_;
    l.frame_rate = double(kPicosPerSecond) / double(l.frame_period);
    l.codec_clock_hz = double(ctx_.clock.mclk_hz()) / kPrescalerDivisor[psr_ & 0xf];
    l.msb_justified = mod_ & mod::kMsbJustified;
    static const unsigned kSlotBits[4] = {8, 16, 24, 0};   // 16, 32, 48 fs
    l.slot_bits = kSlotBits[mod_ & mod::kBitClockMask];
    return l;
}

Iis::Slot Iis::slot_info(uint64_t k) const { return Slot{boundary(k), boundary(k & ~uint64_t(1)), channel_of(k)}; }

// The clocks start one slot after the interface is switched on; a change of
// rate starts a new grid.
void Iis::reconfigure()
{
    bool run = clocks_run();
    if (run) {
        Picos slot = slot_period();
        if (!grid_on_ || slot != slot_) {
            grid_on_ = true;
            slot_ = slot;
            grid_start_ = now() + slot;
            next_ = 0;
            streaming_ = gap_ = false;
        }
    } else {
        grid_on_ = false;
    }
    std::optional<Link> l = link();
    if (l != told_) {
        // What played so far played on the old clocks.
        hand_over();
        told_ = l;
        if (link_) link_(l);
    }
}

// Each slot takes whatever sample is next in the transmit FIFO, whichever
// channel the LR clock is in: the FIFO does not know channels, so a stream
// that runs empty for an odd number of slots goes on with its channels
// swapped. Likewise each received sample goes into the FIFO when there is a
// place for it, whatever its channel.
void Iis::run_slot(uint64_t k)
{
    if (tx_active()) {
        if (tx_.count) {
            uint16_t v = tx_.pop();
            if (gap_ && streaming_) dropouts_++;
            gap_ = false;
            streaming_ = true;
            if (transmit_) {
                Sent& s = sent_[sent_count_++];
                s.slot.time = boundary(k);
                s.slot.frame_start = boundary(k & ~uint64_t(1));
                s.slot.channel = channel_of(k);
                s.value = int16_t(v);
                if (sent_count_ == kSentBatch) hand_over();
            }
        } else {
            underrun_slots_++;
            gap_ = true;
        }
    }
    // What the codec sent in the previous slot has now arrived.
    if (rx_active() && k > 0) {
        if (rx_.full())
            overflows_++;
        else
            rx_.push(uint16_t(receive_ ? receive_(slot_info(k - 1)) : 0));
    }
}

// The slots whose boundaries the clock has passed.
void Iis::run_slots()
{
    // Mostly the clock has just passed the next boundary.
    const Picos since = now() - boundary(next_);
    uint64_t last = since < slot_ ? next_ : (now() - grid_start_) / slot_;
    while (next_ <= last) {
        bool tx = tx_active(), rx = rx_active();
        if ((!tx || tx_.count == 0) && (!rx || rx_.full())) {
            // Nothing but silent slots and lost samples from here on.
            uint64_t n = last - next_ + 1;
            if (tx) {
                underrun_slots_ += n;
                gap_ = true;
            }
            if (rx) overflows_ += next_ == 0 ? n - 1 : n;
            next_ = last + 1;
            break;
        }
        run_slot(next_++);
    }
}

bool Iis::dma_request() const
{
    if (!(con_ & con::kEnable)) return false;
    bool tx = (con_ & con::kTxDma) && (fcon_ & fcon::kTxDma) && (fcon_ & fcon::kTxEnable) && (mod_ & mod::kTx) &&
              !tx_.full();
    bool rx = (con_ & con::kRxDma) && (fcon_ & fcon::kRxDma) && (fcon_ & fcon::kRxEnable) && (mod_ & mod::kRx) &&
              rx_.count > 0;
    return tx || rx;
}

// The next moment the outside must see a change without an access: each
// slot while DMA keeps a FIFO moving. Samples the CPU wrote play out without
// events; the board brings them out whenever a run returns.
void Iis::update()
{
    // Without DMA requests enabled there is neither a request nor an event.
    if (!(con_ & (con::kTxDma | con::kRxDma)) && event_time_ == kNever && !dma_request_.level()) return;
    dma_request_.set(dma_request());
    Picos when = kNever;
    bool tx_dma = (con_ & con::kTxDma) && (fcon_ & fcon::kTxDma);
    bool rx_dma = (con_ & con::kRxDma) && (fcon_ & fcon::kRxDma);
    if (tx_active() && tx_dma && tx_.count > 0) when = boundary(next_);
    if (rx_active() && rx_dma && !rx_.full()) when = std::min(when, boundary(next_));
    if (when == event_time_) return;
    event_time_ = when;
    // A stream by DMA moves the event by a slot at every slot.
    if (when != kNever && event_ != Scheduler::kNoEvent) {
        event_ = ctx_.scheduler.reschedule(event_, when);
        if (event_ != Scheduler::kNoEvent) return;
    }
    ctx_.scheduler.cancel(event_);
    event_ = Scheduler::kNoEvent;
    if (when == kNever) return;
    event_ = ctx_.scheduler.schedule_at(when, [this](Picos) {
        event_ = Scheduler::kNoEvent;
        event_time_ = kNever;
        sync();
        update();
    });
}

// The flags, the channel bit and the counts move only at slot boundaries.
// Before a read has brought the FIFOs up to date the next boundary may lie
// in the past, which promises nothing.
Picos Iis::value_stable_until(uint32_t offset) const
{
    if ((offset == kIiscon || offset == kIisfcon) && grid_on_) return boundary(next_);
    return kNever;
}

uint32_t Iis::read_fifo()
{
    if (!(fcon_ & fcon::kRxEnable)) {
        guest_error("read of IISFIF while the receive FIFO is off (IISFCON bit 8)");
        return 0;
    }
    if (rx_.count == 0) {
        if (empty_reads_++ == 0) guest_error("read of IISFIF with the receive FIFO empty; further ones are counted");
        return 0;
    }
    uint32_t v = rx_.pop();
    update();
    return v;
}

void Iis::write_fifo(uint32_t value)
{
    if (!(fcon_ & fcon::kTxEnable)) {
        guest_error("write of " + hex32(value) + " to IISFIF while the transmit FIFO is off (IISFCON bit 9)");
        return;
    }
    if (tx_.full()) {
        if (lost_writes_++ == 0)
            guest_error("write to IISFIF with the transmit FIFO full: the sample is lost; further ones are counted");
        return;
    }
    tx_.push(uint16_t(value));
    update();
}

uint32_t Iis::read(uint32_t offset, unsigned)
{
    if (!clock_on()) return 0;
    sync();
    switch (offset) {
    case kIiscon: return con_value();
    case kIismod: return mod_;
    case kIispsr: return psr_;
    case kIisfcon: return fcon_ | (tx_.count << fcon::kTxCountShift) | (rx_.count << fcon::kRxCountShift);
    case kIisfif: return read_fifo();
    }
    return unknown_read(offset);
}

std::optional<uint32_t> Iis::peek(uint32_t offset, unsigned size)
{
    if (offset != kIisfif) return Device::peek(offset, size);
    if (!clock_on()) return 0u;
    sync();
    return rx_.count && (fcon_ & fcon::kRxEnable) ? uint32_t(rx_.v[rx_.head]) : 0u;
}

void Iis::write(uint32_t offset, uint32_t value, unsigned)
{
    if (!clock_on()) return;
    sync();
    switch (offset) {
    case kIiscon: con_ = value & con::kWritable; break;
    case kIismod:
        mod_ = value & mod::kWritable;
        if (mod_ & mod::kSlave) not_modelled("slave mode (IISMOD bit 8): the interface stays stopped");
        if ((mod_ & (mod::kTx | mod::kRx)) && !(mod_ & mod::k16Bit))
            not_modelled("8-bit channels (IISMOD bit 3 = 0): slots still carry 16-bit samples");
        check_frame();
        break;
    case kIispsr: psr_ = value & 0xff; break;
    case kIisfcon: {
        uint32_t v = value & fcon::kWritable;
        // Switching a FIFO off empties it.
        if (!(v & fcon::kTxEnable)) tx_.clear();
        if (!(v & fcon::kRxEnable)) rx_.clear();
        fcon_ = v;
        break;
    }
    case kIisfif: write_fifo(value); return;
    default: unknown_write(offset, value); return;
    }
    reconfigure();
    update();
}

// A frame carries two channels, so it needs twice the channel length in bit
// clocks, and the bit clock is the master clock divided by a whole number.
void Iis::check_frame()
{
    if (!(mod_ & (mod::kTx | mod::kRx)) || mod_ == frame_checked_) return;
    frame_checked_ = mod_;
    static const unsigned kBitClocks[4] = {16, 32, 48, 0};
    unsigned bits = (mod_ & mod::k16Bit) ? 16 : 8;
    unsigned master = (mod_ & mod::k384fs) ? 384 : 256;
    unsigned sclk = kBitClocks[mod_ & mod::kBitClockMask];
    std::string setting = "IISMOD " + hex32(mod_) + " (" + std::to_string(bits) + "-bit channels, master clock " +
                          std::to_string(master) + " fs";
    if (sclk == 0)
        guest_error(setting + ", serial bit clock code 11): the bit-clock code is reserved");
    else if (sclk < 2 * bits)
        guest_error(setting + ", bit clock " + std::to_string(sclk) + " fs): a frame of two " + std::to_string(bits) +
                    "-bit channels needs at least " + std::to_string(2 * bits) + " bit clocks");
    else if (master % sclk)
        guest_error(setting + ", bit clock " + std::to_string(sclk) + " fs): " + std::to_string(master) +
                    " fs is not a whole multiple of the bit clock");
}

unsigned Iis::tx_count()
{
    sync();
    return tx_.count;
}

unsigned Iis::rx_count()
{
    sync();
    return rx_.count;
}

uint64_t Iis::underrun_slots()
{
    sync();
    return underrun_slots_;
}

uint64_t Iis::dropouts()
{
    sync();
    return dropouts_;
}

uint64_t Iis::overflows()
{
    sync();
    return overflows_;
}

template <class Self, class Io>
void Iis::fields(Self& s, Io& io)
{
    io.fields(s.con_, s.mod_, s.psr_, s.fcon_, s.tx_.v, s.tx_.head, s.tx_.count, s.rx_.v, s.rx_.head, s.rx_.count,
              s.polarity_, s.grid_on_, s.grid_start_, s.slot_, s.next_);
}

template <class Self, class Io>
void Iis::count_fields(Self& s, Io& io)
{
    io.fields(s.frame_checked_, s.streaming_, s.gap_, s.underrun_slots_, s.dropouts_, s.overflows_, s.lost_writes_,
              s.empty_reads_);
}

namespace {
template <class L, class Io>
void link_fields(L& l, Io& io)
{
    io.fields(l.frame_period, l.frame_rate, l.codec_clock_hz, l.msb_justified, l.slot_bits);
}
}  // namespace

void Iis::save(StateWriter& w) const
{
    fields(*this, w);
    w.put(told_.has_value());
    if (told_) link_fields(*told_, w);
    count_fields(*this, w);
    w.put(dma_request_.level());
    w.event(event_);
    w.put(event_time_);
}

void Iis::load(StateReader& r)
{
    sent_count_ = 0;   // the board delivered them before
    fields(*this, r);
    for (const Fifo* f : {&tx_, &rx_}) {
        r.check_range(f->head, 0u, iis::kFifoDepth - 1, "IIS FIFO position");
        r.check_range(f->count, 0u, iis::kFifoDepth, "IIS FIFO count");
    }
    r.check_range(int(polarity_), int(iis::ReadyPolarity::kRoomAndData), int(iis::ReadyPolarity::kManualWording),
                  "IIS ready polarity");
    if (grid_on_ && slot_ == 0) r.fail("an IIS slot of no length");
    told_.reset();
    if (r.get<bool>()) {
        Link l{};
        link_fields(l, r);
        told_ = l;
    }
    count_fields(*this, r);
    dma_request_.restore_level(r.get<bool>());
    r.event(event_, [this](Picos) {
        event_ = Scheduler::kNoEvent;
        event_time_ = kNever;
        sync();
        update();
    });
    r.get(event_time_);
}

}  // namespace kavio
