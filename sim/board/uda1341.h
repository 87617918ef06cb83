// The board's UDA1341TS codec behind its three L3 pins: PA9 L3DATA, PB4
// L3MODE, PB5 L3CLOCK. It watches the pins, takes a bit on each rising
// L3CLOCK edge, least significant bit first, and treats a byte clocked with
// L3MODE low as an address (device 000101 plus a data type; any other
// device deselects it) and with L3MODE high as data for the selected group.
// It applies STATUS (reset, system clock, input format, DC filter; gains,
// polarities, double speed, converter power) and DATA0 (volume, bass and
// treble, peak position, de-emphasis, mute, tone mode, extended registers),
// checks every bus timing against the data sheet's minimums in virtual time,
// and logs the decoded bytes. On the audio side it turns the IIS samples
// into what its DAC plays (volume, mute, polarity, power) and passes what
// its ADC takes in. It decodes a stream only while the system clock the IIS
// gives it is the ratio STATUS selects and it reads the samples where the
// interface puts them (IIS format in IIS format; MSB-justified in
// MSB-justified, or in LSB-justified 16 bits when a slot is 16 bit clocks
// long); otherwise its DAC plays nothing and its ADC sends silence, and the
// mismatch is told (on the board the result is noise or nothing; which is
// not known).
// Not modelled: DATA1 (reading the peak level), bass, treble and
// de-emphasis filtering, the soft-mute ramp (mute is immediate), the ADC's
// gains, mixer and AGC, double speed.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/device.h"
#include "soc/ports.h"

namespace kavio {

class StateWriter;
class StateReader;


namespace uda1341 {
constexpr int kL3DataPin = 9;    // port A
constexpr int kL3ModePin = 4;    // port B
constexpr int kL3ClockPin = 5;   // port B
constexpr unsigned kDeviceAddress = 0x05;   // 000101
constexpr unsigned kTypeData0 = 0, kTypeData1 = 1, kTypeStatus = 2;

// L3 timing minimums, unconfirmed: recalled from the data sheet's table.
// Set-up and hold of L3MODE are measured to the first falling and from the
// last rising clock edge of a byte, the halt from the last rising edge of a
// byte to the first falling edge of the next.
enum Timing { kClockHigh, kClockLow, kClockCycle, kModeSetup, kModeHold, kDataSetup, kDataHold, kHalt, kTimings };
struct TimingLimit {
    const char* name;
    Picos minimum;
};
constexpr TimingLimit kTimingLimits[kTimings] = {
    {"L3CLOCK high time", ns(250)},
    {"L3CLOCK low time", ns(250)},
    {"L3CLOCK cycle time", ns(500)},
    {"L3MODE set-up before the first clock of a byte", ns(190)},
    {"L3MODE hold after the last clock of a byte", ns(190)},
    {"L3DATA set-up before the rising clock", ns(190)},
    {"L3DATA hold after the rising clock", ns(30)},
    {"halt between bytes", ns(190)},
};
// The L3 clock may run at most at 64 times the frame rate, while the codec
// is clocked.
constexpr unsigned kMaxL3ClockPerFs = 64;

// Output attenuation of a volume code in dB (0 = 0 dB, loudest); silent
// codes give -infinity. The data sheet's table: 0 dB for 0 and 1, 1 dB steps
// down to -50 dB at 51, then -52, -54, -57, -60 and -66 dB, and mute for 62
// and 63. Unconfirmed: that each coarse step holds for two codes (52-53,
// 54-55, ...), which is how twelve codes share five steps and mute.
double volume_gain_db(unsigned code);
}  // namespace uda1341

struct CodecState {
    // Interface
    bool selected = false;
    unsigned data_type = 0;
    // STATUS, bit 7 = 0
    unsigned system_clock = 0;   // SC1:SC0: 00 512 fs, 01 384 fs, 10 256 fs
    unsigned input_format = 0;   // IF2:IF0: 000 IIS
    bool dc_filter = false;
    unsigned resets = 0;         // bytes received with the reset bit set
    // STATUS, bit 7 = 1
    bool output_gain_6db = false, input_gain_6db = false;
    bool adc_inverted = false, dac_inverted = false, double_speed = false;
    unsigned power = 0;          // bit 0 DAC, bit 1 ADC
    // DATA0
    unsigned volume = 0;         // attenuation code, 0 loudest
    unsigned bass = 0, treble = 0;
    bool peak_after_tone = false;
    unsigned deemphasis = 0;
    bool mute = false;
    unsigned tone_mode = 0;
    std::array<uint8_t, 8> extended{};
    int extended_address = -1;   // none selected yet

