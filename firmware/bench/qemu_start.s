@ Start and end of the speed benchmark on the reference emulator's board
@ (versatilepb with 256 MB of RAM, so the image's addresses are RAM there
@ too): a stack, main, and at bench_done the checksum printed and the
@ emulator ended through semihosting.
    .syntax unified
    .arm
    .global qemu_start
    .global bench_done
qemu_start:
    ldr     sp, =0x0c7ff000
    bl      main
    b       bench_done

bench_done:
    ldr     r4, =result
    ldr     r4, [r4]
    ldr     r5, =text + 8
    mov     r6, #8
1:  and     r0, r4, #15             @ the checksum in hex, last digit first
    cmp     r0, #10
    addlo   r0, r0, #'0'
    addhs   r0, r0, #'a' - 10
    strb    r0, [r5, #-1]!
    lsr     r4, r4, #4
    subs    r6, r6, #1
    bne     1b
    mov     r0, #0x04               @ SYS_WRITE0
    ldr     r1, =text
    svc     0x123456
    mov     r0, #0x18               @ SYS_EXIT, application exit
    ldr     r1, =0x20026
    svc     0x123456
2:  b       2b

    .data
text:
    .ascii  "00000000\n\0"
