#ifndef L3_H
#define L3_H

#include "common_types.h"

// The L3 control bus of the audio codec, bit-driven on PA9 (L3DATA),
// PB4 (L3MODE) and PB5 (L3CLOCK). Write-only.

// Level put on L3MODE while a byte is clocked out.
#define L3_ADDR_MODE 0
#define L3_DATA_MODE 1

extern "C" {
void L3_init(void);
void L3_putByte(uint8 byte, uint8 mode);
}

#endif
