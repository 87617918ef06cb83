#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

extern "C" {

// Iterations of the delay loop per millisecond and per second; 0 until
// timers_init has calibrated them.
extern uint32 loop_ms;
extern uint32 loop_s;

void timers_init(void);

// Busy-waits by the calibrated loop.
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

// Waits by counting timer 3 down.
void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);

// Stopwatch on timer 3 in ticks of 0.1 ms: at most 65535 ticks.
void timer3_start(void);
uint16 timer3_stop(void);

// One-shot time-out of n ticks of 0.1 ms on timer 3.
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);
}

#endif
