// The simulator's speed benchmark workloads, chosen by `mode`: CPU-bound
// integer code that loads and stores as programs do (a table-driven CRC-32
// over a buffer it fills, sorting, matrix products, linked-list processing),
// the memory-bound delay loop, and nothing (for the start-up time of
// another emulator). The same code also runs on the reference emulator's
// board (qemu_start.s); `mode` is then set at build time. Every run ends in
// bench_done with its checksum in `result`.
#include "common_types.h"

#ifndef BENCH_MODE
#define BENCH_MODE 0
#endif

extern "C" {
constinit volatile uint32 mode = BENCH_MODE;
constinit volatile uint32 result = 0;

void __attribute__((noinline, weak)) bench_done(void)
{
    for (;;)
        ;
}
}

namespace {

constexpr uint32 kWords = 16384;
constinit uint32 buffer[kWords] = {};
constinit uint32 crc_table[256] = {};

struct Node {
    Node* next;
    uint32 value;
};
constexpr uint32 kNodes = 8192;
constinit Node nodes[kNodes] = {};

constexpr int kN = 40;
constinit int32 ma[kN][kN] = {}, mb[kN][kN] = {}, mc[kN][kN] = {};

uint32 lcg(uint32& s)
{
    s = s * 1664525u + 1013904223u;
    return s;
}

uint32 __attribute__((noinline)) crc_run(uint32 rounds)
{
    for (uint32 n = 0; n < 256; n++) {
        uint32 c = n;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        crc_table[n] = c;
    }
    uint32 seed = 1, crc = 0xFFFFFFFF;
    for (uint32 r = 0; r < rounds; r++) {
        for (uint32 i = 0; i < kWords; i++) buffer[i] = lcg(seed);
        const uint8* bytes = reinterpret_cast<const uint8*>(buffer);
        for (uint32 i = 0; i < kWords * 4; i++) crc = crc_table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

uint32 __attribute__((noinline)) sort_run(uint32 rounds)
{
    uint32 seed = 7, sum = 0;
    for (uint32 r = 0; r < rounds; r++) {
        for (uint32 i = 0; i < kWords; i++) buffer[i] = lcg(seed) >> 8;
        // Shell sort with Ciura's gaps.
        static constexpr uint32 gaps[] = {1750, 701, 301, 132, 57, 23, 10, 4, 1};
        for (uint32 gap : gaps)
            for (uint32 i = gap; i < kWords; i++) {
                uint32 v = buffer[i], j = i;
                for (; j >= gap && buffer[j - gap] > v; j -= gap) buffer[j] = buffer[j - gap];
                buffer[j] = v;
            }
        for (uint32 i = 0; i < kWords; i += 97) sum = sum * 31 + buffer[i];
    }
    return sum;
}

uint32 __attribute__((noinline)) matrix_run(uint32 rounds)
{
    uint32 seed = 3;
    for (int i = 0; i < kN; i++)
        for (int j = 0; j < kN; j++) {
            ma[i][j] = int32(lcg(seed) >> 24) - 128;
            mb[i][j] = int32(lcg(seed) >> 24) - 128;
        }
    uint32 sum = 0;
    for (uint32 r = 0; r < rounds; r++) {
        for (int i = 0; i < kN; i++)
            for (int j = 0; j < kN; j++) {
                int32 acc = 0;
                for (int k = 0; k < kN; k++) acc += ma[i][k] * mb[k][j];
                mc[i][j] = acc;
            }
        // The product feeds the next round, so no round can be left out.
        for (int i = 0; i < kN; i++) {
            ma[i][r % kN] = mc[i][(r * 7) % kN] >> 8;
            sum += uint32(mc[i][i]);
        }
    }
    return sum;
}

uint32 __attribute__((noinline)) list_run(uint32 rounds)
{
    uint32 seed = 11;
    // A list threaded through the pool in a scrambled order.
    for (uint32 i = 0; i < kNodes; i++) nodes[i].value = lcg(seed) >> 16;
    Node* head = nullptr;
    for (uint32 i = 0; i < kNodes; i++) {
        Node* n = &nodes[(i * 2953) % kNodes];
        n->next = head;
        head = n;
    }
    uint32 sum = 0;
    for (uint32 r = 0; r < rounds; r++) {
        Node* rev = nullptr;   // reverse it
        while (head) {
            Node* next = head->next;
            head->next = rev;
            rev = head;
            head = next;
        }
        head = rev;
        for (Node* n = head; n; n = n->next) {   // update and sum it
            n->value = n->value * 3 + r;
            sum += n->value;
        }
    }
    return sum;
}

void __attribute__((noinline)) delay(uint32 n)
{
    volatile uint32 i = n;
    while (i != 0)
        i = i - 1;
}

}  // namespace

int main(void)
{
    switch (mode) {
    case 0: result = crc_run(96); break;
    case 1: result = sort_run(48); break;
    case 2: result = matrix_run(240); break;
    case 3: result = list_run(4800); break;
    case 4: delay(4000000); break;
    default: break;
    }
    bench_done();
    return 0;
}
