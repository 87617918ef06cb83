/*
 * Lets code use the chip's on-chip peripherals like ordinary variables. Each name expands to a
 * dereferenced constant address, and volatile makes the compiler carry out each read and write in
 * program order. A compound assignment such as CLKCON |= 0x80 is still a separate load and store,
 * so a change an interrupt handler makes to the same register in between is lost.
 */
#ifndef S3C44B0X_H
#define S3C44B0X_H

// S3C44B0X special function registers: each a volatile 32-bit word at its
// address in the chip's memory map (little-endian bus).

#define S3C_REG(addr) (*(volatile unsigned int *)(addr))

// System configuration and bus arbitration
#define SYSCFG     S3C_REG(0x01c00000)
#define NCACHBE0   S3C_REG(0x01c00004)
#define NCACHBE1   S3C_REG(0x01c00008)
#define SBUSCON    S3C_REG(0x01c40000)

// UART0
#define ULCON0     S3C_REG(0x01d00000)
#define UCON0      S3C_REG(0x01d00004)
#define UFCON0     S3C_REG(0x01d00008)
#define UMCON0     S3C_REG(0x01d0000c)
#define UTRSTAT0   S3C_REG(0x01d00010)
#define UERSTAT0   S3C_REG(0x01d00014)
#define UFSTAT0    S3C_REG(0x01d00018)
#define UMSTAT0    S3C_REG(0x01d0001c)
#define UTXH0      S3C_REG(0x01d00020)
#define URXH0      S3C_REG(0x01d00024)
#define UBRDIV0    S3C_REG(0x01d00028)

// IIS
#define IISCON     S3C_REG(0x01d18000)
#define IISMOD     S3C_REG(0x01d18004)
#define IISPSR     S3C_REG(0x01d18008)
// Carries the fill counts beside the enables: bits 7 to 4 for transmit, bits 3 to 0 for receive.
// With both FIFOs on (0x300), a reading of 0x308 means eight received half-words, a full FIFO.
// Writing 0 empties both.
#define IISFCON    S3C_REG(0x01d1800c)
// One address serves both directions: a write queues a sample to play, a read removes one
// received, so a stray read loses a sample.
#define IISFIF     S3C_REG(0x01d18010)

// I/O ports
#define PCONA      S3C_REG(0x01d20000)
#define PDATA      S3C_REG(0x01d20004)
#define PCONB      S3C_REG(0x01d20008)
// Shared by the L3 lines (PB4, PB5) and the LEDs (PB9, PB10), so a whole-word write must supply
// the bits of both.
#define PDATB      S3C_REG(0x01d2000c)
#define PCONC      S3C_REG(0x01d20010)
#define PDATC      S3C_REG(0x01d20014)
// In the PUP registers a 1 turns the pull-up off: 0xB in the low four bits leaves only PC2 pulled
// up.
#define PUPC       S3C_REG(0x01d20018)
#define PCOND      S3C_REG(0x01d2001c)
#define PDATD      S3C_REG(0x01d20020)
#define PUPD       S3C_REG(0x01d20024)
#define PCONE      S3C_REG(0x01d20028)
#define PDATE      S3C_REG(0x01d2002c)
#define PUPE       S3C_REG(0x01d20030)
#define PCONF      S3C_REG(0x01d20034)
#define PDATF      S3C_REG(0x01d20038)
#define PUPF       S3C_REG(0x01d2003c)
#define PCONG      S3C_REG(0x01d20040)
#define PDATG      S3C_REG(0x01d20044)
#define PUPG       S3C_REG(0x01d20048)
#define SPUCR      S3C_REG(0x01d2004c)
// Each line has a four-bit field, EINT1 in bits 7 to 4. Change a field in one write, or the line
// passes through another trigger mode.
#define EXTINT     S3C_REG(0x01d20050)
#define EXTINTPND  S3C_REG(0x01d20054)

// Watchdog
#define WTCON      S3C_REG(0x01d30000)
#define WTDAT      S3C_REG(0x01d30004)
#define WTCNT      S3C_REG(0x01d30008)

