// The benchmark command's registry: each benchmark prints its figures, each
// with what it is compared against, as "name: value unit (comparison)".
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kavio {
class Board;
}

namespace kavio::bench {

struct Entry {
    std::string name;
    std::function<void()> run;
};

std::vector<Entry>& registry();

struct Registrar {
    Registrar(const char* name, std::function<void()> fn) { registry().push_back(Entry{name, std::move(fn)}); }
};

// Wall-clock seconds of a piece of work.
template <class F>
double wall_seconds(F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Paths of the built firmware and media.
std::string firmware(const char* name);
std::string build_dir();

// The player's guided tour, its first 60 s, on a board with the player and
// its media loaded, with no captures.
void run_tour(Board& board);

void figure(const std::string& name, double value, const char* unit, const std::string& compared_to);
// A result that must not happen (runs that disagree): told, and the command
// exits with 1.
void fail(const std::string& what);
bool failed();

}  // namespace kavio::bench

#define KAVIO_BENCH_CAT2(a, b) a##b
#define KAVIO_BENCH_CAT(a, b) KAVIO_BENCH_CAT2(a, b)
#define KAVIO_BENCH(name)                                                                      \
    static void KAVIO_BENCH_CAT(bench_fn_, __LINE__)();                                        \
    static ::kavio::bench::Registrar KAVIO_BENCH_CAT(bench_reg_, __LINE__)(name, &KAVIO_BENCH_CAT(bench_fn_, __LINE__)); \
    static void KAVIO_BENCH_CAT(bench_fn_, __LINE__)()
