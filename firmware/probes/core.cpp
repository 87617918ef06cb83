// Probes of the core for the simulator's tests: coprocessor instructions
// and unaligned accesses as the ARM7TDMI executes them. main installs an
// undefined-instruction handler that counts its entries and returns past the
// instruction; the tests call the probes one by one.
#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

extern "C" {
constinit volatile uint32 undef_count = 0;
constinit volatile uint32 undef_insn = 0;   // the instruction at LR_und - 4
constinit volatile uint32 undef_cpsr = 0;   // CPSR inside the handler

void __attribute__((naked)) probe_undef_handler(void)
{
    __asm__ volatile(
        "stmfd sp!, {r0-r2}\n"
        "ldr   r0, =undef_count\n"
        "ldr   r1, [r0]\n"
        "add   r1, r1, #1\n"
        "str   r1, [r0]\n"
        "ldr   r1, [lr, #-4]\n"
        "ldr   r0, =undef_insn\n"
        "str   r1, [r0]\n"
        "mrs   r1, cpsr\n"
        "ldr   r0, =undef_cpsr\n"
        "str   r1, [r0]\n"
        "ldmfd sp!, {r0-r2}\n"
        "movs  pc, lr\n"
        ".ltorg\n");
}

// The ID register read: r0 keeps its marker when the read is undefined.
uint32 __attribute__((naked)) probe_cp15_id(void)
{
    __asm__ volatile(
        "ldr   r0, =0x5ca1ab1e\n"
        "mrc   p15, 0, r0, c0, c0, 0\n"
        "bx    lr\n"
        ".ltorg\n");
}

// Turning the MMU on: the code after it runs on as before.
uint32 __attribute__((naked)) probe_cp15_mmu_on(void)
{
    __asm__ volatile(
        "mov   r0, #0\n"
        "mrc   p15, 0, r0, c1, c0, 0\n"
        "orr   r0, r0, #1\n"
        "mcr   p15, 0, r0, c1, c0, 0\n"
        "ldr   r0, =0x600d\n"
        "bx    lr\n"
        ".ltorg\n");
}

// Cleaning and invalidating a cache that is not there.
void __attribute__((naked)) probe_cp15_cache(void)
{
    __asm__ volatile(
        "mcr   p15, 0, r0, c7, c7, 0\n"
        "bx    lr\n");
}

// A transfer whose condition fails is not executed, so it is not undefined.
void __attribute__((naked)) probe_cp15_condition_fails(void)
{
    __asm__ volatile(
        "movs  r0, #0\n"
        "mrcne p15, 0, r0, c0, c0, 0\n"
        "bx    lr\n");
}

// Other absent coprocessors: a data operation, a load and a register read.
void __attribute__((naked)) probe_cp_absent(void)
{
    __asm__ volatile(
        "mov   r1, sp\n"
        "cdp   p5, 0, c1, c2, c3, 0\n"
        "ldc   p3, c0, [r1]\n"
        "mrc   p7, 0, r0, c0, c0, 0\n"
        "bx    lr\n");
}

// The debug communications channel, CP14, answers.
void __attribute__((naked)) probe_cp14(void)
{
    __asm__ volatile(
        "mrc   p14, 0, r0, c0, c0, 0\n"
        "bx    lr\n");
}
}

int main(void)
{
    pISR_UNDEF = (uint32)probe_undef_handler;
    for (;;)
        ;
}
