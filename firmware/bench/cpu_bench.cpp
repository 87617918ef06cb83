// The simulator's speed benchmark: a CPU-bound integer workload (a bitwise
// CRC-32 over a counter) or a memory-bound delay loop, chosen by `mode`,
// which the benchmark writes before the run; both end in bench_done.
#include "common_types.h"

extern "C" {
constinit volatile uint32 mode = 0;
constinit volatile uint32 result = 0;

void __attribute__((noinline)) bench_done(void)
{
    for (;;)
        ;
}
}

static uint32 crc_rounds(uint32 rounds)
{
    uint32 crc = 0xFFFFFFFF;
    for (uint32 r = 0; r < rounds; r++)
        for (uint32 i = 0; i < 65536; i++) {
            crc ^= i;
            for (int k = 0; k < 8; k++)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    return crc;
}

static void __attribute__((noinline)) delay(uint32 n)
{
    volatile uint32 i = n;
    while (i != 0)
        i = i - 1;
}

int main(void)
{
    if (mode == 0)
        result = crc_rounds(24);
    else
        delay(4000000);
    bench_done();
    return 0;
}
