// The S3CEV40's 4x4 key matrix. It sits in memory bank 3: a byte read from
// its window drives low the rows whose address line is low (row 0 on
// address bit 1, row 1 on bit 2, row 2 on bit 3, row 3 on bit 4) and returns
// in bits 3..0 the columns, a 0 where a key of a driven row is pressed;
// bits 7..4 read 1. Key c is in row c / 4 at column bit 3 - c % 4. The bank
// is selected by nGCS3 on port B pin 8. Any key held pulls the key-down line
// low: port G pin 1, the keypad's EINT1.
//
// Keys are pressed and released at virtual times, as scheduler events;
// several may be held at once, and a press may bounce.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "core/device.h"
#include "soc/ports.h"

namespace kavio {

namespace keypad {
constexpr uint32_t kWindowSize = 0x1000;
constexpr int kKeys = 16;
constexpr int kRows = 4;
constexpr int kLinePin = 1;         // port G
constexpr int kChipSelectPin = 8;   // port B: nGCS3 selects the matrix
// A bouncing contact: how often it opens and closes again, and how long each
// opening and closing lasts, before it settles closed.
constexpr int kBounces = 3;
constexpr Picos kBounceStep = us(500);
}  // namespace keypad

class Keypad : public Device {
public:
    Keypad(BoardContext& ctx, Ports& ports);
    ~Keypad() override;

    // Power-on: no key held, no change to come.
    void reset() override;
    // The board resets around the matrix: its switches are a person's, so
    // keys held stay held and presses and releases to come still come; only
    // the key-down line is driven again on the ports that reset.
    void board_reset();
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void save(StateWriter& w) const override;
    void load(StateReader& r) override;

    // Key input at virtual time `at` (a time already past acts at once).
    // Keys are scan codes 0..15; others are refused with std::invalid_argument.
    void press(int key, Picos at);
    void release(int key, Picos at);
    // Pressed at `at`, released `duration` later.
    void tap(int key, Picos at, Picos duration);
    // Several keys going down and up together.
    void tap(std::initializer_list<int> keys, Picos at, Picos duration);
    // A press whose contact chatters: it closes at `at`, then opens and
    // closes `bounces` times, each half of a bounce lasting `step`, and
    // settles closed until `at + duration`, when it opens for good.
    void bouncing_tap(int key, Picos at, Picos duration, int bounces = keypad::kBounces,
                      Picos step = keypad::kBounceStep);

    uint16_t held() const { return held_; }
    bool held(int key) const { return (held_ >> check(key)) & 1; }
    // How many times the key-down line has gone low since reset.
    unsigned line_falls() const { return line_falls_; }

private:
    // The plain fields save() and load() share, in their saved order.
    template <class Self, class Io>
    static void fields(Self& s, Io& io);
    static int check(int key);
    void schedule(Picos at, int key, bool down);
    void set_key(int key, bool down);
    uint8_t columns(uint32_t offset) const;

    Ports& ports_;
    uint16_t held_ = 0;
    unsigned line_falls_ = 0;
    struct Change {
        int key;
        bool down;
    };
    std::map<Scheduler::EventId, Change> events_;   // pending presses and releases
    Scheduler::Callback change_event(int key, bool down, std::shared_ptr<Scheduler::EventId> id);
};

}  // namespace kavio
