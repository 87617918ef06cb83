// The three default songs, synthesised at the board's rate: a calm harbour
// morning (pads, waves, a far bell and a gull), a jig in D major (fiddle,
// drone, bass, guitar and frame drum) and rain on a roof (hiss, drops, drips
// and a far rumble). Everything stays below 7 kHz, peaks at -3 dBFS and fades
// in and out, so there are no clicks at the ends.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "default_set.h"
#include "detmath.h"

namespace kavio::media {

namespace {

using det::kPi;
using det::kTwoPi;

constexpr double kRate = kSongRate;
constexpr int kFrames = int(kSongFrames);
constexpr double kLength = kFrames / kRate;  // 5.632 s
constexpr double kTopFrequency = 6800.0;     // no partial above this

struct Stereo {
    std::vector<double> l = std::vector<double>(kFrames, 0.0);
    std::vector<double> r = std::vector<double>(kFrames, 0.0);

    // Adds a mono sample at frame i, panned with constant power (-1 left .. 1 right).
    void add(int i, double v, double pan)
    {
        if (i < 0 || i >= kFrames) return;
        const double a = (pan + 1.0) * kPi / 4;
        l[i] += v * det::cos(a);
        r[i] += v * det::sin(a);
    }
};

double midi_hz(double note) { return 440.0 * det::exp((note - 69.0) / 12.0 * 0.69314718055994530942); }

int frame_at(double seconds) { return int(std::floor(seconds * kRate)); }

// Second-order filter sections (the usual audio cookbook forms).
class Biquad {
public:
    static Biquad lowpass(double f, double q) { return make(f, q, 0); }
    static Biquad highpass(double f, double q) { return make(f, q, 1); }
    static Biquad bandpass(double f, double q) { return make(f, q, 2); }

