#include "iis.h"

#include "dma.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

#define IISCON_START    (1 << 0)
#define IISCON_RUNNING  0x3        // interface and prescaler on: the LR clock runs
#define IISCON_RX_DMA   (1 << 4)
#define IISCON_TX_DMA   (1 << 5)
#define IISCON_RX_READY (1 << 6)   // reads 0 while the receive FIFO holds a sample
#define IISCON_TX_READY (1 << 7)   // reads 0 while the transmit FIFO has room
#define IISCON_RIGHT    (1 << 8)   // reads 1 while a right-channel slot is on the wire
#define IISCON_LEFT     0

#define IISMOD_DIR      0xC0
#define IISMOD_TX_RX    0xC0
#define IISMOD_TX       0x80
#define IISMOD_RX       0x40

#define IISFCON_TX_COUNT(v) (((v) >> 4) & 0xF)
#define IISFCON_RX_COUNT(v) ((v) & 0xF)

// BDMA0 words: IISFIF as the fixed half-word side of a transfer, and the
// memory side's half-word units with an incrementing address.
#define BD_IISFIF       0x71D18010
#define BD_MEM_TO_IIS   0x50000000
#define BD_IIS_TO_MEM   0x90000000
#define BD_ONCE         0x44D00000   // IIS requests, interrupt at the end, enabled
#define BD_LOOP         0x44300000   // IIS requests, no interrupt, auto-reload, enabled

#define FRAME_BYTES     4
#define IIS_FIFO_DEPTH  8            // half-words per FIFO

// Cleared behind the foreground's back by the end-of-block interrupt.
static constinit volatile uint8 flag = 0;
static constinit uint8 iomode = 0;

// The FIFOs hold samples, not frames: the slot a sample takes is the next
// one the LR clock brings, whichever channel that is. The LR clock starts
// with a left slot when the interface is switched on, so a transfer that
// starts the interface with empty FIFOs and stops it between frames keeps
// channel 0 on the left; a stream into a running interface (polling mode)
// follows IISCON's channel indication instead. Where a wait on the clock
// must not be stretched by an interrupt handler, IRQs are held off for it:
// a few slots of 32 us at most.

static inline uint32 irq_hold(void)
{
    uint32 cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    __asm__ volatile("msr cpsr_c, %0" : : "r"(cpsr | 0x80u) : "memory");
    return cpsr;
}

static inline void irq_release(uint32 cpsr)
{
    __asm__ volatile("msr cpsr_c, %0" : : "r"(cpsr) : "memory");
}

// Returns just after a slot of `channel` (IISCON_LEFT or IISCON_RIGHT) has
// begun, so that nearly the whole slot lies ahead.
static void wait_slot_start(uint32 channel)
{
    while ((IISCON & IISCON_RIGHT) == channel)
        ;
    while ((IISCON & IISCON_RIGHT) != channel)
        ;
}

// One sample into the transmit FIFO in polling mode, for the slot of
// `channel`. Behind other samples it keeps its place in the stream; into an
// empty FIFO (at the start of a block, or after the FIFO ran dry while an
// interrupt handler ran) it is written during a slot of the other channel,
// so that it plays in the next slot, its own.
static void put_sample(int16 sample, uint32 channel)
{
    while (IISCON & IISCON_TX_READY)
        ;
    uint32 cpsr = irq_hold();
    if (IISFCON_TX_COUNT(IISFCON) == 0 && (IISCON & IISCON_RUNNING) == IISCON_RUNNING)
        wait_slot_start(channel ^ IISCON_RIGHT);
    IISFIF = (int32)sample;
    irq_release(cpsr);
}

// A stale or overflowing receive FIFO in polling mode (its samples may have
// been dropped one by one, so their channels are unknown) is emptied just
// after a left slot has begun: the right sample that arrived then goes, and
// the next one to arrive is the left one now on the wire.
static void align_receive(void)
{
    uint32 cpsr = irq_hold();
    if ((IISCON & IISCON_RUNNING) == IISCON_RUNNING) {
        wait_slot_start(IISCON_LEFT);
        while (IISFCON_RX_COUNT(IISFCON) != 0)
            (void)IISFIF;
    }
    irq_release(cpsr);
}

// Playback by DMA: once the channel has fetched the block's last sample the
// FIFO still holds up to a FIFO's worth of it. Waits until that has played
// and the slot of the last (right) sample has ended.
static void wait_transmit_drained(void)
{
    while (IISFCON_TX_COUNT(IISFCON) != 0)
        ;
    while (IISCON & IISCON_RIGHT)
        ;
}

