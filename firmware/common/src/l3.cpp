#include "l3.h"

#include "leds.h"
#include "s3c44b0x.h"

#define L3DATA_SHIFT 9    // PA9
#define L3MODE       0x10 // PB4
#define L3CLOCK      0x20 // PB5

// The bus's only timing: four passes of an empty loop. The counter is
// volatile so that the compiler keeps every pass.
#define SHORT_DELAY                \
    do {                           \
        volatile int8 n_ = 0;      \
        while (n_ < 4)             \
            n_ = n_ + 1;           \
    } while (0)

// PDATB is written whole, so the LED pins (PB9 left, PB10 right, high when
// dark) are rebuilt from the LED module's record on every write.
static uint32 led_pins(void)
{
    uint32 ld = led_status(RIGHT_LED) == 0 ? 1 : 0;
    uint32 li = led_status(LEFT_LED) == 0 ? 1 : 0;
    return (ld << 10) | (li << 9);
}

extern "C" void L3_init(void)
{
    uint32 leds = led_pins();
    CLKCON |= 0x480;    // GPIO and BDMA clocks
    PCONA &= ~0x200;    // PA9 output
    PCONB &= ~0x30;     // PB4, PB5 outputs
    PDATB = leds | L3MODE | L3CLOCK;
}

extern "C" void L3_putByte(uint8 byte, uint8 mode)
{
    uint32 leds = led_pins();
    uint32 m = (uint32)mode << 4;

    PDATB = leds | L3CLOCK | m;
    SHORT_DELAY;
    for (int i = 0; i < 8; i++) {
        PDATB = leds | m;
        PDATA = ((uint32)byte >> i) << L3DATA_SHIFT;
        SHORT_DELAY;
        PDATB = leds | L3CLOCK | m;   // the codec takes the bit on this edge
        SHORT_DELAY;
    }
    PDATB = leds | L3MODE | L3CLOCK;
}
