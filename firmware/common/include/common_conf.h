#ifndef COMMON_CONF_H
#define COMMON_CONF_H

// Console transfer methods; only polling exists in this firmware.
#define POOLING   1
#define INTERRUPT 2
#define DMA       3

#define UART0_BAUD_RATE 115200
#define UART0_IO_METHOD POOLING
#define UART0_FIFO_SIZE 256

#endif
