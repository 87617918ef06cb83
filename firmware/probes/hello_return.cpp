// A well-behaved image for the simulator's command tests: prints a line and
// returns from main, which ends the run normally.
#include "system.h"
#include "uart.h"

int main(void)
{
    sys_init();
    uart0_puts("probe: last words before main returns\n");
    return 0;
}
