#include "iis.h"

#include "dma.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

#define IISCON_START    (1 << 0)
#define IISCON_RX_READY (1 << 6)   // reads 0 while the receive FIFO holds a sample
#define IISCON_TX_READY (1 << 7)   // reads 0 while the transmit FIFO has room

#define IISMOD_DIR      0xC0
#define IISMOD_TX_RX    0xC0
#define IISMOD_TX       0x80
#define IISMOD_RX       0x40

// BDMA0 words: IISFIF as the fixed half-word side of a transfer, and the
// memory side's half-word units with an incrementing address.
#define BD_IISFIF       0x71D18010
#define BD_MEM_TO_IIS   0x50000000
#define BD_IIS_TO_MEM   0x90000000
#define BD_ONCE         0x44D00000   // IIS requests, interrupt at the end, enabled
#define BD_LOOP         0x44300000   // IIS requests, no interrupt, auto-reload, enabled

// Cleared behind the foreground's back by the end-of-block interrupt.
static constinit volatile uint8 flag = 0;
static constinit uint8 iomode = 0;

static void __attribute__((interrupt("IRQ"))) isr_bdma0(void)
{
    IISCON &= ~IISCON_START;
    flag = 0;
    I_ISPC = BIT_BDMA0;
}

extern "C" void iis_init(uint8 mode)
{
    CLKCON |= 0x4480;                              // IIS, GPIO and BDMA clocks
    PCONC |= 0xFF;                                 // PC0-PC3: IISLRCK, IISDO, IISDI, IISCLK
    PUPC = (PUPC & ~0xF) | 0xB;                    // pull-up only on PC2, the data input
    PCONE = (PCONE & ~0x30000) | 0x20000;          // PE8: CODECLK
    PUPE |= 0x100;
    IISPSR = 0x77;                                 // both prescalers divide by 16
    IISMOD = 0x09;                                 // master, IIS format, 16 bits, 256 fs, 32 fs bit clock
    if (mode == IIS_DMA) {
        IISFCON = 0;
        IISCON = 0;
        bdma0_init();
        bdma0_open(isr_bdma0);
        flag = 0;
    } else if (mode == IIS_POLLING) {
        IISMOD |= IISMOD_TX_RX;
        IISFCON = 0x300;                           // both FIFOs on, CPU access
        IISCON = 0x03;                             // prescaler on, interface started
    }
    iomode = mode;
}

extern "C" void iis_putSample(int16 ch0, int16 ch1)
{
    while (IISCON & IISCON_TX_READY)
        ;
    IISFIF = (int32)ch0;
    while (IISCON & IISCON_TX_READY)
        ;
    IISFIF = (int32)ch1;
}

extern "C" void iis_getSample(int16 *ch0, int16 *ch1)
{
    while (IISCON & IISCON_RX_READY)
        ;
    *ch0 = (int16)(IISFIF & 0xFFFF);
    while (IISCON & IISCON_RX_READY)
        ;
    *ch1 = (int16)(IISFIF & 0xFFFF);
}

// By polling, only whole frames are moved: a length that is not a multiple
// of 4 never reads or writes past the block.
extern "C" void iis_playwav(int16 *buffer, uint32 length, uint8 loop)
{
    if (iomode == IIS_DMA) {
        while (flag != 0)
            ;
        BDISRC0 = (uint32)buffer | BD_MEM_TO_IIS;
        BDIDES0 = BD_IISFIF;
        BDCON0 = 0;
        BDICNT0 = length | (loop ? BD_LOOP : BD_ONCE);
        IISMOD = (IISMOD & ~IISMOD_DIR) | IISMOD_TX;
        IISFCON = 0xA00;                           // transmit FIFO on, DMA access
        IISCON = 0x23;                             // started, transmit DMA requests
        flag = 1;
    } else if (iomode == IIS_POLLING) {
        uint32 samples = length / 4 * 2;
        for (uint32 i = 0; i < samples; i += 2)
            iis_putSample(buffer[i], buffer[i + 1]);
    }
}

extern "C" void iis_recwav(int16 *buffer, uint32 length)
{
    if (iomode == IIS_DMA) {
        while (flag != 0)
            ;
        BDISRC0 = BD_IISFIF;
        BDIDES0 = (uint32)buffer | BD_IIS_TO_MEM;
        BDCON0 = 0;
        BDICNT0 = length | BD_ONCE;
        IISMOD = (IISMOD & ~IISMOD_DIR) | IISMOD_RX;
        IISFCON = 0x500;                           // receive FIFO on, DMA access
        IISCON = 0x13;                             // started, receive DMA requests
        flag = 1;
    } else if (iomode == IIS_POLLING) {
        uint32 samples = length / 4 * 2;
        for (uint32 i = 0; i < samples; i += 2) {
            int16 ch0, ch1;
            iis_getSample(&ch0, &ch1);
            buffer[i] = ch0;
            buffer[i + 1] = ch1;
        }
    }
}

extern "C" void iis_pausewav(void)
{
    IISCON &= ~IISCON_START;
    flag = 0;
}

extern "C" void iis_continuewav(void)
{
    IISCON |= IISCON_START;
    flag = 1;
}

extern "C" uint8 iis_statuswav(void)
{
    return flag;
}
