// Virtual time of the simulated board. One unit is a picosecond, so that the
// cycle of every clock the board uses (8 MHz, 64 MHz, 4 MHz codec clock) is a
// whole number of units and clock changes never warp device timing.
#pragma once

#include <cstdint>

namespace kavio {

using Picos = uint64_t;

constexpr Picos kNever = UINT64_MAX;
constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;

constexpr Picos ns(uint64_t n) { return n * 1000ull; }
constexpr Picos us(uint64_t n) { return n * 1'000'000ull; }
constexpr Picos ms(uint64_t n) { return n * 1'000'000'000ull; }
constexpr Picos seconds(uint64_t n) { return n * kPicosPerSecond; }
constexpr double to_seconds(Picos t) { return double(t) / double(kPicosPerSecond); }
constexpr double to_ms(Picos t) { return double(t) / 1e9; }

// Period of a clock of `hz`, rounded to the nearest picosecond.
constexpr Picos period_of(uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

}  // namespace kavio
