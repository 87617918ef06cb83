@ The board's ROM monitor: what a loader leaves in ROM for the image it
@ starts. Every exception vector, and in vectored interrupt mode every
@ source's own vector, jumps with its registers untouched to the address held
@ in that source's slot of the RAM handler table. The traps at 0x100 give the
@ simulator fixed addresses to recognise.

    .arm
    .text
    .global _start
_start:

    .equ TABLE, 0x0c7fff00

@ Jump through the handler slot n, keeping every register: the target is
@ pushed, r0 restored, and the target popped into the PC.
.macro THROUGH n
    sub   sp, sp, #4
    stmfd sp!, {r0}
    ldr   r0, =TABLE + 4 * \n
    ldr   r0, [r0]
    str   r0, [sp, #4]
    ldmfd sp!, {r0, pc}
    .ltorg
.endm

    .org 0x00
    b     reset_trap
    .org 0x04
    b     h_undef
    .org 0x08
    b     h_swi
    .org 0x0c
    b     h_pabort
    .org 0x10
    b     h_dabort
    .org 0x14
    b     .
    .org 0x18
    b     h_irq
    .org 0x1c
    b     h_fiq

@ Vectored interrupt entries, by source (slot = 8 + source bit).
    .org 0x20
    b     h_eint0
    .org 0x24
    b     h_eint1
    .org 0x28
    b     h_eint2
    .org 0x2c
    b     h_eint3
    .org 0x30
    b     h_eint4567
    .org 0x34
    b     h_tick
    .org 0x40
    b     h_zdma0
    .org 0x44
    b     h_zdma1
    .org 0x48
    b     h_bdma0
    .org 0x4c
    b     h_bdma1
    .org 0x50
    b     h_wdt
    .org 0x54
    b     h_uerr01
    .org 0x60
    b     h_timer0
    .org 0x64
    b     h_timer1
    .org 0x68
    b     h_timer2
    .org 0x6c
    b     h_timer3
    .org 0x70
    b     h_timer4
    .org 0x74
    b     h_timer5
    .org 0x80
    b     h_urxd0
    .org 0x84
    b     h_urxd1
    .org 0x88
    b     h_iic
    .org 0x8c
    b     h_sio
    .org 0x90
    b     h_utxd0
    .org 0x94
    b     h_utxd1
    .org 0xa0
    b     h_rtc
    .org 0xc0
    b     h_adc

@ Traps the simulator watches: a jump to the reset vector, the return of
@ main, the return of a function the test harness called, and a jump
@ through a handler slot that nothing has filled.
    .org 0x100
reset_trap:
    b     reset_trap
    .org 0x104
main_return_trap:
    b     main_return_trap
    .org 0x108
call_return_trap:
    b     call_return_trap
    .org 0x10c
empty_slot_trap:
    b     empty_slot_trap
@ Where the CPU waits after a harness call has returned, so that time and
@ devices can go on.
    .org 0x110
idle_loop:
    b     idle_loop

    .org 0x200
h_undef:    THROUGH 1
h_swi:      THROUGH 2
h_pabort:   THROUGH 3
h_dabort:   THROUGH 4
h_irq:      THROUGH 6
h_fiq:      THROUGH 7
h_adc:      THROUGH 8
h_rtc:      THROUGH 9
h_utxd1:    THROUGH 10
h_utxd0:    THROUGH 11
h_sio:      THROUGH 12
h_iic:      THROUGH 13
h_urxd1:    THROUGH 14
h_urxd0:    THROUGH 15
h_timer5:   THROUGH 16
h_timer4:   THROUGH 17
h_timer3:   THROUGH 18
h_timer2:   THROUGH 19
h_timer1:   THROUGH 20
h_timer0:   THROUGH 21
h_uerr01:   THROUGH 22
h_wdt:      THROUGH 23
h_bdma1:    THROUGH 24
h_bdma0:    THROUGH 25
h_zdma1:    THROUGH 26
h_zdma0:    THROUGH 27
h_tick:     THROUGH 28
h_eint4567: THROUGH 29
h_eint3:    THROUGH 30
h_eint2:    THROUGH 31
h_eint1:    THROUGH 32
h_eint0:    THROUGH 33
