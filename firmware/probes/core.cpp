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

extern "C" {
// Single loads and stores at the address in r0 (stores write r1); the
// access is the first instruction of each.
uint32 __attribute__((naked)) probe_ldr(uint32)
{
    __asm__ volatile("ldr   r0, [r0]\n bx lr\n");
}

uint32 __attribute__((naked)) probe_ldrh(uint32)
{
    __asm__ volatile("ldrh  r0, [r0]\n bx lr\n");
}

uint32 __attribute__((naked)) probe_ldrsh(uint32)
{
    __asm__ volatile("ldrsh r0, [r0]\n bx lr\n");
}

// A register offset, and post-indexing.
uint32 __attribute__((naked)) probe_ldr_offset(uint32, uint32)
{
    __asm__ volatile("ldr   r0, [r0, r1]\n bx lr\n");
}

uint32 __attribute__((naked)) probe_ldr_post(uint32)
{
    __asm__ volatile("ldr   r2, [r0], #4\n mov r0, r2\n bx lr\n");
}

void __attribute__((naked)) probe_str(uint32, uint32)
{
    __asm__ volatile("str   r1, [r0]\n bx lr\n");
}

void __attribute__((naked)) probe_strh(uint32, uint32)
{
    __asm__ volatile("strh  r1, [r0]\n bx lr\n");
}

// Two words at r0: the first is returned, the second kept in ldm_second.
constinit volatile uint32 ldm_second = 0;
uint32 __attribute__((naked)) probe_ldm(uint32)
{
    __asm__ volatile(
        "ldmia r0, {r2, r3}\n"
        "ldr   r1, =ldm_second\n"
        "str   r3, [r1]\n"
        "mov   r0, r2\n"
        "bx    lr\n"
        ".ltorg\n");
}

// The same in Thumb state.
uint32 __attribute__((naked, target("thumb"))) probe_thumb_ldr(uint32)
{
    __asm__ volatile("ldr   r0, [r0]\n bx lr\n");
}

uint32 __attribute__((naked, target("thumb"))) probe_thumb_ldrh(uint32)
{
    __asm__ volatile("ldrh  r0, [r0]\n bx lr\n");
}

void __attribute__((naked, target("thumb"))) probe_thumb_str(uint32, uint32)
{
    __asm__ volatile("str   r1, [r0]\n bx lr\n");
}

// r1 and its complement to the two words at r0.
void __attribute__((naked)) probe_stm(uint32, uint32)
{
    __asm__ volatile("mvn   r2, r1\n stmia r0, {r1, r2}\n bx lr\n");
}

// The user bank's r13 and r14, set to r1 and its complement through System
// mode, stored from the caller's mode to the two words at r0 (the ^ form).
void __attribute__((naked)) probe_stm_user(uint32, uint32)
{
    __asm__ volatile(
        "mrs   r2, cpsr\n"
        "orr   r3, r2, #0x1f\n"
        "msr   cpsr_c, r3\n"
        "mov   r13, r1\n"
        "mvn   r14, r1\n"
        "msr   cpsr_c, r2\n"
        "stmia r0, {r13, r14}^\n"
        "bx    lr\n");
}

// The two words at r0 loaded into the user bank's r13 and r14 (the ^ form),
// read back through System mode: r13 returned, r14 kept in ldm_second.
uint32 __attribute__((naked)) probe_ldm_user(uint32)
{
    __asm__ volatile(
        "ldmia r0, {r13, r14}^\n"
        "nop\n"
        "mrs   r2, cpsr\n"
        "orr   r3, r2, #0x1f\n"
        "msr   cpsr_c, r3\n"
        "mov   r0, r13\n"
        "mov   r1, r14\n"
        "msr   cpsr_c, r2\n"
        "ldr   r2, =ldm_second\n"
        "str   r1, [r2]\n"
        "bx    lr\n"
        ".ltorg\n");
}

// An exception return's LDM (^ with the PC) from the two words at r0: r1 and
// the PC (ldm_return_to), and the SPSR, the caller's CPSR with N set, into
// the CPSR. Returned: the flags then (8: N alone); r1 kept in ldm_second.
uint32 __attribute__((naked)) probe_ldm_return(uint32)
{
    __asm__ volatile(
        "mrs   r2, cpsr\n"
        "bic   r2, r2, #0xf0000000\n"
        "orr   r3, r2, #0x80000000\n"
        "msr   spsr_cxsf, r3\n"
        "msr   cpsr_f, r2\n"
        "ldmia r0, {r1, pc}^\n"
        ".global ldm_return_to\n"
        "ldm_return_to:\n"
        "mrs   r0, cpsr\n"
        "mov   r0, r0, lsr #28\n"
        "ldr   r2, =ldm_second\n"
        "str   r1, [r2]\n"
        "bx    lr\n"
        ".ltorg\n");
}
}

int main(void)
{
    pISR_UNDEF = (uint32)probe_undef_handler;
    for (;;)
        ;
}
