#ifndef UART_H
#define UART_H

#include "common_types.h"

extern "C" {

void uart0_init(void);
void uart0_putchar(char ch);
char uart0_getchar(void);
void uart0_puts(const char *s);
void uart0_putint(int32 i);
void uart0_puthex(uint32 i);
// Reads one line up to a carriage return into s, which holds `size` bytes:
// at most size - 1 characters are stored, the rest of a longer line is read
// and dropped, and a NUL always ends what was stored.
void uart0_gets(char *s, uint32 size);
int32 uart0_getint(void);
uint32 uart0_gethex(void);
}

#endif
