// Misbehaving firmware: unmasks the timer 0 interrupt and starts the timer
// without ever filling the handler table.
#include "s3c44b0x.h"

int main(void)
{
    INTCON = 1;             // vectored, IRQ line on
    TCNTB0 = 100;
    TCON = 0x2;             // manual update
    TCON = 0x1;             // start, one-shot
    INTMSK = ~((1u << 26) | (1u << 13)) & 0x07FFFFFF;
    __asm__ volatile("mrs r0, cpsr\n bic r0, r0, #0x80\n msr cpsr_c, r0" ::: "r0", "memory");
    for (;;)
        ;
}
