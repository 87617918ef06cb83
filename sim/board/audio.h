// The board's analogue audio ends: what comes out of the codec (every
// sample as it left the IIS FIFO and as the DAC played it, with its time;
// writable as a WAV file at the interface's frame rate) and what goes into
// it (a generated tone, or the frames of an audio file).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/time.h"

namespace kavio {

class StateWriter;
class StateReader;


class AudioOut {
public:
    struct Sample {
        Picos time;          // the slot started on the wire
        Picos frame_start;   // its LRCK frame started
        int16_t raw;         // as it left the IIS transmit FIFO
        int16_t played;      // after the codec's volume, mute, polarity and power
        uint8_t channel;     // 0 left, 1 right
    };
    // Samples kept in memory beyond this are counted, not kept (about 4.5
    // minutes of stereo at 15625 frames per second). A listener sees them all.
    static constexpr size_t kLimit = size_t(1) << 23;

    // Samples in the order they played.
    void record(std::span<const Sample> s);
    void record(const Sample& s) { record(std::span<const Sample>(&s, 1)); }
    // Every sample, as it is played (e.g. streamed into a file), in batches
    // of those played since the last; it stays across clear() and board
    // resets.
    using Listener = std::function<void(std::span<const Sample>)>;
    void on_played(Listener fn) { listener_ = std::move(fn); }
    // Whether samples are kept in memory (samples(), raw()); default on.
    void set_keep(bool keep) { keep_ = keep; }
    void set_frame_period(Picos p) { frame_period_ = p; }
    void clear();
    // The state (state_io.h). Logs of what happened keep only their
    // length: a restore takes back what came after.
    void save(StateWriter& w) const;
    void load(StateReader& r);

    const std::vector<Sample>& samples() const { return samples_; }
    size_t dropped() const { return dropped_; }
    Picos frame_period() const { return frame_period_; }
    // The raw samples of one channel, in order.
    std::vector<int16_t> raw(int channel) const;

    // The stream from its first frame to its last, interleaved stereo at
    // the frame rate: the played samples, or the raw ones as they left the
    // FIFO; frames in which nothing was played are silent. Empty when
    // nothing was played.
    std::vector<int16_t> frames(bool played = true) const;
    // When the first of those frames started (0 when nothing was played).
    Picos first_frame_start() const { return samples_.empty() ? 0 : samples_.front().frame_start; }

    // The played frames as a 16-bit stereo WAV file. Throws
    // std::runtime_error naming the file and the problem.
    void write_wav(const std::string& path) const;

private:
    Listener listener_;
    Picos told_ = 0;          // the last sample the listener had
    bool told_any_ = false;
    bool keep_ = true;
    std::vector<Sample> samples_;
    size_t dropped_ = 0;
    Picos frame_period_ = 0;
};

class AudioIn {
public:
    // The default input: a sine tone per channel.
    static constexpr double kToneLeftHz = 440.0, kToneRightHz = 660.0;
    static constexpr int kToneAmplitude = 8000;

    void set_tone(double left_hz, double right_hz, int amplitude);
    // Reads the frames of an audio file (any format libsndfile reads; mono
    // feeds both channels). They play at the file's own rate and repeat.
    // Throws std::runtime_error naming the file and the problem.
    void load_file(const std::string& path);
    bool from_file() const { return !frames_.empty(); }

    // The input level of a channel at a moment: the file frame current then,
    // without interpolation, or the tone's value.
    int16_t sample(Picos t, int channel) const;

private:
    double left_hz_ = kToneLeftHz, right_hz_ = kToneRightHz;
    int amplitude_ = kToneAmplitude;
    std::vector<int16_t> frames_;   // interleaved stereo
    uint64_t rate_ = 0;
};

}  // namespace kavio
