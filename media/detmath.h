// Maths for the generated default media. The default set must come out bit
// for bit the same on every machine, so nothing here calls libm functions
// whose last bits may differ between library versions (sin, exp, pow...):
// only +, -, *, /, sqrt and floor, which IEEE 754 fixes exactly, and the
// library is built with -ffp-contract=off so no fused multiply-add slips in.
#pragma once

#include <cmath>
#include <cstdint>

namespace kavio::media::det {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
inline double mix(double a, double b, double t) { return a + (b - a) * t; }
inline double smoothstep(double e0, double e1, double x)
{
    double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.0 - 2.0 * t);
}

// Sine to about 1e-9: reduction to [-pi/2, pi/2], then the Taylor series.
inline double sin(double x)
{
    x -= kTwoPi * std::floor(x / kTwoPi + 0.5);
    if (x > kPi / 2) x = kPi - x;
    else if (x < -kPi / 2) x = -kPi - x;
    double x2 = x * x;
    return x * (1.0 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 * (1.0 / 362880
           + x2 * (-1.0 / 39916800 + x2 * (1.0 / 6227020800.0)))))));
}
inline double cos(double x) { return sin(x + kPi / 2); }

// e^x for the envelopes and filters (|x| up to a few hundred): 2^k * e^r with
// |r| <= ln2/2 and a degree-12 series for e^r.
inline double exp(double x)
{
    if (x < -700.0) return 0.0;
    constexpr double kLn2 = 0.69314718055994530942;
    double k = std::floor(x / kLn2 + 0.5);
    double r = x - k * kLn2;
    double term = 1.0, sum = 1.0;
    for (int i = 1; i <= 12; ++i) {
        term *= r / i;
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(k));
}

// Angle of (x, y) in (-pi, pi], to about 1e-7, for radial patterns.
inline double atan2(double y, double x)
{
    double ax = std::fabs(x), ay = std::fabs(y);
    if (ax == 0.0 && ay == 0.0) return 0.0;
    double a = (ax > ay ? ay / ax : ax / ay);
    // atan(a) on [0, 1]: atan(a) = 2 atan(a / (1 + sqrt(1 + a^2))) brings a
    // below tan(pi/8), where a short series is exact enough.
    double b = a / (1.0 + std::sqrt(1.0 + a * a));
    double b2 = b * b;
    double t = b * (1.0 + b2 * (-1.0 / 3 + b2 * (1.0 / 5 + b2 * (-1.0 / 7 + b2 * (1.0 / 9
               + b2 * (-1.0 / 11 + b2 * (1.0 / 13 + b2 * (-1.0 / 15))))))));
    t *= 2.0;
    if (ay > ax) t = kPi / 2 - t;
    if (x < 0) t = kPi - t;
    return y < 0 ? -t : t;
}

// splitmix64: small, fast and fully specified, so every seed gives the same
// stream everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Uniform in [-1, 1).
    double bipolar() { return 2.0 * uniform() - 1.0; }
    int below(int n) { return static_cast<int>(uniform() * n); }

private:
    uint64_t state_;
};

// Hash of a lattice point to [0, 1), the base of the value noise below.
inline double hash2(int x, int y, uint32_t seed)
{
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(x)) * 0x8DA6B343ull
                 ^ static_cast<uint64_t>(static_cast<uint32_t>(y)) * 0xD8163841ull
                 ^ static_cast<uint64_t>(seed) * 0xCB1AB31Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<double>(h & 0xFFFFFF) / 16777216.0;
}

// Smooth value noise in [0, 1) with features about one unit apart.
inline double noise(double x, double y, uint32_t seed)
{
    double fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    double tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    double a = hash2(ix, iy, seed), b = hash2(ix + 1, iy, seed);
    double c = hash2(ix, iy + 1, seed), d = hash2(ix + 1, iy + 1, seed);
    return mix(mix(a, b, tx), mix(c, d, tx), ty);
}

// Fractal sum of noise octaves, in [0, 1).
inline double fbm(double x, double y, int octaves, uint32_t seed)
{
    double sum = 0, amp = 0.5, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * noise(x, y, seed + 101u * i);
        norm += amp;
        x = x * 2.03 + 17.1;
        y = y * 2.03 + 5.3;
        amp *= 0.5;
    }
    return sum / norm;
}

}  // namespace kavio::media::det
