// Misbehaving firmware: puts its stack at the very top of SDRAM, above the
// handler table, and pushes until the stack runs down into the table.
int main(void)
{
    __asm__ volatile("ldr sp, =0x0c800000\n"
                     "1: stmfd sp!, {r0-r7}\n"
                     "   b 1b\n" ::: "memory");
    for (;;)
        ;
}