    double operator()(double x)
    {
        const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    static Biquad make(double f, double q, int kind)
    {
        const double w = kTwoPi * f / kRate, c = det::cos(w), alpha = det::sin(w) / (2 * q);
        Biquad b;
        const double a0 = 1 + alpha;
        if (kind == 0) {
            b.b0_ = (1 - c) / 2 / a0;
            b.b1_ = (1 - c) / a0;
            b.b2_ = b.b0_;
        } else if (kind == 1) {
            b.b0_ = (1 + c) / 2 / a0;
            b.b1_ = -(1 + c) / a0;
            b.b2_ = b.b0_;
        } else {
            b.b0_ = alpha / a0;
            b.b1_ = 0;
            b.b2_ = -alpha / a0;
        }
        b.a1_ = -2 * c / a0;
        b.a2_ = (1 - alpha) / a0;
        return b;
    }
    double b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Amplitude envelope: linear-in-power attack, then hold, then an exponential
// release with time constant `release` once the note is let go.
double envelope(double t, double attack, double length, double release)
{
    if (t < 0) return 0;
    double a = t < attack ? det::smoothstep(0, attack, t) : 1.0;
    if (t > length) a *= det::exp(-(t - length) / release);
    return a;
}

// A harmonic tone whose partial k has amplitude weight(k, frequency).
template <class Weight>
double harmonic(double phase, double f0, int max_partials, Weight weight)
{
    double s = 0;
    for (int k = 1; k <= max_partials && k * f0 < kTopFrequency; ++k)
        s += weight(k, k * f0) * det::sin(kTwoPi * k * phase);
    return s;
}

// Final touches shared by all songs: a high-pass that removes any offset, a
// gentle low-pass that keeps the top octave clean, fades at both ends, peak
// at -3 dBFS, 16-bit samples.
SongSamples finish(Stereo& s, double fade_in, double fade_out)
{
    for (auto* ch : {&s.l, &s.r}) {
        Biquad dc = Biquad::highpass(25, 0.7);
        Biquad a = Biquad::lowpass(6600, 0.6), b = Biquad::lowpass(7000, 0.6);
        for (double& v : *ch) v = b(a(dc(v)));
    }
    double peak = 1e-9;
    for (int i = 0; i < kFrames; ++i) {
        const double t = i / kRate;
        const double g = det::smoothstep(0, fade_in, t) * det::smoothstep(0, fade_out, kLength - t);
        s.l[i] *= g;
        s.r[i] *= g;
        peak = std::max({peak, std::fabs(s.l[i]), std::fabs(s.r[i])});
    }
    const double gain = 0.7079 / peak;  // -3 dBFS
    SongSamples out(kSongSamples);
    for (int i = 0; i < kFrames; ++i) {
        out[2 * i] = to_int16(s.l[i] * gain);
        out[2 * i + 1] = to_int16(s.r[i] * gain);
    }
    return out;
}

// ---- Song 1: Harbour Morning ------------------------------------------------

SongSamples harbour_morning()
{
    Stereo s;
    det::Rng rng(0x4841524255ull);

    // Slow pads: D major 9, G major 7 over D, back to D major 9 added sixth.
    struct Chord {
        double start, length;
        std::vector<double> notes;
    };
    const std::vector<Chord> chords = {
        {0.0, 2.2, {50, 57, 61, 64, 66}},
        {2.0, 1.9, {50, 55, 59, 62, 66}},
        {3.8, 1.7, {50, 57, 62, 64, 69}},
    };
    for (const Chord& c : chords) {
        for (size_t n = 0; n < c.notes.size(); ++n) {
            for (int d = -1; d <= 1; ++d) {  // three slightly detuned voices spread in space
                const double f = midi_hz(c.notes[n] + d * 0.06);
                const double pan = 0.55 * d + 0.1 * (double(n) - 2) / 2;
                double phase = rng.uniform();
                const int i0 = frame_at(c.start), i1 = std::min(kFrames, frame_at(c.start + c.length + 2.5));
                for (int i = i0; i < i1; ++i) {
                    const double t = (i - i0) / kRate;
                    const double env = envelope(t, 0.9, c.length, 0.6);
                    const double breathe = 1.0 + 0.12 * det::sin(kTwoPi * (0.23 * t + 0.1 * n));
                    const double v = harmonic(phase, f, 6, [](int k, double fk) {
                        return (1.0 / (k * k)) * (fk < 1500 ? 1.0 : 1500 / fk);
                    });
                    s.add(i, 0.05 * env * breathe * v, pan);
                    phase += f / kRate;
                    if (phase >= 1) phase -= 1;
                }
            }
        }
    }

    // Waves: low-passed noise swelling in slow surges, one per side, a little
    // apart in time, with a brighter wash on each crest.
    for (int side = 0; side < 2; ++side) {
        Biquad lp = Biquad::lowpass(520, 0.7), lp2 = Biquad::lowpass(700, 0.7);
        Biquad wash = Biquad::bandpass(2400, 0.8);
        const double offset = side * 0.9;
        for (int i = 0; i < kFrames; ++i) {
            const double t = i / kRate;
            double surge = 0.25;
            for (double crest : {1.2 + offset, 3.9 + offset}) {
                const double u = t - crest;
                surge += u < 0 ? det::exp(-u * u / 0.9) : det::exp(-u * u / 0.35) * 0.95 + 0.05;
            }
            const double n = rng.bipolar();
            const double body = lp2(lp(n)) * 1.6;
            const double hiss = wash(n) * 0.08 * surge * surge;
            const double v = 0.25 * surge * body + 0.6 * hiss;
            if (side == 0) s.l[i] += v;
            else s.r[i] += v;
        }
    }

    // A slow, soft flute-like tune over the pads.
    struct Tone {
        double start, pitch, length;
    };
    const Tone tune[] = {{0.45, 78, 0.8}, {1.3, 76, 0.45}, {1.8, 74, 1.0}, {2.95, 71, 0.55},
                         {3.55, 73, 0.45}, {4.05, 74, 1.3}};
    for (const Tone& n : tune) {
        const double f = midi_hz(n.pitch);
        double phase = 0;
        const int i0 = frame_at(n.start), i1 = std::min(kFrames, frame_at(n.start + n.length + 1.0));
        for (int i = i0; i < i1; ++i) {
            const double t = (i - i0) / kRate;
            const double env = envelope(t, 0.14, n.length, 0.18);
            const double v = det::sin(kTwoPi * phase) + 0.18 * det::sin(2 * kTwoPi * phase) +
                             0.05 * det::sin(3 * kTwoPi * phase);
            s.add(i, 0.07 * env * v, 0.25);
            phase += f * (1.0 + 0.003 * det::smoothstep(0.2, 0.5, t) * det::sin(kTwoPi * 4.6 * t)) / kRate;
            if (phase >= 1) phase -= 1;
        }
    }

    // A far harbour bell: inharmonic partials, the high ones dying first, a
    // little dulled by distance.
    const double bell_ratios[] = {0.56, 0.92, 1.19, 1.71, 2.0, 2.74, 3.0, 3.76, 4.07};
    const double bell_amps[] = {1.0, 0.67, 1.0, 1.8, 2.67, 1.67, 1.46, 1.33, 1.33};
    const double bell_decay[] = {3.0, 2.4, 1.6, 1.2, 1.0, 0.7, 0.6, 0.45, 0.35};
    for (double start : {0.7, 3.3}) {
        const double f = midi_hz(67);  // G4
        const int i0 = frame_at(start);
        for (int i = i0; i < kFrames; ++i) {
            const double t = (i - i0) / kRate;
            double v = 0;
            for (int p = 0; p < 9; ++p)
                v += bell_amps[p] * det::exp(-t / bell_decay[p]) * det::sin(kTwoPi * f * bell_ratios[p] * t);
            s.add(i, 0.016 * det::smoothstep(0, 0.004, t) * v, 0.5);
        }
    }

    // A gull, far off to the left: two falling cries.
    for (double start : {2.45, 2.95}) {
        const double dur = 0.38;
        double phase = 0;
        const int i0 = frame_at(start), i1 = frame_at(start + dur);
        for (int i = i0; i < i1; ++i) {
            const double u = (i - i0) / kRate / dur;
            const double f = 1650 - 550 * u * u + 60 * det::sin(kTwoPi * 22 * u * dur);
            const double env = det::sin(kPi * u) * det::sin(kPi * u) * (1 - 0.5 * u);
            const double v = det::sin(kTwoPi * phase) + 0.35 * det::sin(kTwoPi * 2 * phase) +
                             0.12 * det::sin(kTwoPi * 3 * phase);
            s.add(i, 0.035 * env * v, -0.6);
            phase += f / kRate;
        }
    }
    return finish(s, 0.06, 0.5);
}

// ---- Song 2: Copper Kettle Jig ----------------------------------------------

SongSamples copper_kettle_jig()
{
    Stereo s;
    det::Rng rng(0x4A49475Aull);

    // Five bars of 6/8; a note is (pitch, length in eighths).
    constexpr double kStart = 0.06;
    constexpr double kEighth = 0.1845;
    struct Note {
        double pitch;
        int eighths;
    };
    const std::vector<Note> tune = {
        {74, 1}, {78, 1}, {81, 1}, {86, 1}, {81, 1}, {78, 1},  // D F# A | D' A F#
        {79, 1}, {83, 1}, {79, 1}, {78, 1}, {81, 1}, {78, 1},  // G B G | F# A F#
        {76, 1}, {78, 1}, {79, 1}, {81, 1}, {83, 1}, {85, 1},  // E F# G | A B C#'
        {86, 1}, {85, 1}, {83, 1}, {81, 1}, {78, 1}, {76, 1},  // D' C#' B | A F# E
        {74, 1}, {78, 1}, {76, 1}, {74, 3},                    // D F# E | D.
    };

    // Fiddle: a bowed, saw-like tone shaped by body resonances, with vibrato
    // that sets in on longer notes.
    auto body = [](int k, double fk) {
        const double a = (fk - 650) / 320, b = (fk - 2900) / 1100;
        return (1.0 / k) * (0.5 + 0.9 * det::exp(-a * a) + 0.55 * det::exp(-b * b)) * (fk > 4500 ? 4500 / fk : 1.0);
    };
    int eighth = 0;
    double phase = 0;
    for (const Note& n : tune) {
        const double t0 = kStart + eighth * kEighth;
        const double len = n.eighths * kEighth;
        const double f = midi_hz(n.pitch);
        const int i0 = frame_at(t0), i1 = std::min(kFrames, frame_at(t0 + len + 0.25));
        const double accent = eighth % 3 == 0 ? 1.15 : 0.95;
        for (int i = i0; i < i1; ++i) {
            const double t = (i - i0) / kRate;
            const double vib = 1.0 + 0.004 * det::smoothstep(0.12, 0.3, t) * det::sin(kTwoPi * 5.8 * t);
            const double env = envelope(t, 0.018, len * 0.92, 0.035) * (1.0 + 0.1 * det::smoothstep(0, len, t));
            s.add(i, 0.16 * accent * env * harmonic(phase, f, 30, body), -0.2);
            phase += f * vib / kRate;
            if (phase >= 1) phase -= 1;
        }
        eighth += n.eighths;
    }

    // Drone on D and A, as a second fiddle string or a pipe would hold it.
    {
        double p1 = 0, p2 = 0;
        const double f1 = midi_hz(50), f2 = midi_hz(57);
        for (int i = 0; i < kFrames; ++i) {
            const double t = i / kRate;
            const double env = det::smoothstep(0, 0.4, t);
            const double v = harmonic(p1, f1, 10, [](int k, double) { return 1.0 / (k * k); }) +
                             0.7 * harmonic(p2, f2, 8, [](int k, double) { return 1.0 / (k * k); });
            s.l[i] += 0.045 * env * v;
            s.r[i] += 0.04 * env * v;
            p1 += f1 / kRate;
            p2 += f2 / kRate;
            if (p1 >= 1) p1 -= 1;
            if (p2 >= 1) p2 -= 1;
        }
    }

    // Accompaniment per dotted quarter: bass root on the beat, guitar chord
    // on the two eighths after it.
    struct Beat {
        double root;
        std::vector<double> chord;
    };
    const std::vector<double> D = {62, 66, 69}, G = {62, 67, 71}, A = {61, 64, 69};
    const std::vector<Beat> beats = {
        {38, D}, {45, D}, {43, G}, {38, D}, {45, A}, {45, A}, {38, D}, {45, A}, {38, D}, {38, D},
    };
    for (size_t b = 0; b < beats.size(); ++b) {
        const double tb = kStart + b * 3 * kEighth;
        // Plucked bass: harmonics that die away, the higher ones faster.
        const double fb = midi_hz(beats[b].root);
        const bool last = b + 1 == beats.size();
        for (int i = frame_at(tb); i < std::min(kFrames, frame_at(tb + (last ? 1.2 : 0.6))); ++i) {
            const double t = i / kRate - tb;
            double v = 0;
            for (int k = 1; k <= 6; ++k)
                v += det::exp(-t * (4.0 + 3.0 * k)) / k * det::sin(kTwoPi * k * fb * t);
            s.add(i, 0.22 * det::smoothstep(0, 0.004, t) * v, 0.0);
        }
        // Guitar: short strums, each string a little after the one before.
        for (int e = 1; e <= 2; ++e) {
            if (last) break;
            const double ts = tb + e * kEighth;
            for (size_t n = 0; n < beats[b].chord.size(); ++n) {
                const double f = midi_hz(beats[b].chord[n] - 12 * (n == 0));
                const double tn = ts + 0.008 * n;
                for (int i = frame_at(tn); i < std::min(kFrames, frame_at(tn + 0.16)); ++i) {
                    const double t = i / kRate - tn;
                    double v = 0;
                    for (int k = 1; k <= 8 && k * f < kTopFrequency; ++k)
                        v += det::exp(-t * (18.0 + 6.0 * k)) * (1.0 / k) * det::sin(kTwoPi * k * f * t);
                    s.add(i, (e == 1 ? 0.05 : 0.04) * det::smoothstep(0, 0.003, t) * v, 0.55);
                }
            }
        }
    }

    // Frame drum: a deep stroke on each beat, light taps on the eighths.
    for (int e = 0; e < 30; ++e) {
        const double te = kStart + e * kEighth;
        const bool beat = e % 3 == 0;
        const double level = e % 6 == 0 ? 1.0 : (beat ? 0.75 : 0.3);
        if (beat) {
            double ph = 0;
            for (int i = frame_at(te); i < std::min(kFrames, frame_at(te + 0.3)); ++i) {
                const double t = i / kRate - te;
                const double f = 55 + 45 * det::exp(-t / 0.03);
                s.add(i, 0.32 * level * det::smoothstep(0, 0.002, t) * det::exp(-t / 0.09) * det::sin(kTwoPi * ph),
                      0.05);
                ph += f / kRate;
            }
        }
        Biquad tap = Biquad::bandpass(beat ? 900 : 1700, 1.2);
        for (int i = frame_at(te); i < std::min(kFrames, frame_at(te + 0.05)); ++i) {
            const double t = i / kRate - te;
            s.add(i, 0.25 * level * det::exp(-t / 0.012) * tap(rng.bipolar()), 0.1);
        }
    }
    return finish(s, 0.02, 0.35);
}

// ---- Song 3: Rain on the roof -----------------------------------------------

SongSamples rain_on_the_roof()
{
    Stereo s;
    det::Rng rng(0x5241494Eull);

    // Steady rain: three bands of noise per side, each drifting in level on
    // its own, plus gusts that swell the whole shower.
    const double bands[3] = {900, 2100, 4300};
    const double band_gain[3] = {0.5, 0.55, 0.4};
    for (int side = 0; side < 2; ++side) {
        Biquad bp[3] = {Biquad::bandpass(bands[0], 0.7), Biquad::bandpass(bands[1], 0.8),
                        Biquad::bandpass(bands[2], 0.9)};
        Biquad hp = Biquad::highpass(250, 0.7);
        for (int i = 0; i < kFrames; ++i) {
            const double t = i / kRate;
            const double gust = 0.85 + 0.25 * det::noise(t * 0.9, side * 7.0, 11);
            const double n = hp(rng.bipolar());
            double v = 0;
            for (int b = 0; b < 3; ++b)
                v += band_gain[b] * (0.7 + 0.6 * det::noise(t * 2.5, b * 3.0 + side * 13.0, 23)) * bp[b](n);
            (side == 0 ? s.l : s.r)[i] += 0.22 * gust * v;
        }
    }

    // Drops on the roof: short ticks at random places and pitches, mostly
    // small, now and then a heavy one.
    const int drops = int(kLength * 70);
    for (int d = 0; d < drops; ++d) {
        const double td = rng.range(0, kLength);
        const double f = rng.range(1300, 5200);
        const double u = rng.uniform();
        const double size = u * u * u;
        const double decay = rng.range(0.003, 0.012);
        const double pan = rng.bipolar() * 0.9;
        for (int i = frame_at(td); i < std::min(kFrames, frame_at(td + decay * 6)); ++i) {
            const double t = i / kRate - td;
            s.add(i, (0.03 + 0.2 * size) * det::exp(-t / decay) * det::sin(kTwoPi * f * t), pan);
        }
    }

    // Drips from the gutter: a few round, lower plinks that slide up a
    // little, on the right.
    double tdrip = 0.35;
    while (tdrip < kLength - 0.2) {
        const double f = rng.range(700, 1100);
        double ph = 0;
        for (int i = frame_at(tdrip); i < std::min(kFrames, frame_at(tdrip + 0.12)); ++i) {
            const double t = i / kRate - tdrip;
            s.add(i, 0.14 * det::smoothstep(0, 0.001, t) * det::exp(-t / 0.025) * det::sin(kTwoPi * ph), 0.6);
            ph += f * (1.0 + 0.5 * det::clamp01(t / 0.03)) / kRate;
        }
        tdrip += rng.range(0.45, 0.8);
    }

    // Far thunder and the low rumble of the storm.
    {
        Biquad a = Biquad::lowpass(90, 0.7), b = Biquad::lowpass(110, 0.7);
        Biquad c = Biquad::lowpass(90, 0.7), d = Biquad::lowpass(110, 0.7);
        for (int i = 0; i < kFrames; ++i) {
            const double t = i / kRate;
            const double roll =
                t < 2.2 ? 0 : det::smoothstep(2.2, 3.0, t) * det::exp(-(t - 3.0 > 0 ? t - 3.0 : 0) / 1.4);
            const double level = 0.5 + 2.2 * roll * (0.7 + 0.3 * det::noise(t * 6, 0, 31));
            s.l[i] += 1.5 * level * b(a(rng.bipolar()));
            s.r[i] += 1.5 * level * d(c(rng.bipolar()));
        }
    }
    return finish(s, 0.08, 0.45);
}

}  // namespace

SongSamples default_song(int number)
{
    switch (number) {
    case 1: return harbour_morning();
    case 2: return copper_kettle_jig();
    case 3: return rain_on_the_roof();
    }
    throw std::invalid_argument("no default song " + std::to_string(number));
}

}  // namespace kavio::media
