// Misbehaving firmware: jumps into memory where nothing is mapped.
#include "common_types.h"

int main(void)
{
    void (*nowhere)(void) = (void (*)(void))0x04000000;
    nowhere();
    for (;;)
        ;
}
