// Test image for the CPU as the simulator runs it: code that the program
// writes and then runs, and unaligned accesses of each kind. The test calls
// these functions by name.
#include "common_types.h"

extern "C" {
// Pages of their own for written code; the second is used for plain data
// first, so that its stores have taken the engine's fast path before code
// appears there.
constinit volatile uint32 code_page[256] __attribute__((aligned(1024))) = {};
constinit volatile uint32 data_then_code[256] __attribute__((aligned(1024))) = {};
constinit volatile uint32 sink = 0;

typedef uint32 (*Code)(void);

// mov r0, #value; bx lr
static void write_return(volatile uint32* at, uint32 value)
{
    at[0] = 0xe3a00000u | (value & 0xff);
    at[1] = 0xe12fff1eu;
}

static void __attribute__((noinline)) elsewhere(void) { sink = sink + 1; }

// Writes a function that returns `value` and runs it at once.
uint32 written_code_at_once(uint32 value)
{
    write_return(&code_page[0], value);
    return reinterpret_cast<Code>(const_cast<uint32*>(&code_page[0]))();
}

// Fills the page with data around the slot, writes the function into the
// slot, branches elsewhere and then runs it.
uint32 written_code_after_data(uint32 value)
{
    for (uint32 i = 0; i < 256; i++)
        if (i < 64 || i > 65) data_then_code[i] = i * value;
    write_return(&data_then_code[64], value);
    elsewhere();
    return reinterpret_cast<Code>(const_cast<uint32*>(&data_then_code[64]))();
}

// One access of the given kind at `addr`.
uint32 access(uint32 kind, uint32 addr)
{
    uint32 v = 0x12345678, w = 0;
    switch (kind) {
    case 0: __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case 1: __asm__ volatile("str %0, [%1]" : : "r"(v), "r"(addr) : "memory"); break;
    case 2: __asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case 3: __asm__ volatile("strh %0, [%1]" : : "r"(v), "r"(addr) : "memory"); break;
    case 4: __asm__ volatile("ldrsh %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case 5: __asm__ volatile("ldmia %2, {%0, %1}" : "=r"(v), "=r"(w) : "r"(addr) : "memory"); break;
    case 6: __asm__ volatile("ldrb %0, [%1]" : "=r"(v) : "r"(addr) : "memory"); break;
    case 7: __asm__ volatile("strb %0, [%1]" : : "r"(v), "r"(addr) : "memory"); break;
    }
    return v + w;
}

// One block of loads and stores between instructions that count in r2:
// a load from `other`, one from the word after `watched` (its page, not
// the word), a load from `watched` and a store to the word after it.
// Returns the sum of what it loaded and counted.
uint32 __attribute__((naked)) accesses_in_block(uint32 /*watched*/, uint32 /*other*/)
{
    __asm__ volatile("mov r2, #1\n"
                     "ldr r3, [r1]\n"
                     "add r2, r2, #1\n"
                     "ldr r1, [r0, #4]\n"
                     "add r2, r2, #1\n"
                     "ldr r12, [r0]\n"
                     "add r2, r2, #1\n"
                     "str r2, [r0, #4]\n"
                     "add r2, r2, #1\n"
                     "add r0, r3, r12\n"
                     "add r0, r0, r1\n"
                     "add r0, r0, r2\n"
                     "bx lr\n");
}

// A loop of one block whose last instruction loads the PC back to the
// block's own start, `n` - 1 times (`n` >= 1): LDR from `word`, or (`ldm`)
// LDM of r3 and the PC from the two words there. Returns the passes made.
uint32 __attribute__((naked)) pc_loads_in_loop(uint32 /*word*/, uint32 /*n*/, uint32 /*ldm*/)
{
    __asm__ volatile("adr r12, 1f\n"
                     "str r12, [r0]\n"
                     "adr r12, 2f\n"
                     "str r12, [r0, #4]\n"
                     "mov r3, r2\n"
                     "mov r2, #0\n"
                     "cmp r3, #0\n"
                     "bne 2f\n"
                     "1: add r2, r2, #1\n"
                     "cmp r2, r1\n"
                     "ldrne pc, [r0]\n"
                     "mov r0, r2\n"
                     "bx lr\n"
                     "2: add r2, r2, #1\n"
                     "cmp r2, r1\n"
                     "ldmne r0, {r3, pc}\n"
                     "mov r0, r2\n"
                     "bx lr\n");
}

// Code that computes, in the shapes the CPU's counting must get right:
// multiplies by a changing multiplier, conditional instructions and jumps
// taken or not, stores and loads, calls and returns.
constinit volatile uint32 table[64] = {};

static uint32 __attribute__((noinline)) mix(uint32 a, uint32 b) { return (a * b) ^ (a >> 3); }

uint32 crunch(uint32 n)
{
    uint32 h = 0x811c9dc5u;
    for (uint32 i = 0; i < n; i++) {
        uint32 k = i & 63;
        table[k] = table[k] + h;
        h = mix(h, i | 1) + table[(k * 7) & 63];
        if (h & 1) h ^= 0xedb88320u;
        else h += i;
    }
    return h;
}

// Multiplies by a multiplier that changes at every pass (and with it the
// multiply's cycles), in a loop of one block.
uint32 multiply_accumulate(uint32 n)
{
    uint32 acc = 0, m = 1, x = 0x1234567;
    if (n == 0) return 0;
    __asm__ volatile("1: add %1, %1, %1, lsl #2\n"
                     "   mla %0, %2, %1, %0\n"
                     "   subs %3, %3, #1\n"
                     "   bne 1b\n"
                     : "+r"(acc), "+r"(m), "+r"(x), "+r"(n)
                     :
                     : "cc");
    return acc;
}

// The same with a device register read on every pass (the watchdog's
// counter, which nothing changes here).
uint32 crunch_reading_registers(uint32 n)
{
    uint32 h = 0;
    for (uint32 i = 0; i < n; i++) h = h * 31 + *reinterpret_cast<volatile uint32*>(0x01d30008) + (i & 7);
    return h;
}

// A register read and then, in the same block, an unaligned load, which
// the simulator carries out itself in the middle of the block's pricing.
uint32 register_then_unaligned(uint32 n)
{
    uint32 h = 0;
    for (uint32 i = 0; i < n; i++) {
        uint32 v;
        h = h * 31 + *reinterpret_cast<volatile uint32*>(0x01d30008);
        __asm__ volatile("ldr %0, [%1]" : "=r"(v) : "r"(0x0c700002u) : "memory");
        h += v;
    }
    return h;
}

// Register accesses of each width, several in one block: the watchdog's
// reload value (16 bits) written as a half-word and as a byte from values
// wider than those, and read back as a byte, a half-word and a word.
uint32 registers_of_each_width(uint32 n)
{
    volatile uint32* word = reinterpret_cast<volatile uint32*>(0x01d30004);
    volatile uint16* half = reinterpret_cast<volatile uint16*>(0x01d30004);
    volatile uint8* byte = reinterpret_cast<volatile uint8*>(0x01d30004);
    uint32 h = 0;
    for (uint32 i = 0; i < n; i++) {
        uint32 v = 0x5a5a8100u + i * 0x10101u;
        *half = static_cast<uint16>(v);
        h = h * 31 + *byte;
        *byte = static_cast<uint8>(v >> 4);
        h = h * 31 + *half;
        h = h * 31 + *word;
    }
    return h;
}
}

int main(void)
{
    for (;;)
        ;
}
