// Misbehaving firmware: reads a word from an address that is not a multiple of 4.
#include "common_types.h"

extern "C" {
constinit volatile uint32 sink = 0;
}

int main(void)
{
    uint32 value, addr = 0x0c700002;
    // A plain word load: the compiler would split a visibly unaligned access.
    __asm__ volatile("ldr %0, [%1]" : "=r"(value) : "r"(addr) : "memory");
    sink = value;
    for (;;)
        ;
}
