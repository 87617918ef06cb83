// What the board's loader does before the firmware runs: the monitor in ROM,
// the image's segments in SDRAM with their zero-filled tails, the media at
// their addresses, a stack for each exception mode, and entry to main in
// supervisor mode with IRQ and FIQ masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "elf_image.h"

namespace kavio::loader {

// RAM handler table: one word per exception and interrupt source.
constexpr uint32_t kHandlerTable = 0x0c7fff00;
constexpr uint32_t kHandlerSlots = 34;

// Mode stacks, each growing down from its top, just below the handler table.
// Main runs on the supervisor stack, which has the rest of SDRAM below it.
constexpr uint32_t kFiqStackTop = 0x0c7fff00;
constexpr uint32_t kIrqStackTop = 0x0c7ffe00;   // 2 KB
constexpr uint32_t kAbtStackTop = 0x0c7ff600;   // 512 B
constexpr uint32_t kUndStackTop = 0x0c7ff400;   // 512 B
constexpr uint32_t kSvcStackTop = 0x0c7ff200;
constexpr uint32_t kSvcStackSize = 0x10000;     // watched for the high-water mark
constexpr uint32_t kStackFill = 0x5354414b;     // pattern of unused stack words

// Fixed addresses of the monitor's traps.
constexpr uint32_t kResetTrap = 0x100;
constexpr uint32_t kMainReturnTrap = 0x104;
constexpr uint32_t kCallReturnTrap = 0x108;
constexpr uint32_t kEmptySlotTrap = 0x10c;
constexpr uint32_t kIdleLoop = 0x110;

void install_monitor(Bus& bus);
// Throws std::runtime_error when a segment falls outside SDRAM or overlaps
// the handler table and stacks.
void check_image(const ElfImage& image);
// Copies each segment's file data; `zero_tails` also clears the rest of
// each segment (its zero-initialised part), as the board's loader does.
void load_image(Bus& bus, const ElfImage& image, bool zero_tails = true);
// SDRAM as it powers up: a pattern of garbage, the same every time.
void fill_power_up_garbage(Bus& bus);
// Throws when the data does not fit in SDRAM or overlaps the image.
void place(Bus& bus, uint32_t addr, const std::vector<uint8_t>& bytes, const std::string& what);
void fill_stacks(Bus& bus);
// Every slot of the handler table leads to the empty-slot trap until the
// firmware fills it.
void fill_handler_table(Bus& bus);
void enter_main(Cpu& cpu, uint32_t main_addr);

}  // namespace kavio::loader
