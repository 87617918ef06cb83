#include "uda1341ts.h"

#include "l3.h"

// An address byte is the device address followed by the data type of the
// register group the next data bytes go to.
#define ADDRESS 0x05
#define DATA0   0x0
#define DATA1   0x1   // the peak-level read-back; not used
#define STATUS  0x2
#define EA      (0x18 << 3)   // DATA0 extended address, register in the low 3 bits
#define ED      (0x7 << 5)    // DATA0 extended data, value in the low 5 bits

#define ADDR_BYTE(type) ((uint8)((ADDRESS << 2) | (type)))

// Status 0: 256 fs system clock, IIS-bus input, DC filter off; bit 6 resets.
#define STATUS0_RESET 0x60
#define STATUS0       0x20
// Status 1: ADC input gain +6 dB, no inversion, single speed; power in bits 1-0.
#define STATUS1       0xA0
// DATA0 mode group: no de-emphasis, flat tone; bit 2 mutes.
#define MODE_UNMUTED  0x80
#define MODE_MUTED    0x84
// Extended register 2: lowest microphone sensitivity, mixer on input 1 only.
#define EXT_MIXER     2
#define MIXER_INPUT1  1

static constinit uint8 volume = 0;
static constinit uint8 state = 0;

static void send_power(void)
{
    L3_putByte(ADDR_BYTE(STATUS), L3_ADDR_MODE);
    L3_putByte(STATUS1 | (state & 0x5F), L3_DATA_MODE);
}

extern "C" void uda1341ts_init(void)
{
    L3_init();
    L3_putByte(ADDR_BYTE(STATUS), L3_ADDR_MODE);
    L3_putByte(STATUS0_RESET, L3_DATA_MODE);
    L3_putByte(STATUS0, L3_DATA_MODE);
    L3_putByte(ADDR_BYTE(DATA0), L3_ADDR_MODE);
    L3_putByte(EA | EXT_MIXER, L3_DATA_MODE);
    L3_putByte(ED | MIXER_INPUT1, L3_DATA_MODE);
    uda1341ts_setvol(VOL_MAX);
    uda1341ts_on(DAC);
    uda1341ts_on(ADC);
}

extern "C" void uda1341ts_mute(uint8 on)
{
    L3_putByte(ADDR_BYTE(DATA0), L3_ADDR_MODE);
    L3_putByte(on ? MODE_MUTED : MODE_UNMUTED, L3_DATA_MODE);
}

extern "C" void uda1341ts_on(uint8 converter)
{
    state |= converter;
    send_power();
}

extern "C" void uda1341ts_off(uint8 converter)
{
    state &= ~converter;
    send_power();
}

extern "C" uint8 uda1341ts_status(uint8 converter)
{
    uint8 on = state & converter;
    return converter == ADC ? on >> 1 : on;
}

// The codec counts attenuation, the interface loudness: 63 sends 0 (0 dB).
extern "C" void uda1341ts_setvol(uint8 vol)
{
    volume = vol & 0x3F;
    L3_putByte(ADDR_BYTE(DATA0), L3_ADDR_MODE);
    L3_putByte(0x3F - volume, L3_DATA_MODE);
}

extern "C" uint8 uda1341ts_getvol(void)
{
    return volume;
}
