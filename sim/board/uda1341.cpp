/*
 * Turns edges on the L3 pins into codec settings, and those settings into what happens to each
 * audio sample. The port observer passes pin changes to the edge handlers, which time them against
 * the last edges and gather eight bits into a byte; byte_done() then either changes the selection
 * or hands the byte to the selected register group. Register changes refresh two cached results,
 * gain_ and decodes_, and the clocks from set_clocks() refresh decodes_ too. play() and capture()
 * read those caches for each sample, so code that changes volume, format or clocks must recompute
 * them.
 */
#include "uda1341.h"
#include "core/state_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kavio {

using namespace uda1341;

namespace {
// Once the log holds 65536 bytes, later ones are still decoded but no longer recorded, so it keeps
// the oldest.
constexpr size_t kLogLimit = 1u << 16;
const char kName[] = "UDA1341TS";

std::string ns_text(Picos t)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ns", double(t) / 1000.0);
    return b;
}

// Rounded half away from zero, as lround() does, without its call: in this
// range the fraction is exact.
int16_t clamp16(double v)
{
    // Clamping comes first so that the conversion to int32_t is in range. With -2.5, a is 2.5, i
    // goes from 2 to 3 and the result is -3; -32768 becomes 32768 here, which needs the wider i.
    const double a = std::fabs(std::clamp(v, -32768.0, 32767.0));
    int32_t i = int32_t(a);
    if (a - double(i) >= 0.5) i++;
    return int16_t(v < 0 ? -i : i);
}
}  // namespace

// Codes 0 and 1 are 0 dB and the 1 dB steps reach -50 dB at 51; the codes
// above take the coarser steps two by two, and the last two mute.
double uda1341::volume_gain_db(unsigned code)
{
    static constexpr double kCoarse[5] = {-52, -54, -57, -60, -66};
    code &= 0x3f;
    if (code <= 1) return 0.0;
    if (code <= 51) return -double(code - 1);
    if (code >= 62) return -std::numeric_limits<double>::infinity();
    // Integer division pairs the codes: 57 gives (57 - 52) / 2 = 2, so -57 dB. Codes 52 to 61 keep
    // the index in 0..4.
    return kCoarse[(code - 52) / 2];
}

unsigned CodecState::fs_ratio() const
{
    static const unsigned kRatio[4] = {512, 384, 256, 0};
    return kRatio[system_clock & 3];
}

// A muting volume code stays at -infinity, since adding 6 dB to it changes nothing. Code 7 with
// the 6 dB switch on gives -6 + 6 = 0 dB.
double CodecState::output_gain_db() const { return volume_gain_db(volume) + (output_gain_6db ? 6.0 : 0.0); }

Uda1341::Uda1341(BoardContext& ctx, Ports& ports) : ctx_(ctx), ports_(ports)
{
    // The observer holds this object's address, so the codec must not move or go away while the
    // ports can still call it.
    ports_.observe([this](Port p, uint32_t before, uint32_t after) { pins_changed(p, before, after); });
    reset();
}

void Uda1341::reset_registers()
{
    // The selection and data type survive because the reset bit comes inside a data byte, and the
    // bytes after it still belong to the same address. The reset count survives because it counts
    // these very resets.
    CodecState s;
    s.selected = st_.selected;
    s.data_type = st_.data_type;
    s.resets = st_.resets;
    st_ = s;
    gain_changed();
}

void Uda1341::reset()
{
    // Clearing everything first also zeroes the three fields that reset_registers() would carry
    // over.
    st_ = CodecState{};
    reset_registers();
    frame_rate_ = system_clock_hz_ = 0;
    msb_justified_ = decodes_ = false;
    slot_bits_ = 0;
    // Start from the levels the pins have now: no edge will announce a level that is already
    // there.
    data_ = ports_.level(Port::A, kL3DataPin);
    mode_ = ports_.level(Port::B, kL3ModePin);
    clock_ = ports_.level(Port::B, kL3ClockPin);
    bits_ = 0;
    shift_ = 0;
    // kNever marks an edge not seen yet, so the first edges after a reset are not measured against
    // anything.
    t_rise_ = t_fall_ = t_mode_ = t_data_ = t_byte_end_ = kNever;
    log_.clear();
    violations_.clear();
    observed_.fill(kNever);
}

