// A guest that repeats one mistake for ever: a store to an address no device
// answers, from one instruction. Its reports must cost no memory.
#include "common_types.h"

int main(void)
{
    for (;;) *(volatile uint32 *)0x01c00100 = 1;
}
