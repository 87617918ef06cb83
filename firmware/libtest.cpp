// Entry of the library image used by the tests: it keeps every library
// operation in the image and leaves the board to the test harness.
#include "common_types.h"
#include "keypad.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

int main(void)
{
    for (;;)
        ;
}

// A keypad interrupt handler for the tests: it reads each press with
// keypad_getchartime and records its scan code and press time.
#define TEST_KEYS_MAX 16

extern "C" {
constinit volatile uint8 test_keys[TEST_KEYS_MAX] = {};
constinit volatile uint16 test_key_ms[TEST_KEYS_MAX] = {};
constinit volatile uint32 test_key_count = 0;
// Where the tests have keypad_getchartime store a press time.
constinit uint16 test_press_ms = 0;

void __attribute__((interrupt("IRQ"))) test_keypad_isr(void)
{
    uint16 ms = 0;
    uint8 key = keypad_getchartime(&ms);
    uint32 n = test_key_count;
    if (n < TEST_KEYS_MAX) {
        test_keys[n] = key;
        test_key_ms[n] = ms;
    }
    test_key_count = n + 1;
    I_ISPC = BIT_KEYPAD;
}
}