    bool dac_on() const { return power & 1; }
    bool adc_on() const { return power & 2; }
    unsigned fs_ratio() const;   // the system clock in fs, 0 for the unused code
    double output_gain_db() const;
};

class Uda1341 {
public:
    struct L3Byte {
        Picos time;
        bool address;
        uint8_t value;
    };
    struct Violation {
        Picos time;
        uda1341::Timing which;
        Picos measured, minimum;
    };

    Uda1341(BoardContext& ctx, Ports& ports);

    // Power-on: registers at their defaults, logs cleared.
    void reset();
    // The state (state_io.h). Logs of what happened keep only their
    // length: a restore takes back what came after.
    void save(StateWriter& w) const;
    void load(StateReader& r);

    const CodecState& state() const { return st_; }
    const std::vector<L3Byte>& l3_log() const { return log_; }
    void clear_l3_log() { log_.clear(); }
    const std::vector<Violation>& violations() const { return violations_; }
    // Shortest time seen for each timing, kNever if it never occurred.
    Picos observed(uda1341::Timing t) const { return observed_[t]; }
    Picos minimum(uda1341::Timing t) const;

    // Told just before a setting changes, so that audio already played is
    // accounted with the settings it was played with.
    void on_change(std::function<void()> fn) { change_ = std::move(fn); }

    // The clocks the IIS gives the codec, or none while stopped; a channel
    // slot lasts `slot_bits` bit clocks.
    void set_clocks(double frame_rate, double system_clock_hz, bool msb_justified, unsigned slot_bits = 16);
    void clear_clocks()
    {
        frame_rate_ = 0;
        decodes_ = false;
    }
    // Whether the codec can decode the stream it is clocked with.
    bool decodes() const { return decodes_; }

    // The DAC's output for an IIS sample, and the ADC's sample of an input level.
    int16_t play(int16_t sample) const;
    int16_t capture(int16_t input) const;

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    void pins_changed(Port p, uint32_t before, uint32_t after);
    void data_edge(bool level);
    void mode_edge(bool level);
    void clock_edge(bool level);
    void check(uda1341::Timing t, Picos measured);
    void byte_done(uint8_t v, bool address);
    void apply_status(uint8_t v);
    void apply_data0(uint8_t v);
    void check_stream();
    void reset_registers();
    void gain_changed();
    void changing();

    BoardContext& ctx_;
    Ports& ports_;
    CodecState st_;
    double gain_ = 1.0;   // linear output gain, 0 when silent
    double frame_rate_ = 0;
    double system_clock_hz_ = 0;
    bool msb_justified_ = false;
    unsigned slot_bits_ = 0;
    bool decodes_ = false;   // clocked, at the selected ratio, in the selected format

    bool data_ = false, mode_ = false, clock_ = false;
    unsigned bits_ = 0;
    uint8_t shift_ = 0;
    Picos t_rise_ = kNever, t_fall_ = kNever, t_mode_ = kNever, t_data_ = kNever, t_byte_end_ = kNever;

    std::vector<L3Byte> log_;
    std::vector<Violation> violations_;
    std::array<Picos, uda1341::kTimings> observed_;
    std::function<void()> change_;
};

}  // namespace kavio
