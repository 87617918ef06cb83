#ifndef DMA_H
#define DMA_H

#include "common_types.h"

// The BDMA0 channel, which the IIS driver uses to move sample blocks.

extern "C" {
void bdma0_init(void);
void bdma0_open(void (*isr)(void));
void bdma0_close(void);
}

#endif