// PWM timers
#define TCFG0      S3C_REG(0x01d50000)
#define TCFG1      S3C_REG(0x01d50004)
#define TCON       S3C_REG(0x01d50008)
#define TCNTB0     S3C_REG(0x01d5000c)
#define TCMPB0     S3C_REG(0x01d50010)
#define TCNTO0     S3C_REG(0x01d50014)
#define TCNTB1     S3C_REG(0x01d50018)
#define TCMPB1     S3C_REG(0x01d5001c)
#define TCNTO1     S3C_REG(0x01d50020)
#define TCNTB2     S3C_REG(0x01d50024)
#define TCMPB2     S3C_REG(0x01d50028)
#define TCNTO2     S3C_REG(0x01d5002c)
#define TCNTB3     S3C_REG(0x01d50030)
#define TCMPB3     S3C_REG(0x01d50034)
#define TCNTO3     S3C_REG(0x01d50038)
#define TCNTB4     S3C_REG(0x01d5003c)
#define TCMPB4     S3C_REG(0x01d50040)
#define TCNTO4     S3C_REG(0x01d50044)
#define TCNTB5     S3C_REG(0x01d50048)
#define TCNTO5     S3C_REG(0x01d5004c)

// Clock and power management
#define PLLCON     S3C_REG(0x01d80000)
// Drivers OR their bits in, because a plain assignment would stop clocks that other peripherals
// rely on.
#define CLKCON     S3C_REG(0x01d80004)
#define CLKSLOW    S3C_REG(0x01d80008)
#define LOCKTIME   S3C_REG(0x01d8000c)

// Interrupt controller
#define INTCON     S3C_REG(0x01e00000)
#define INTPND     S3C_REG(0x01e00004)
#define INTMOD     S3C_REG(0x01e00008)
// A 1 masks. A source gets through only with its own bit and BIT_GLOBAL both clear, so closing one
// source sets just its own bit.
#define INTMSK     S3C_REG(0x01e0000c)
#define I_PSLV     S3C_REG(0x01e00010)
#define I_PMST     S3C_REG(0x01e00014)
#define I_CSLV     S3C_REG(0x01e00018)
#define I_CMST     S3C_REG(0x01e0001c)
#define I_ISPR     S3C_REG(0x01e00020)
// Writing a 1 clears that source's pending request, so handlers assign the single bit instead of
// ORing it in.
#define I_ISPC     S3C_REG(0x01e00024)
#define F_ISPR     S3C_REG(0x01e00038)
#define F_ISPC     S3C_REG(0x01e0003c)

// LCD controller
#define LCDCON1    S3C_REG(0x01f00000)
#define LCDCON2    S3C_REG(0x01f00004)
#define LCDSADDR1  S3C_REG(0x01f00008)
#define LCDSADDR2  S3C_REG(0x01f0000c)
#define LCDSADDR3  S3C_REG(0x01f00010)
#define REDLUT     S3C_REG(0x01f00014)
#define GREENLUT   S3C_REG(0x01f00018)
#define BLUELUT    S3C_REG(0x01f0001c)
#define DP1_2      S3C_REG(0x01f00020)
#define DP4_7      S3C_REG(0x01f00024)
#define DP3_5      S3C_REG(0x01f00028)
#define DP2_3      S3C_REG(0x01f0002c)
#define DP5_7      S3C_REG(0x01f00030)
#define DP3_4      S3C_REG(0x01f00034)
#define DP4_5      S3C_REG(0x01f00038)
#define DP6_7      S3C_REG(0x01f0003c)
#define LCDCON3    S3C_REG(0x01f00040)
#define DITHMODE   S3C_REG(0x01f00044)

// Bridge DMA channel 0
#define BDCON0     S3C_REG(0x01f80000)
#define BDISRC0    S3C_REG(0x01f80004)
#define BDIDES0    S3C_REG(0x01f80008)
// The byte count shares this word with the control flags, enable included: 4096 bytes played once
// is 0x44D01000. Write it after the addresses, and keep the count below 0x100000 so that it does
// not reach the flags.
#define BDICNT0    S3C_REG(0x01f8000c)
#define BDCSRC0    S3C_REG(0x01f80010)
#define BDCDES0    S3C_REG(0x01f80014)
#define BDCCNT0    S3C_REG(0x01f80018)

#endif
