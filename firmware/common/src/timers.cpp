#include "timers.h"

#include "s3c44b0x.h"
#include "system.h"

// Timer 3's fields: prescaler 1 (shared with timer 2) in TCFG0, its divider
// in TCFG1, its start and manual-update bits in TCON.
#define TCFG0_PRESCALER1_SHIFT 8
#define TCFG0_PRESCALER1       (0xFF << TCFG0_PRESCALER1_SHIFT)
#define TCFG1_MUX3             (0xF << 12)
#define TCFG1_MUX3_DIV2        (0 << 12)
#define TCFG1_MUX3_DIV32       (4 << 12)
#define TCON_TIMER3            (0xF << 16)
#define TCON_TIMER3_START      (1 << 16)
#define TCON_TIMER3_UPDATE     (1 << 17)

#define STOPWATCH_FULL    0xFFFF
#define CALIBRATION_LOOPS 1000000
// Calibration iterations times stopwatch ticks per millisecond; per second
// (10^10) it would not fit in 32 bits.
#define CALIBRATION_ITERATION_TICKS_MS 10000000u

extern "C" {
constinit uint32 loop_ms = 0;
constinit uint32 loop_s = 0;
}

static void sw_delay_init(void);

// The one delay loop, timed by the calibration and run by the software
// delays. The counter is volatile, so each pass loads, decrements, stores
// and tests it in memory, and every pass costs the same in both uses.
static void __attribute__((noinline)) delay_loop(uint32 n)
{
    volatile uint32 i = n;
    while (i != 0)
        i = i - 1;
}

// A count past 32 bits runs in pieces, so long delays are not cut short.
static void delay_loops(uint64 count)
{
    while (count > 0xFFFFFFFFu) {
        delay_loop(0xFFFFFFFFu);
        count -= 0xFFFFFFFFu;
    }
    delay_loop((uint32)count);
}

// Loads timer 3 with `count` at the given prescaler and divider and starts
// it one-shot.
static void timer3_load(uint32 prescaler, uint32 mux, uint32 count)
{
    TCFG0 = (TCFG0 & ~TCFG0_PRESCALER1) | ((prescaler & 0xFF) << TCFG0_PRESCALER1_SHIFT);
    TCFG1 = (TCFG1 & ~TCFG1_MUX3) | mux;
    TCNTB3 = count & 0xFFFF;
    TCON = (TCON & ~TCON_TIMER3) | TCON_TIMER3_UPDATE;
    TCON = (TCON & ~TCON_TIMER3) | TCON_TIMER3_START;
}

// 10 kHz: ticks of 0.1 ms.
static void timer3_load_stopwatch(uint32 count)
{
    timer3_load(mclk / 320000 - 1, TCFG1_MUX3_DIV32, count);
}

extern "C" void timers_init(void)
{
    CLKCON |= 0x488;                      // timer, GPIO and BDMA clocks
    PCONE = (PCONE & ~0xC0) | 0x80;       // PE3 is TOUT0
    PUPE |= 8;
    TCFG0 = 0;
    TCFG1 = 0;
    TCNTB0 = 0;
    TCMPB0 = 0;
    TCNTB1 = 0;
    TCMPB1 = 0;
    TCNTB2 = 0;
    TCMPB2 = 0;
    TCNTB3 = 0;
    TCMPB3 = 0;
    TCNTB4 = 0;
    TCMPB4 = 0;
    TCNTB5 = 0;
    TCON = 0x2222202;                     // manual update of all six timers
    TCON = 0;
    sw_delay_init();
}

static void sw_delay_init(void)
{
    timer3_start();
    delay_loop(CALIBRATION_LOOPS);
    uint32 ticks = timer3_stop();
    // Never 0 at any clock this board runs; a zero would divide by zero.
    if (ticks == 0)
        ticks = 1;
    // 10^10 / ticks (low 32 bits) in 32-bit arithmetic, which keeps the
    // 64-bit division routine out of the image: with 10^7 = q ticks + r the
    // quotient is 1000 q + 1000 r / ticks, and 1000 r fits, r being below a
    // 16-bit count. The sum wraps as the whole quotient's low bits do.
    uint32 q = CALIBRATION_ITERATION_TICKS_MS / ticks;
    uint32 r = CALIBRATION_ITERATION_TICKS_MS % ticks;
    loop_s = q * 1000 + r * 1000 / ticks;
    loop_ms = loop_s / 1000;
}

extern "C" void sw_delay_ms(uint16 n)
{
    delay_loops((uint64)loop_ms * n);
}

extern "C" void sw_delay_s(uint16 n)
{
    delay_loops((uint64)loop_s * n);
}

extern "C" void timer3_delay_ms(uint16 n)
{
    for (uint32 i = 0; i < n; i++) {
        timer3_load(0, TCFG1_MUX3_DIV2, mclk / 2000);
        while (TCNTO3 == 0)
            ;
        while (TCNTO3 != 0)
            ;
    }
}

extern "C" void timer3_delay_s(uint16 n)
{
    for (uint32 i = 0; i < n; i++) {
        timer3_load(63, TCFG1_MUX3_DIV32, mclk / 2048);
        while (TCNTO3 == 0)
            ;
        while (TCNTO3 != 0)
            ;
    }
}

extern "C" void timer3_start(void)
{
    timer3_load_stopwatch(STOPWATCH_FULL);
    while (TCNTO3 == 0)
        ;
}

extern "C" uint16 timer3_stop(void)
{
    TCON &= ~TCON_TIMER3_START;
    return (uint16)(STOPWATCH_FULL - (TCNTO3 & 0xFFFF));
}

// A time-out of 0 ticks is expired at once: its count never leaves 0, so
// there is nothing to wait for.
extern "C" void timer3_start_timeout(uint16 n)
{
    timer3_load_stopwatch(n);
    if (n == 0)
        return;
    while (TCNTO3 == 0)
        ;
}

extern "C" uint16 timer3_timeout(void)
{
    return TCNTO3 == 0 ? TRUE : FALSE;
}