void Uda1341::gain_changed()
{
    double db = st_.output_gain_db();
    // Amplitude from decibels: -6 dB gives about 0.501. Silence becomes exactly 0, which play()
    // tests for.
    gain_ = std::isinf(db) ? 0.0 : std::pow(10.0, db / 20.0);
}

void Uda1341::changing()
{
    if (change_) change_();
}

Picos Uda1341::minimum(Timing t) const
{
    Picos m = kTimingLimits[t].minimum;
    // The frame rate sets a second bound, and the longer one holds. At 8000 Hz the clock may run
    // at 512 kHz, a cycle of 1953.125 ns, well over the table's 500 ns; at 44100 Hz the bound is
    // about 354 ns and the table wins. A stopped codec has rate 0 and skips the division.
    if (t == kClockCycle && frame_rate_ > 0)
        m = std::max(m, Picos(std::ceil(double(kPicosPerSecond) / (kMaxL3ClockPerFs * frame_rate_))));
    return m;
}

void Uda1341::check(Timing t, Picos measured)
{
    // The shortest time is kept whether or not it meets the minimum. A violation is only reported;
    // the bit or byte is still taken. Its record holds the minimum in force now, as a later frame
    // rate may change it.
    observed_[t] = std::min(observed_[t], measured);
    Picos min = minimum(t);
    if (measured >= min) return;
    violations_.push_back(Violation{ctx_.scheduler.now(), t, measured, min});
    ctx_.diag.guest_error(kName, std::string("L3 timing: ") + kTimingLimits[t].name + " " + ns_text(measured) +
                                     ", minimum " + ns_text(min) + " (short by " + ns_text(min - measured) + ")");
}

void Uda1341::pins_changed(Port p, uint32_t before, uint32_t after)
{
    auto changed = [&](int pin) { return ((before ^ after) >> pin) & 1; };
    auto level = [&](int pin) { return bool((after >> pin) & 1); };
    if (p == Port::A && changed(kL3DataPin)) data_edge(level(kL3DataPin));
    if (p == Port::B) {
        // When one write moves both pins, the mode change counts first: a clock edge in that write
        // sees the new L3MODE, and a falling one measures a set-up time of 0.
        if (changed(kL3ModePin)) mode_edge(level(kL3ModePin));
        if (changed(kL3ClockPin)) clock_edge(level(kL3ClockPin));
    }
}

void Uda1341::data_edge(bool level)
{
    Picos t = ctx_.scheduler.now();
    if (t_rise_ != kNever) check(kDataHold, t - t_rise_);
    data_ = level;
    t_data_ = t;
}

void Uda1341::mode_edge(bool level)
{
    Picos t = ctx_.scheduler.now();
    if (t_rise_ != kNever) check(kModeHold, t - t_rise_);
    // A byte must have one mode from its first bit to its last, so a change part way drops the
    // bits so far and the next rising clock starts a new byte.
    if (bits_ != 0) {
        ctx_.diag.guest_error(kName, "L3MODE changed after " + std::to_string(bits_) +
                                         " bits of a byte; the byte is dropped");
        bits_ = 0;
        shift_ = 0;
    }
    mode_ = level;
    t_mode_ = t;
}

void Uda1341::clock_edge(bool level)
{
    Picos t = ctx_.scheduler.now();
    clock_ = level;
    if (!level) {
        if (t_rise_ != kNever) check(kClockHigh, t - t_rise_);
        // No bits yet means this is the first falling edge of a byte, the point to which mode
        // set-up and the halt are measured.
        if (bits_ == 0) {
            if (t_mode_ != kNever) check(kModeSetup, t - t_mode_);
            if (t_byte_end_ != kNever) check(kHalt, t - t_byte_end_);
        }
        t_fall_ = t;
        return;
    }
    if (t_fall_ != kNever) check(kClockLow, t - t_fall_);
    // Only cycles within a byte count; the gap before a byte's first bit is covered by the halt
    // check.
    if (t_rise_ != kNever && bits_ > 0) check(kClockCycle, t - t_rise_);
    if (t_data_ != kNever) check(kDataSetup, t - t_data_);
    t_rise_ = t;
    // The bit count is also the bit's position: 0, 1, 1, 0, 1, 0, 0, 0 in order of arrival builds
    // 0x16.
    shift_ |= uint8_t(data_ ? 1u << bits_ : 0);
    if (++bits_ < 8) return;
    uint8_t v = shift_;
    bits_ = 0;
    shift_ = 0;
    t_byte_end_ = t;
    byte_done(v, !mode_);
}

