#include "keypad.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// PDATG bit 1, the key-down line: 0 while any key is held.
#define KEYDOWN_LINE (1 << 1)

// Byte offsets in the matrix window that drive rows 0 to 3, in scan order.
static constexpr uint32 row_offset[4] = {0xFD, 0xFB, 0xF7, 0xEF};

static void wait_keydown(void)
{
    while (PDATG & KEYDOWN_LINE)
        ;
}

static void wait_keyup(void)
{
    while (!(PDATG & KEYDOWN_LINE))
        ;
}

extern "C" void keypad_init(void)
{
    CLKCON |= 0x480;                      // GPIO and BDMA clocks
    PCONB |= 0x100;                       // PB8 is nGCS3, the keypad's bank
    PCONG |= 0xC;                         // PG1 is EINT1
    PUPG &= ~0x2;
    // One write, so that EINT1 never passes through a level-triggered mode.
    EXTINT = (EXTINT & ~0xF0) | 0x20;     // EINT1 on falling edges
    timers_init();
}

// Rows in order, bit 3 first in each: with several keys held the lowest
// scan code wins.
extern "C" uint8 keypad_scan(void)
{
    for (uint32 row = 0; row < 4; row++) {
        uint8 cols = KEYPAD_ADDR[row_offset[row]] & 0xF;
        if (cols == 0xF)
            continue;
        for (uint32 col = 0; col < 4; col++)
            if (!(cols & (8 >> col)))
                return (uint8)(row * 4 + col);
    }
    return KEYPAD_FAILURE;
}

extern "C" void keypad_wait_keydown(uint8 scancode)
{
    for (;;) {
        wait_keydown();
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        if (keypad_scan() == scancode)
            return;
        wait_keyup();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
    }
}

extern "C" void keypad_wait_keyup(uint8 scancode)
{
    for (;;) {
        wait_keydown();
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        uint8 key = keypad_scan();
        wait_keyup();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
        if (key == scancode)
            return;
    }
}

extern "C" void keypad_wait_any_keydown(void)
{
    wait_keydown();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

extern "C" void keypad_wait_any_keyup(void)
{
    wait_keydown();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    wait_keyup();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

extern "C" uint8 keypad_getchar(void)
{
    wait_keydown();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 key = keypad_scan();
    wait_keyup();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return key;
}

extern "C" uint8 keypad_getchartime(uint16 *ms)
{
    wait_keydown();
    timer3_start();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 key = keypad_scan();
    wait_keyup();
    uint16 time = timer3_stop() / 10;
    if (ms)
        *ms = time;
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return key;
}

// Each wait is bounded by n * loop_s polls. The bound is counted in 64 bits:
// a 32-bit product would wrap for time-outs of a few thousand seconds and
// end them almost at once.
extern "C" uint8 keypad_timeout_getchar(uint16 n)
{
    uint64 count = (uint64)n * loop_s;
    while ((PDATG & KEYDOWN_LINE) && count != 0)
        count--;
    if (count == 0)
        return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 key = keypad_scan();
    count = (uint64)n * loop_s;
    while (!(PDATG & KEYDOWN_LINE) && count != 0)
        count--;
    if (count == 0)
        return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return key;
}

extern "C" void keypad_open(void (*isr)(void))
{
    pISR_KEYPAD = (uint32)isr;
    I_ISPC = BIT_KEYPAD;                  // drop a press pending from earlier
    INTMSK &= ~(BIT_GLOBAL | BIT_KEYPAD);
}

extern "C" void keypad_close(void)
{
    INTMSK |= BIT_KEYPAD;
    pISR_KEYPAD = (uint32)isr_KEYPAD_dummy;
}
