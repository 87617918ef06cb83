#ifndef IIS_H
#define IIS_H

#include "common_types.h"

// 16-bit stereo samples between memory and the codec over IIS, by polling
// or by BDMA0. A sample block is interleaved int16 samples, channel 0
// (left) first; its length counts bytes.

#define IIS_DMA     1
#define IIS_POLLING 2

extern "C" {
void iis_init(uint8 mode);
void iis_putSample(int16 ch0, int16 ch1);
void iis_getSample(int16 *ch0, int16 *ch1);
void iis_playwav(int16 *buffer, uint32 length, uint8 loop);
void iis_recwav(int16 *buffer, uint32 length);
void iis_pausewav(void);
void iis_continuewav(void);
uint8 iis_statuswav(void);
}

#endif
