/*
 * Latches interrupt sources as pending bits and arbitrates them into one IRQ and one FIQ output
 * for the CPU. Devices drive levels in through set_source(); update_irq() combines the pending
 * bits with the mask, mode and INTCON bits and calls the output listener when a result changes.
 * The acknowledge calls then pick the source to serve and record it in I_ISPR or F_ISPR, but leave
 * it pending. Software ends the service by writing I_ISPC or F_ISPC, after which a line still high
 * pends again.
 */
#include "intc.h"
#include "core/state_io.h"

namespace kavio {

namespace intc {

// The index is the source's bit number in the registers, so the table order must match the source
// constants and source_name(). There is no range check: s must be 0..kSources-1, and
// acknowledge_irq() filters out -1 first.
uint32_t vector_of(int s)
{
    static const uint32_t kVectors[kSources] = {
        0xc0, 0xa0,                               // ADC, RTC
        0x94, 0x90, 0x8c, 0x88, 0x84, 0x80,       // UTXD1, UTXD0, SIO, IIC, URXD1, URXD0
        0x74, 0x70, 0x6c, 0x68, 0x64, 0x60,       // TIMER5 .. TIMER0
        0x54, 0x50, 0x4c, 0x48, 0x44, 0x40,       // UERR01, WDT, BDMA1, BDMA0, ZDMA1, ZDMA0
        0x34, 0x30, 0x2c, 0x28, 0x24, 0x20,       // TICK, EINT4567, EINT3, EINT2, EINT1, EINT0
    };
    return kVectors[s];
}

const char* source_name(int s)
{
    static const char* kNames[kSources] = {"ADC",    "RTC",    "UTXD1",  "UTXD0", "SIO",  "IIC",   "URXD1",
                                           "URXD0",  "TIMER5", "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0",
                                           "UERR01", "WDT",    "BDMA1",  "BDMA0", "ZDMA1", "ZDMA0", "TICK",
                                           "EINT4567", "EINT3", "EINT2", "EINT1", "EINT0"};
    return s >= 0 && s < kSources ? kNames[s] : "?";
}

}  // namespace intc

using namespace intc;

namespace {
// Members of the slave groups A..D, in the order of their I_PSLV fields.
const int kGroups[4][4] = {
    {kEint0, kEint1, kEint2, kEint3},
    {kEint4567, kTick, kZdma0, kZdma1},
    {kBdma0, kBdma1, kWdt, kUerr01},
    {kTimer0, kTimer1, kTimer2, kTimer3},
};
// After the arbitrated groups come fixed groups and then RTC and ADC.
const int kFixedOrder[] = {kTimer4, kTimer5, kUrxd0, kUrxd1, kIic, kSio, kUtxd0, kUtxd1, kRtc, kAdc};

// A 2-bit priority field of a group byte: field i is bits (7-2i):(6-2i),
// 00 first and 11 last.
unsigned field(uint32_t byte, int i) { return (byte >> (6 - 2 * i)) & 3; }
}  // namespace

InterruptController::InterruptController(BoardContext& ctx) : Device(ctx, "INTC") { reset(); }

// Each 0x1b byte is 00 01 10 11 in binary, so members and groups start in their listed order.
// Clearing levels_ means a line held high across the reset counts as a new rising edge when it is
// next reported.
void InterruptController::reset()
{
    intcon_ = 0x7;
    pending_ = 0;
    mode_ = 0;
    mask_ = 0x07ffffff;
    pslv_ = 0x1b1b1b1b;
    pmst_ = 0x1f1b;
    ispr_ = 0;
    fispr_ = 0;
    levels_ = 0;
    update_irq();
}

void InterruptController::set_source(int s, bool level)
{
    uint32_t bit = 1u << s;
    bool was = levels_ & bit;
    levels_ = level ? levels_ | bit : levels_ & ~bit;
    // Only a rising edge latches. A falling one leaves the pending bit set until software clears
    // it, so a short pulse is not lost.
    if (level && !was) {
        pending_ |= bit;
        update_irq();
    }
}

// Group 0 sits in the top byte of I_PSLV. With 0xe4 there (11 10 01 00), EINT3 has priority 0 and
// beats EINT0 with 3. On equal priorities the earlier member wins, and -1 means no candidate in
// the group.
int InterruptController::slave_winner(int group, uint32_t candidates) const
{
    uint32_t byte = pslv_ >> (8 * (3 - group)) & 0xff;
    int best = -1;
    // One above the largest 2-bit priority, so the first candidate found is accepted even with
    // priority 3.
    unsigned best_prio = 4;
    for (int i = 0; i < 4; i++) {
        int s = kGroups[group][i];
        if (!(candidates & (1u << s))) continue;
        unsigned p = field(byte, i);
        if (p < best_prio) {
            best_prio = p;
            best = s;
        }
    }
    return best;
}

// Sources set to FIQ in mode_ take no part. The INTCON enables are not looked at here, only in
// update_irq().
int InterruptController::irq_winner() const
{
    uint32_t req = pending_ & ~mask_ & ~mode_ & kSourceMask;
    if (!req || (mask_ & kGlobalMask)) return -1;
    int best = -1;
    unsigned best_prio = 4;
    for (int g = 0; g < 4; g++) {
        int w = slave_winner(g, req);
        if (w < 0) continue;
        unsigned p = field(pmst_ & 0xff, g);
        if (p < best_prio) {
            best_prio = p;
            best = w;
        }
    }
    if (best >= 0) return best;
    for (int s : kFixedOrder)
        if (req & (1u << s)) return s;
    return -1;
}

// Ignores mode_ and the INTCON output bits, so a pending unmasked source wakes even while its IRQ
// or FIQ output is switched off.
bool InterruptController::wake_request() const
{
    return (pending_ & ~mask_ & kSourceMask) && !(mask_ & kGlobalMask);
}

void InterruptController::update_irq()
{
    // Levels still high re-pend what software cleared.
    pending_ |= levels_;
    bool global_on = !(mask_ & kGlobalMask);
    uint32_t live = pending_ & ~mask_ & kSourceMask;
    bool irq = global_on && !(intcon_ & kIntconIrqOff) && (live & ~mode_);
    bool fiq = global_on && !(intcon_ & kIntconFiqOff) && (live & mode_);
    // The listener hears changes only, so repeated calls with the same result cost nothing.
    if (irq == irq_out_ && fiq == fiq_out_) return;
    irq_out_ = irq;
    fiq_out_ = fiq;
    if (output_) output_(irq, fiq);
}

uint32_t InterruptController::acknowledge_irq()
{
    int w = irq_winner();
    // Recorded in non-vectored mode too, where the handler gets the common vector and can read
    // I_ISPR to find the source.
    if (w >= 0) ispr_ = 1u << w;
    if ((intcon_ & kIntconNonVectored) || w < 0) return kIrqVector;
    return vector_of(w);
}

uint32_t InterruptController::acknowledge_fiq()
{
    uint32_t req = pending_ & ~mask_ & mode_ & kSourceMask;
    // FIQ sources have no programmable priority here: the highest bit number wins, which puts
    // EINT0 first. With no request F_ISPR keeps its value.
    for (int s = kSources - 1; s >= 0; s--)
        if (req & (1u << s)) {
            fispr_ = 1u << s;
            break;
        }
    return kFiqVector;
}

uint32_t InterruptController::read(uint32_t offset, unsigned)
{
    switch (offset) {
    case kIntcon: return intcon_;
    case kIntpnd: return pending_;
    case kIntmod: return mode_;
    case kIntmsk: return mask_;
    case kIPslv: return pslv_;
    case kIPmst: return pmst_;
    case kICslv: return pslv_;   // fixed priorities: the current order is the programmed one
    case kICmst: return pmst_ & 0xff;
    case kIIspr: return ispr_;
    case kFIspr: return fispr_;
    case kIIspc:
    case kFIspc: guest_error("read of write-only I_ISPC/F_ISPC"); return 0;
    }
    return unknown_read(offset);
}

void InterruptController::write(uint32_t offset, uint32_t value, unsigned)
{
    switch (offset) {
    case kIntcon: intcon_ = value & 7; break;
    case kIntpnd: read_only_write("INTPND", value); return;
    case kIntmod: mode_ = value & kSourceMask; break;
    case kIntmsk: mask_ = value & 0x07ffffff; break;
    case kIPslv: pslv_ = value; break;
    case kIPmst:
        pmst_ = value & 0x1fff;
        if ((pmst_ & 0x1f00) != 0x1f00) not_modelled("rotating interrupt priorities (fixed order used)");
        break;
    case kICslv: read_only_write("I_CSLV", value); return;
    case kICmst: read_only_write("I_CMST", value); return;
    case kIIspr: read_only_write("I_ISPR", value); return;
    case kIIspc:
        // Must come before update_irq() below, which sets the bit again if the source's level is
        // still high.
        pending_ &= ~(value & kSourceMask);
        ispr_ &= ~value;
        break;
    case kFIspr: read_only_write("F_ISPR", value); return;
    case kFIspc:
        pending_ &= ~(value & kSourceMask);
        fispr_ &= ~value;
        break;
    default: unknown_write(offset, value); return;
    }
    update_irq();
}

// One list serves saving and loading, so both use the same order; changing it changes the state
// format.
template <class Self, class Io>
void InterruptController::fields(Self& s, Io& io)
{
    io.fields(s.intcon_, s.pending_, s.mode_, s.mask_, s.pslv_, s.pmst_, s.ispr_, s.fispr_, s.levels_, s.irq_out_,
              s.fiq_out_);
}

void InterruptController::save(StateWriter& w) const { fields(*this, w); }

// Restores the output levels without calling the listener, since irq_out_ and fiq_out_ come from
// the state too.
void InterruptController::load(StateReader& r) { fields(*this, r); }

}  // namespace kavio
