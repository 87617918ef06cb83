#ifndef S3CEV40_H
#define S3CEV40_H

// Board facts of the S3CEV40: clocks, memories, board devices and the RAM
// table of handler addresses through which the loader's vectors jump.

#define CPU      "S3C44B0X"
#define CLKIN    8000000

#define ROM_START 0x00000000
#define ROM_SIZE  (2 * 1024 * 1024)
#define RAM_START 0x0c000000
#define RAM_SIZE  (8 * 1024 * 1024)

// 7-segment display: byte latch, a 0 bit lights its segment
#define SEGS (*(volatile unsigned char *)0x02140000)

// Keypad matrix window in bank 3 (nGCS3)
#define KEYPAD_ADDR ((volatile unsigned char *)0x06000000)

#define KEYPAD_KEYDOWN_DELAY 30
#define KEYPAD_KEYUP_DELAY   100

// Handler table: one word per exception and per interrupt source
#define ISR_STARTADDRESS 0x0c7fff00
#define ISR_SLOT(n) (*(volatile unsigned int *)(ISR_STARTADDRESS + 4 * (n)))

#define pISR_RESET    ISR_SLOT(0)
#define pISR_UNDEF    ISR_SLOT(1)
#define pISR_SWI      ISR_SLOT(2)
#define pISR_PABORT   ISR_SLOT(3)
#define pISR_DABORT   ISR_SLOT(4)
#define pISR_RESERVED ISR_SLOT(5)
#define pISR_IRQ      ISR_SLOT(6)
#define pISR_FIQ      ISR_SLOT(7)
#define pISR_ADC      ISR_SLOT(8)
#define pISR_RTC      ISR_SLOT(9)
#define pISR_UTXD1    ISR_SLOT(10)
#define pISR_UTXD0    ISR_SLOT(11)
#define pISR_SIO      ISR_SLOT(12)
#define pISR_IIC      ISR_SLOT(13)
#define pISR_URXD1    ISR_SLOT(14)
#define pISR_URXD0    ISR_SLOT(15)
#define pISR_TIMER5   ISR_SLOT(16)
#define pISR_TIMER4   ISR_SLOT(17)
#define pISR_TIMER3   ISR_SLOT(18)
#define pISR_TIMER2   ISR_SLOT(19)
#define pISR_TIMER1   ISR_SLOT(20)
#define pISR_TIMER0   ISR_SLOT(21)
#define pISR_UERR01   ISR_SLOT(22)
#define pISR_WDT      ISR_SLOT(23)
#define pISR_BDMA1    ISR_SLOT(24)
#define pISR_BDMA0    ISR_SLOT(25)
#define pISR_ZDMA1    ISR_SLOT(26)
#define pISR_ZDMA0    ISR_SLOT(27)
#define pISR_TICK     ISR_SLOT(28)
#define pISR_PB       ISR_SLOT(29)
#define pISR_ETHERNET ISR_SLOT(30)
#define pISR_TOUCHPAD ISR_SLOT(31)
#define pISR_KEYPAD   ISR_SLOT(32)
#define pISR_USB      ISR_SLOT(33)

// Interrupt source bits of INTPND, INTMSK and I_ISPC
#define BIT_ADC      (1 << 0)
#define BIT_RTC      (1 << 1)
#define BIT_UTXD1    (1 << 2)
#define BIT_UTXD0    (1 << 3)
#define BIT_SIO      (1 << 4)
#define BIT_IIC      (1 << 5)
#define BIT_URXD1    (1 << 6)
#define BIT_URXD0    (1 << 7)
#define BIT_TIMER5   (1 << 8)
#define BIT_TIMER4   (1 << 9)
#define BIT_TIMER3   (1 << 10)
#define BIT_TIMER2   (1 << 11)
#define BIT_TIMER1   (1 << 12)
#define BIT_TIMER0   (1 << 13)
#define BIT_UERR01   (1 << 14)
#define BIT_WDT      (1 << 15)
#define BIT_BDMA1    (1 << 16)
#define BIT_BDMA0    (1 << 17)
#define BIT_ZDMA1    (1 << 18)
#define BIT_ZDMA0    (1 << 19)
#define BIT_TICK     (1 << 20)
#define BIT_PB       (1 << 21)   // EINT4..7, push buttons
#define BIT_ETHERNET (1 << 22)   // EINT3
#define BIT_TOUCHPAD (1 << 23)   // EINT2
#define BIT_KEYPAD   (1 << 24)   // EINT1
#define BIT_USB      (1 << 25)   // EINT0
#define BIT_GLOBAL   (1 << 26)

#endif
