/*
 * Gives C++ code control of the processor mode and the two interrupt masks, and declares the
 * start-up, fatal-error, memory and default interrupt routines. The SET_ macros work only in a
 * privileged mode, since the processor ignores control-field writes made in user mode. The dummy
 * handlers are what a driver puts back in its vector when it closes, as bdma0_close does, so a
 * late interrupt is reported.
 */
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"

// CPU modes (CPSR bits 4:0)
#define USRMODE 0x10
// Each exception mode has its own stack pointer and link register, and FIQ mode r8 to r12 as well.
// SET_OPMODE therefore changes stacks in the middle of a function.
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1B
// Shares user mode's registers but stays privileged, so SET_OPMODE can still leave it.
#define SYSMODE 0x1F

// Each reads the CPSR, changes one field and writes the control field back.
#define SET_OPMODE(mode)                                                        \
    do {                                                                        \
        uint32 cpsr_;                                                           \
        __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr_));                         \
        cpsr_ = (cpsr_ & ~0x1Fu) | (mode);                                      \
        __asm__ volatile("msr cpsr_c, %0" : : "r"(cpsr_) : "memory");           \
    } while (0)

// A non-zero value blocks IRQs, zero admits them: from 0x13, SET_IRQFLAG(1) gives 0x93. The
// earlier state is not kept, so a nested SET_IRQFLAG(0) admits IRQs even if the caller had blocked
// them.
#define SET_IRQFLAG(value)                                                      \
    do {                                                                        \
        uint32 cpsr_;                                                           \
        __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr_));                         \
        cpsr_ = (cpsr_ & ~0x80u) | ((value) ? 0x80u : 0u);                      \
        __asm__ volatile("msr cpsr_c, %0" : : "r"(cpsr_) : "memory");           \
    } while (0)

// Works on bit 6 alone and leaves the IRQ mask as it was: 0x93 becomes 0xD3.
#define SET_FIQFLAG(value)                                                      \
    do {                                                                        \
        uint32 cpsr_;                                                           \
        __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr_));                         \
        cpsr_ = (cpsr_ & ~0x40u) | ((value) ? 0x40u : 0u);                      \
        __asm__ volatile("msr cpsr_c, %0" : : "r"(cpsr_) : "memory");           \
    } while (0)

#define ISR_DUMMY_DECL(name) void isr_##name##_dummy(void);

extern "C" {

extern uint32 mclk;

void sys_init(void);
// The compiler drops whatever follows a call, so the definition must never return.
[[noreturn]] void fatalerror(const char *msg);
void *getmem(uint32 nbytes);
void sleep(void);

// Reporting handlers: each ends in fatalerror naming itself.
ISR_DUMMY_DECL(UNDEF)
ISR_DUMMY_DECL(SWI)
ISR_DUMMY_DECL(PABORT)
ISR_DUMMY_DECL(DABORT)
ISR_DUMMY_DECL(IRQ)
ISR_DUMMY_DECL(FIQ)
ISR_DUMMY_DECL(ADC)
ISR_DUMMY_DECL(RTC)
ISR_DUMMY_DECL(UTXD1)
ISR_DUMMY_DECL(UTXD0)
ISR_DUMMY_DECL(SIO)
ISR_DUMMY_DECL(IIC)
ISR_DUMMY_DECL(URXD1)
ISR_DUMMY_DECL(URXD0)
ISR_DUMMY_DECL(TIMER5)
ISR_DUMMY_DECL(TIMER4)
ISR_DUMMY_DECL(TIMER3)
ISR_DUMMY_DECL(TIMER2)
ISR_DUMMY_DECL(TIMER1)
ISR_DUMMY_DECL(TIMER0)
ISR_DUMMY_DECL(UERR01)
ISR_DUMMY_DECL(WDT)
ISR_DUMMY_DECL(BDMA1)
ISR_DUMMY_DECL(BDMA0)
ISR_DUMMY_DECL(ZDMA1)
ISR_DUMMY_DECL(ZDMA0)
ISR_DUMMY_DECL(TICK)
ISR_DUMMY_DECL(PB)
ISR_DUMMY_DECL(ETHERNET)
ISR_DUMMY_DECL(TOUCHPAD)
ISR_DUMMY_DECL(KEYPAD)
ISR_DUMMY_DECL(USB)
}

#undef ISR_DUMMY_DECL

#endif
