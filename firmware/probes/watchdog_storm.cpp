// Misbehaving firmware: makes the watchdog reset the board every 2 us (one
// 1/16 tick of the 8 MHz clock), after marking a word of SDRAM that the
// reset must clear again.
#include "common_types.h"
#include "s3c44b0x.h"

extern "C" volatile uint32 storm_marks[];
volatile uint32 storm_marks[1024] __attribute__((section(".bss")));

int main(void)
{
    volatile uint32 *far = (volatile uint32 *)0x0c600000;
    *far = *far + 1;   // zero after every reset, so 1 here each time
    storm_marks[512] = storm_marks[512] + 1;
    WTDAT = 1;
    WTCNT = 1;
    WTCON = (0 << 8) | (1 << 5) | (1 << 0);   // prescaler 0, enabled, 1/16, reset on time-out
    for (;;)
        ;
}
