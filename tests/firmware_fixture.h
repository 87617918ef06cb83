// Shared set-up of the firmware-on-board tests: a board with the real
// cross-compiled image loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board/board.h"

namespace kavio::test {

inline std::string firmware_path(const char* name) { return std::string(KAVIO_FIRMWARE_DIR) + "/" + name; }

// Lets the UART send what the firmware has left in its transmit FIFO.
inline void settle_console(Board& board)
{
    board.run_until([&] { return board.uart0().transmitter_idle(); }, ms(100), us(100));
}

// The library image keeps every library operation, for tests that call
// operations the player itself does not use.
class LibraryImage : public ::testing::Test {
protected:
    void SetUp() override { board.load(firmware_path("kavio-lib.elf")); }
    Board board;
};

class PlayerImage : public ::testing::Test {
protected:
    void SetUp() override { board.load(firmware_path("kavio.elf")); }
    Board board;
};

}  // namespace kavio::test
