// Probes of the on-chip devices for the simulator's tests: clock, UART and
// codec settings made as a user's firmware makes them, right or wrong. main
// sets the board up and waits; the tests then call the probes one by one.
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

// The codec set up by the driver, its STATUS byte 0 then written as
// `status0`; the interface started with `iismod` and fed `count` samples.
void probe_codec_stream(uint32 status0, uint32 iismod, const int16 *samples, uint32 count)
{
    uda1341ts_init();
    L3_putByte(STATUS_ADDRESS, L3_ADDR_MODE);
    L3_putByte((uint8)status0, L3_DATA_MODE);
    CLKCON |= 0x4480;                       // IIS, GPIO and BDMA clocks
    PCONC |= 0xFF;                          // PC0-PC3: IISLRCK, IISDO, IISDI, IISCLK
    PCONE = (PCONE & ~0x30000) | 0x20000;   // PE8: CODECLK
    IISPSR = 0x77;                          // both prescalers divide by 16
    IISMOD = iismod;
    IISFCON = IISFCON_TX_ON;
    IISCON = IISCON_START;
    probe_iis_feed(samples, count);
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
