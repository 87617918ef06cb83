/*
 * Hands BDMA channel 0 to one interrupt handler and takes it back; the caller programs the
 * transfers itself, after bdma0_init and bdma0_open.
 */
#include "dma.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

extern "C" void bdma0_init(void)
{
    CLKCON |= 0x80;   // BDMA clock
    BDCON0 = 0;
    BDISRC0 = 0;
    BDIDES0 = 0;
    BDICNT0 = 0;
}

extern "C" void bdma0_open(void (*isr)(void))
{
    pISR_BDMA0 = (uint32)isr;
    I_ISPC = BIT_BDMA0;   // drop a request left pending from before
    // Unmasked last, when the vector already points at isr.
    INTMSK &= ~(BIT_GLOBAL | BIT_BDMA0);
}

extern "C" void bdma0_close(void)
{
    INTMSK |= BIT_BDMA0;
    pISR_BDMA0 = (uint32)isr_BDMA0_dummy;
}
