#include "system.h"

int main(void)
{
    sys_init();
    for (;;)
        ;
}
