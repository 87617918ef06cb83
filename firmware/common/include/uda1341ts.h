#ifndef UDA1341TS_H
#define UDA1341TS_H

#include "common_types.h"

// Control of the UDA1341TS codec over L3. The codec is never read; the
// module answers queries from what it last sent.

// Converters; each is also its power bit in status register 1.
#define DAC 1
#define ADC 2

// Volume as the interface counts it: 63 loudest, 0 most attenuated.
#define VOL_MAX 0x3F
#define VOL_MED 0x20
#define VOL_MIN 0x0

#define MUTE_ON  1
#define MUTE_OFF 0

extern "C" {
void uda1341ts_init(void);
void uda1341ts_mute(uint8 on);
void uda1341ts_on(uint8 converter);
void uda1341ts_off(uint8 converter);
uint8 uda1341ts_status(uint8 converter);
void uda1341ts_setvol(uint8 vol);
uint8 uda1341ts_getvol(void);
}

#endif
