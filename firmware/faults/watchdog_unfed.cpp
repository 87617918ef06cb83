// Misbehaving firmware: turns the watchdog on and never feeds it.
#include "s3c44b0x.h"

int main(void)
{
    WTDAT = 0x100;
    WTCNT = 0x100;
    WTCON = (0 << 8) | (1 << 5) | (1 << 0);   // prescaler 1, enabled, 1/16, reset on time-out
    for (;;)
        ;
}
