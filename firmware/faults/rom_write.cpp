// Misbehaving firmware: writes into the ROM.
#include "common_types.h"

int main(void)
{
    uint32 addr = 0x00000100;
    __asm__("" : "+r"(addr));   // an address the compiler cannot see through
    *(volatile uint32 *)addr = 0x12345678;
    for (;;)
        ;
}