void Uda1341::byte_done(uint8_t v, bool address)
{
    // Bytes are logged before the selection is looked at, so traffic for other devices shows up
    // too.
    if (log_.size() < kLogLimit) log_.push_back(L3Byte{ctx_.scheduler.now(), address, v});
    if (address) {
        // 0x16 splits into device 5, which is this codec, and data type 2, STATUS. The choice
        // holds for all data bytes until the next address.
        st_.selected = (v >> 2) == kDeviceAddress;
        st_.data_type = v & 3;
        return;
    }
    if (!st_.selected) return;
    switch (st_.data_type) {
    case kTypeStatus: apply_status(v); break;
    case kTypeData0: apply_data0(v); break;
    case kTypeData1:
        ctx_.diag.guest_error(kName, "data byte " + hex32(v) +
                                         " written while DATA1, the read-only peak level, is selected");
        break;
    default: ctx_.diag.guest_error(kName, "data byte " + hex32(v) + " for the unused data type 11"); break;
    }
}

void Uda1341::apply_status(uint8_t v)
{
    // The listener must run before any field changes, including those a reset clears.
    changing();
    if (!(v & 0x80)) {
        // The reset comes before the other fields of the same byte, which would otherwise be lost:
        // 0x60 resets, then selects system clock code 2, 256 fs.
        if (v & 0x40) {
            st_.resets++;
            reset_registers();
        }
        st_.system_clock = (v >> 4) & 3;
        st_.input_format = (v >> 1) & 7;
        st_.dc_filter = v & 1;
        if (st_.system_clock == 3) ctx_.diag.guest_error(kName, "STATUS selects the unused system clock code 11");
        check_stream();
        return;
    }
    st_.output_gain_6db = v & 0x40;
    st_.input_gain_6db = v & 0x20;
    st_.adc_inverted = v & 0x10;
    st_.dac_inverted = v & 0x08;
    st_.double_speed = v & 0x04;
    st_.power = v & 3;
    if (st_.double_speed) ctx_.diag.not_modelled(kName, "double speed");
    gain_changed();
}

void Uda1341::apply_data0(uint8_t v)
{
    changing();
    switch (v >> 6) {
    case 0: st_.volume = v & 0x3f; break;
    case 1:
        st_.bass = (v >> 2) & 0xf;
        st_.treble = v & 3;
        break;
    case 2:
        st_.peak_after_tone = v & 0x20;
        st_.deemphasis = (v >> 3) & 3;
        st_.mute = v & 0x04;
        st_.tone_mode = v & 3;
        break;
    default:
        // Extended registers take two bytes: 0xc2 selects address 2, then 0xf5 stores 0x15 there.
        // The address stays selected for further data bytes, and the check for a negative one
        // keeps the index valid.
        if (!(v & 0x20)) {
            st_.extended_address = v & 7;
        } else if (st_.extended_address < 0) {
            ctx_.diag.guest_error(kName, "extended data " + hex32(v) + " before any extended address");
        } else {
            st_.extended[size_t(st_.extended_address)] = v & 0x1f;
        }
        break;
    }
    gain_changed();
}

void Uda1341::set_clocks(double frame_rate, double system_clock_hz, bool msb_justified, unsigned slot_bits)
{
    // All four values must be in place before check_stream() compares them with STATUS.
    frame_rate_ = frame_rate;
    system_clock_hz_ = system_clock_hz;
    msb_justified_ = msb_justified;
    slot_bits_ = slot_bits;
    check_stream();
}

namespace {
const char* const kInputFormats[8] = {
    "IIS", "LSB-justified 16 bits", "LSB-justified 18 bits", "LSB-justified 20 bits", "MSB-justified",
    "LSB-justified 16 bits in, MSB-justified out", "LSB-justified 18 bits in, MSB-justified out",
    "LSB-justified 20 bits in, MSB-justified out",
};
}  // namespace