static void __attribute__((interrupt("IRQ"))) isr_bdma0(void)
{
    if (IISCON & IISCON_TX_DMA)
        wait_transmit_drained();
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
    put_sample(ch0, IISCON_LEFT);
    put_sample(ch1, IISCON_RIGHT);
}

extern "C" void iis_getSample(int16 *ch0, int16 *ch1)
{
    if (IISFCON_RX_COUNT(IISFCON) == IIS_FIFO_DEPTH)
        align_receive();
    while (IISCON & IISCON_RX_READY)
        ;
    *ch0 = (int16)(IISFIF & 0xFFFF);
    while (IISCON & IISCON_RX_READY)
        ;
    *ch1 = (int16)(IISFIF & 0xFFFF);
}

// Only whole frames are moved: a length that is not a multiple of 4 never
// reads or writes past the block, and a block shorter than one frame is
// done at once, in every mode (a DMA count of 0 would never end).
extern "C" void iis_playwav(int16 *buffer, uint32 length, uint8 loop)
{
    length &= ~(uint32)(FRAME_BYTES - 1);
    if (length == 0)
        return;
    if (iomode == IIS_DMA) {
        while (flag != 0)
            ;
        BDISRC0 = (uint32)buffer | BD_MEM_TO_IIS;
        BDIDES0 = BD_IISFIF;
        BDCON0 = 0;
        BDICNT0 = length | (loop ? BD_LOOP : BD_ONCE);
        IISMOD = (IISMOD & ~IISMOD_DIR) | IISMOD_TX;
        IISFCON = 0;                               // FIFOs off: emptied of what a paused transfer left
        IISFCON = 0xA00;                           // transmit FIFO on, DMA access
        IISCON = 0x23;                             // started, transmit DMA requests
        flag = 1;
    } else if (iomode == IIS_POLLING) {
        uint32 samples = length / 2;
        for (uint32 i = 0; i < samples; i += 2)
            iis_putSample(buffer[i], buffer[i + 1]);
    }
}

extern "C" void iis_recwav(int16 *buffer, uint32 length)
{
    length &= ~(uint32)(FRAME_BYTES - 1);
    if (length == 0)
        return;
    if (iomode == IIS_DMA) {
        while (flag != 0)
            ;
        BDISRC0 = BD_IISFIF;
        BDIDES0 = (uint32)buffer | BD_IIS_TO_MEM;
        BDCON0 = 0;
        BDICNT0 = length | BD_ONCE;
        IISMOD = (IISMOD & ~IISMOD_DIR) | IISMOD_RX;
        IISFCON = 0;                               // FIFOs off: emptied of what an earlier transfer left
        IISFCON = 0x500;                           // receive FIFO on, DMA access
        IISCON = 0x13;                             // started, receive DMA requests
        flag = 1;
    } else if (iomode == IIS_POLLING) {
        uint32 samples = length / 2;
        for (uint32 i = 0; i < samples; i += 2) {
            int16 ch0, ch1;
            iis_getSample(&ch0, &ch1);
            buffer[i] = ch0;
            buffer[i + 1] = ch1;
        }
    }
}

// The interface stops between two frames, with the FIFOs and the channel's
// position on a frame boundary, so that iis_continuewav, which starts the
// LR clock again with a left slot, goes on with channel 0 on the left.
// Playback lets the samples already fetched play out: by DMA, the channel
// stops fetching just after a right slot has begun and the FIFO has been
// topped up again, when it holds whole frames.
extern "C" void iis_pausewav(void)
{
    uint32 con = IISCON;
    bool running = (con & IISCON_RUNNING) == IISCON_RUNNING;
    uint32 cpsr;
    if (running && (IISMOD & IISMOD_TX)) {
        if (con & IISCON_TX_DMA) {
            cpsr = irq_hold();
            wait_slot_start(IISCON_RIGHT);
            while (IISFCON_TX_COUNT(IISFCON) & 1)
                ;
            IISCON = con & ~IISCON_TX_DMA;
            irq_release(cpsr);
        }
        wait_transmit_drained();
    }
    cpsr = irq_hold();
    if (running && (con & IISCON_RX_DMA)) {
        // A right sample arrives as a left slot begins; once the channel has
        // stored it, the block holds whole frames.
        wait_slot_start(IISCON_LEFT);
        while (IISFCON_RX_COUNT(IISFCON) != 0)
            ;
    }
    IISCON = con & ~IISCON_START;              // DMA requests as they were, for iis_continuewav
    irq_release(cpsr);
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
