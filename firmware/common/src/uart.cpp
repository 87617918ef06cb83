#include "uart.h"

#include "common_conf.h"
#include "s3c44b0x.h"
#include "system.h"

#define UFSTAT_RX_COUNT 0xF
#define UFSTAT_RX_FULL  (1 << 8)
#define UFSTAT_TX_FULL  (1 << 9)

extern "C" void uart0_init(void)
{
    CLKCON |= 0x580;                     // UART0, GPIO and BDMA clocks
    PCONE = (PCONE & ~0x3C) | 0x28;      // PE1 TxD0, PE2 RxD0
    PUPE |= 6;
    UFCON0 = 1;                          // FIFOs on, trigger levels 0
    UMCON0 = 0;
    ULCON0 = 3;                          // 8N1, normal mode
    UBRDIV0 = (uint16)((uint16)((mclk / 16) / UART0_BAUD_RATE) - 1);
    UCON0 = 5;                           // receive and transmit by polling
}

extern "C" void uart0_putchar(char ch)
{
    if (ch == '\n') {
        while (UFSTAT0 & UFSTAT_TX_FULL)
            ;
        UTXH0 = '\r';
    }
    while (UFSTAT0 & UFSTAT_TX_FULL)
        ;
    UTXH0 = (uint8)ch;
}

// A completely full receive FIFO reads a count of 0 with its full flag set:
// the flag counts as data present, or sixteen pending characters would hang.
extern "C" char uart0_getchar(void)
{
    while ((UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)) == 0)
        ;
    char ch = (char)(URXH0 & 0xFF);
    if (ch == '\b')
        uart0_puts("\b \b");
    else
        uart0_putchar(ch);
    return ch;
}

extern "C" void uart0_puts(const char *s)
{
    while (*s)
        uart0_putchar(*s++);
}

// The digits come from the magnitude taken unsigned, so the most negative
// value needs no special case (and the image no signed division routine).
extern "C" void uart0_putint(int32 i)
{
    char buf[12];
    char *p = buf + sizeof buf - 1;
    *p = '\0';
    uint32 u = i < 0 ? 0u - (uint32)i : (uint32)i;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (i < 0)
        *--p = '-';
    uart0_puts(p);
}

extern "C" void uart0_puthex(uint32 i)
{
    char buf[9];
    char *p = buf + sizeof buf - 1;
    *p = '\0';
    do {
        uint8 d = i & 0xF;
        *--p = (char)(d <= 9 ? '0' + d : 'a' + d - 10);
        i >>= 4;
    } while (i != 0);
    uart0_puts(p);
}

extern "C" void uart0_gets(char *s, uint32 size)
{
    uint32 n = 0;
    for (;;) {
        char ch = uart0_getchar();
        if (ch == '\r')
            break;
        if (n + 1 < size)
            s[n++] = ch;
    }
    if (size > 0)
        s[n] = '\0';
}

extern "C" int32 uart0_getint(void)
{
    char buf[256];
    uart0_gets(buf, sizeof buf);
    const char *p = buf;
    boolean negative = FALSE;
    if (*p == '-') {
        negative = TRUE;
        p++;
    }
    uint32 value = 0;
    for (; *p; p++)
        value = value * 10 + (uint32)(*p - '0');
    return (int32)(negative ? 0u - value : value);
}

extern "C" uint32 uart0_gethex(void)
{
    char buf[256];
    uart0_gets(buf, sizeof buf);
    uint32 value = 0;
    for (const char *p = buf; *p; p++) {
        uint32 digit;
        if (*p >= 'A' && *p <= 'F')
            digit = (uint32)(*p - 0x37);
        else if (*p >= 'a' && *p <= 'f')
            digit = (uint32)(*p - 0x57);
        else
            digit = (uint32)(*p - 0x30);
        value = value * 16 + digit;
    }
    return value;
}
