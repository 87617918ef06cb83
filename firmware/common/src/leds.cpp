#include "leds.h"

#include "s3c44b0x.h"

// An LED's pin is its mask shifted to port B pins 9 and 10; a low pin lights it.
#define LED_PINS(led) ((uint32)(led) << 9)

// Which LEDs are lit: the authority on the LED pins, since the L3 driver
// rewrites the whole of PDATB from it.
static constinit uint8 state = 0;

extern "C" void leds_init(void)
{
    CLKCON |= 0x480;
    PCONB &= ~0x600;   // PB9 and PB10 are outputs
    led_off(RIGHT_LED);
    led_off(LEFT_LED);
}

extern "C" void led_on(uint8 led)
{
    state |= led;
    PDATB &= ~LED_PINS(led);
}

extern "C" void led_off(uint8 led)
{
    state &= ~led;
    PDATB |= LED_PINS(led);
}

extern "C" void led_toggle(uint8 led)
{
    state ^= led;
    PDATB ^= LED_PINS(led);
}

extern "C" uint8 led_status(uint8 led)
{
    uint8 lit = state & led;
    return led == RIGHT_LED ? lit >> 1 : lit;
}
