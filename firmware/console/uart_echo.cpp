// A console program as a user writes one: it sets up the clock and UART0
// itself, says "echo ready" and sends back every byte it receives. Built
// with other settings (firmware/CMakeLists.txt) it shows how the board
// treats a UART set up otherwise.
#include "s3c44b0x.h"

#ifndef ECHO_ULCON
#define ECHO_ULCON 0x03         // 8 data bits, no parity, 1 stop bit
#endif
#ifndef ECHO_UBRDIV
#define ECHO_UBRDIV 34          // 114286 baud at 64 MHz
#endif
#ifndef ECHO_UART_CLOCK
#define ECHO_UART_CLOCK 1       // CLKCON bit 8
#endif
#ifndef ECHO_PCONE
#define ECHO_PCONE 0x28         // PE1 TxD0, PE2 RxD0
#endif
#ifndef ECHO_UCON
#define ECHO_UCON 0x05          // receive and transmit by polling
#endif
#ifndef ECHO_READ
#define ECHO_READ 1             // 0: never reads what arrives
#endif

#define UFSTAT_RX (0xF | 1 << 8)
#define UFSTAT_TX_FULL (1 << 9)

static void put(char c)
{
    while (UFSTAT0 & UFSTAT_TX_FULL)
        ;
    UTXH0 = (unsigned char)c;
}

int main(void)
{
    PLLCON = 0x38021;           // 64 MHz from the 8 MHz crystal
    CLKSLOW = 0;                // slow mode off
    if (ECHO_UART_CLOCK)
        CLKCON |= 1 << 8;
    else
        CLKCON &= ~(1u << 8);
    PCONE = (PCONE & ~0x3Cu) | ECHO_PCONE;
    UFCON0 = 1;                 // FIFOs on
    UMCON0 = 0;
    ULCON0 = ECHO_ULCON;
    UBRDIV0 = ECHO_UBRDIV;
    UCON0 = ECHO_UCON;
    for (const char *s = "echo ready\r\n"; *s; s++)
        put(*s);
    for (;;) {
        if (ECHO_READ && (UFSTAT0 & UFSTAT_RX))
            put((char)URXH0);
    }
}
