// Probes of the on-chip devices for the simulator's tests: clock, UART,
// timer, IIS, BDMA and codec settings made as a user's firmware makes them,
// right or wrong. main sets the board up and waits; the tests then call the
// probes one by one.
#include "common_types.h"
#include "l3.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "uda1341ts.h"

#define STATUS_ADDRESS 0x16    // codec device 000101, data type STATUS
#define IISFCON_TX_ON  0x200   // transmit FIFO enabled
#define IISCON_START   0x03    // prescaler on, interface started
#define IIS_FIFO_DEPTH 8
#define IISMOD_TX_IIS  0x89    // transmit, IIS format, 16 bits, 256 fs, 32 fs bit clock
#define IISFCON_TX_DMA 0xA00   // transmit FIFO enabled, served by DMA
#define IISCON_TX_DMA  0x23    // started, transmit DMA requests
#define IISCON_TX_IDLE 0x08    // transmit idle command
#define IISCON_RIGHT   0x100   // a right-channel slot is on the wire
#define BD_HALFWORDS_UP 0x50000000   // BDISRC: half-words, address incrementing
#define BD_TO_IISFIF    0x71D18010   // BDIDES: memory to IO, the IIS FIFO, address fixed
#define BD_IIS_ONCE     0x40100000   // BDICNT: IIS requests, no interrupt, enabled

extern "C" {
constinit volatile uint32 probe_ready = 0;

// The PLL set up in the usual order: the lock time, the dividers, then slow
// mode off so that MCLK is the PLL's output.
void probe_pll(uint32 locktime, uint32 pllcon)
{
    LOCKTIME = locktime;
    PLLCON = pllcon;
    CLKSLOW = 0;
}

void probe_uart_divisor(uint32 ubrdiv) { UBRDIV0 = ubrdiv; }

void probe_uart_modes(uint32 ufcon, uint32 ucon)
{
    UCON0 = 0;
    UFCON0 = ufcon;
    UCON0 = ucon;
}

uint32 probe_read(uint32 addr) { return *(volatile uint32 *)addr; }

// Block clocks switched off or on in CLKCON, the other bits kept.
void probe_clock(uint32 bits, uint32 on)
{
    if (on)
        CLKCON |= bits;
    else
        CLKCON &= ~bits;
}

// Timer 0 repeating `count` ticks of 64 us at 64 MHz: prescaler 255,
// divider 16, auto-reload.
void probe_timer0_start(uint32 count)
{
    CLKCON |= 0x8;
    TCFG0 = (TCFG0 & ~0xFFu) | 0xFF;
    TCFG1 = (TCFG1 & ~0xFu) | 0x3;
    TCNTB0 = count;
    TCON = (TCON & ~0x1Fu) | 0x2;   // manual update
    TCON = (TCON & ~0x1Fu) | 0x9;   // start, auto-reload
}

// Samples written into the transmit FIFO as room comes, found by polling
// its count.
void probe_iis_feed(const int16 *samples, uint32 count)
{
    for (uint32 i = 0; i < count; i++) {
        while (((IISFCON >> 4) & 0xF) >= IIS_FIFO_DEPTH)
            ;
        IISFIF = (uint16)samples[i];
    }
}

static void iis_clocks_and_pins(void)
{
    CLKCON |= 0x4480;                       // IIS, GPIO and BDMA clocks
    PCONC |= 0xFF;                          // PC0-PC3: IISLRCK, IISDO, IISDI, IISCLK
    PCONE = (PCONE & ~0x30000) | 0x20000;   // PE8: CODECLK
    IISPSR = 0x77;                          // both prescalers divide by 16
}

// The codec set up by the driver, its STATUS byte 0 then written as
// `status0`; the interface started with `iismod` and fed `count` samples.
void probe_codec_stream(uint32 status0, uint32 iismod, const int16 *samples, uint32 count)
{
    uda1341ts_init();
    L3_putByte(STATUS_ADDRESS, L3_ADDR_MODE);
    L3_putByte((uint8)status0, L3_DATA_MODE);
    iis_clocks_and_pins();
    IISMOD = iismod;
    IISFCON = IISFCON_TX_ON;
    IISCON = IISCON_START;
    probe_iis_feed(samples, count);
}

// The codec set up by the driver and `bytes` bytes of samples played by
// BDMA0 into the transmit FIFO; returns once the transfer is started.
void probe_dma_stream(const int16 *samples, uint32 bytes)
{
    uda1341ts_init();
    iis_clocks_and_pins();
    IISMOD = IISMOD_TX_IIS;
    IISFCON = IISFCON_TX_DMA;
    BDISRC0 = (uint32)samples | BD_HALFWORDS_UP;
    BDIDES0 = BD_TO_IISFIF;
    BDICNT0 = bytes | BD_IIS_ONCE;
    IISCON = IISCON_TX_DMA;
}

// The transmit idle command on or off, the other IISCON bits kept.
void probe_iis_tx_idle(uint32 on)
{
    if (on)
        IISCON |= IISCON_TX_IDLE;
    else
        IISCON &= ~IISCON_TX_IDLE;
}

// How often IISCON's channel indication changes in `polls` reads of it:
// whether LRCK runs.
uint32 probe_iis_channel_changes(uint32 polls)
{
    uint32 changes = 0, last = IISCON & IISCON_RIGHT;
    for (uint32 i = 0; i < polls; i++) {
        uint32 now = IISCON & IISCON_RIGHT;
        changes += now != last;
        last = now;
    }
    return changes;
}

// STATUS byte 0 written alone, as a driver that changes the setting later.
void probe_codec_status0(uint32 status0)
{
    L3_putByte(STATUS_ADDRESS, L3_ADDR_MODE);
    L3_putByte((uint8)status0, L3_DATA_MODE);
}

}  // extern "C"

int main(void)
{
    sys_init();
    probe_ready = 1;
    for (;;)
        ;
}
