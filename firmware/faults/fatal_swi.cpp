// Misbehaving firmware, set up as the library sets a board up: a software
// interrupt no handler was given for reaches the library's reporting
// handler, which tells it on the console and flashes the display for ever.
#include "system.h"

int main(void)
{
    sys_init();
    __asm__ volatile("swi 0");
    for (;;)
        ;
}