// The DAC takes its timing from the system clock, which must be the ratio
// STATUS selects and locked to the frame rate. It reads a channel from one
// bit clock after the LRCK edge (IIS), from the edge (MSB-justified), or
// the bits that end at the next edge (LSB-justified): the interface sends
// 16 bits from one bit after the edge (IIS) or from it (MSB-justified), and
// fills the rest of the slot with zeros, so only an MSB-justified stream in
// slots of 16 bit clocks reads the same LSB-justified. A stream read
// elsewhere than it was put is not decoded.
void Uda1341::check_stream()
{
    // A stopped stream is not decoded, but it is no mismatch either, so nothing is told. This also
    // guards the division below.
    if (frame_rate_ <= 0) {
        decodes_ = false;
        return;
    }
    unsigned want = st_.fs_ratio();
    double have = system_clock_hz_ / frame_rate_;
    // Half an fs of slack absorbs rounding in the rates: 11289600 Hz over 44100 Hz is 256. A ratio
    // of 0, the unused code, fails whatever the clock.
    bool clock_ok = want != 0 && std::fabs(have - want) <= 0.5;
    unsigned in = st_.input_format & 7;
    bool lsb16 = in == 1 || in == 5;
    bool format_ok = msb_justified_ ? in == 4 || (lsb16 && slot_bits_ == 16) : in == 0;
    if (!clock_ok) {
        char b[200];
        std::snprintf(b, sizeof b, "system clock is %.1f fs but STATUS selects %s: the codec plays nothing", have,
                      want ? (std::to_string(want) + " fs").c_str() : "the unused code 11");
        ctx_.diag.guest_error(kName, b);
    }
    if (!format_ok)
        ctx_.diag.guest_error(kName, std::string("the interface sends ") + (msb_justified_ ? "MSB-justified" : "IIS") +
                                         " format in slots of " + std::to_string(slot_bits_) +
                                         " bit clocks but STATUS selects input format " + std::to_string(in) + " (" +
                                         kInputFormats[in] + "): the codec plays nothing");
    decodes_ = clock_ok && format_ok;
}

int16_t Uda1341::play(int16_t sample) const
{
    if (!decodes_ || !st_.dac_on() || st_.mute || gain_ == 0.0) return 0;
    // The product can leave the 16-bit range: 20000 at +6 dB is about 39905 and clips to 32767.
    double v = double(sample) * gain_;
    return clamp16(st_.dac_inverted ? -v : v);
}

int16_t Uda1341::capture(int16_t input) const
{
    if (!decodes_ || !st_.adc_on()) return 0;
    // Negating as a double and clamping turns -32768 into 32767 instead of overflowing.
    return st_.adc_inverted ? clamp16(-double(input)) : input;
}

template <class Self, class Io>
void Uda1341::fields(Self& self, Io& io)
{
    auto& s = self.st_;
    // The order here is the snapshot's layout, for writing and reading alike.
    io.fields(s.selected, s.data_type, s.system_clock, s.input_format, s.dc_filter, s.resets, s.output_gain_6db,
              s.input_gain_6db, s.adc_inverted, s.dac_inverted, s.double_speed, s.power, s.volume, s.bass, s.treble,
              s.peak_after_tone, s.deemphasis, s.mute, s.tone_mode, s.extended, s.extended_address);
    io.fields(self.gain_, self.frame_rate_, self.data_, self.mode_, self.clock_, self.bits_, self.shift_, self.t_rise_,
              self.t_fall_, self.t_mode_, self.t_data_, self.t_byte_end_);
    io.fields(self.system_clock_hz_, self.msb_justified_, self.slot_bits_, self.decodes_);
}

void Uda1341::save(StateWriter& w) const
{
    fields(*this, w);
    w.put(uint64_t(log_.size()));
    w.put(uint64_t(violations_.size()));
    w.put(observed_);
}

void Uda1341::load(StateReader& r)
{
    fields(*this, r);
    // These two are checked because they are used as an array index and a shift count.
    r.check_range(st_.extended_address, -1, int(st_.extended.size()) - 1, "codec extended address");
    r.check_range(bits_, 0u, 7u, "L3 bit count");
    if (size_t n = size_t(r.get<uint64_t>()); n < log_.size()) log_.resize(n);
    if (size_t n = size_t(r.get<uint64_t>()); n < violations_.size()) violations_.resize(n);
    r.get(observed_);
}

}  // namespace kavio
