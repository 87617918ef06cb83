/*
 * Prepares ROM, SDRAM and the CPU registers for a firmware start, each function being one step
 * that the caller puts in order. fill_power_up_garbage() overwrites all of SDRAM, so it has to
 * come before the image, the media, the stacks and the handler table.
 */
#include "loader.h"

#include <cstring>
#include <stdexcept>

#include "monitor_rom.h"

namespace kavio::loader {

void install_monitor(Bus& bus)
{
    // ROM past the monitor reads 0xff, like erased flash.
    std::memset(bus.rom(), 0xff, Bus::kRomSize);
    std::memcpy(bus.rom(), kMonitorRom, kMonitorRomSize);
}

void check_image(const ElfImage& image)
{
    for (const auto& seg : image.segments()) {
        // The order of the tests keeps both unsigned subtractions from wrapping.
        if (!(seg.addr >= Bus::kRamBase && seg.memsz <= Bus::kRamSize && seg.addr - Bus::kRamBase <= Bus::kRamSize - seg.memsz))
            throw std::runtime_error(image.path().string() + ": segment at " + hex32(seg.addr) + " (" +
                                     std::to_string(seg.memsz) + " bytes) falls outside SDRAM " +
                                     hex32(Bus::kRamBase) + ".." + hex32(Bus::kRamBase + Bus::kRamSize - 1));
        // The limit is 0x0c7ef200; a segment may end exactly there.
        if (seg.addr + seg.memsz > kSvcStackTop - kSvcStackSize)
            throw std::runtime_error(image.path().string() + ": segment at " + hex32(seg.addr) +
                                     " overlaps the mode stacks and the handler table at the top of SDRAM");
    }
}

void load_image(Bus& bus, const ElfImage& image, bool zero_tails)
{
    // Checked first, so a refused image leaves SDRAM untouched.
    check_image(image);
    for (const auto& seg : image.segments()) {
        uint8_t* dst = bus.ram() + (seg.addr - Bus::kRamBase);
        // A segment without file data (.bss alone) has no buffer to copy from.
        if (!seg.data.empty()) std::memcpy(dst, seg.data.data(), seg.data.size());
        // Without zero_tails the tail keeps what SDRAM held before. The length relies on the file
        // data being no longer than memsz.
        if (zero_tails) std::memset(dst + seg.data.size(), 0, seg.memsz - seg.data.size());
    }
}

void fill_power_up_garbage(Bus& bus)
{
    // xorshift32: cheap, and far from any pattern firmware could mistake
    // for initialised data.
    uint32_t x = 0x2545f491;
    // Xorshift never leaves zero, so the seed must be nonzero.
    for (uint32_t off = 0; off < Bus::kRamSize; off += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(bus.ram() + off, &x, 4);
    }
}

void place(Bus& bus, uint32_t addr, const std::vector<uint8_t>& bytes, const std::string& what)
{
    if (!bus.in_ram(addr, uint32_t(bytes.size())))
        throw std::runtime_error(what + ": " + std::to_string(bytes.size()) + " bytes at " + hex32(addr) +
                                 " do not fit in SDRAM");
    std::memcpy(bus.ram() + (addr - Bus::kRamBase), bytes.data(), bytes.size());
}

void fill_stacks(Bus& bus)
{
    // One run of 17216 words, from 0x0c7ef200 up to the handler table, covers the stacks of all
    // five modes. Words that still hold the pattern later show how deep a stack has not reached.
    for (uint32_t a = kSvcStackTop - kSvcStackSize; a < kHandlerTable; a += 4)
        std::memcpy(bus.ram() + (a - Bus::kRamBase), &kStackFill, 4);
}

void fill_handler_table(Bus& bus)
{
    for (uint32_t i = 0; i < kHandlerSlots; i++) {
        // Slot 0 gets the reset trap, the other 33 the empty-slot trap.
        uint32_t v = i == 0 ? kResetTrap : kEmptySlotTrap;
        std::memcpy(bus.ram() + (kHandlerTable + 4 * i - Bus::kRamBase), &v, 4);
    }
}

void enter_main(Cpu& cpu, uint32_t main_addr)
{
    uint32_t masked = psr::kIrqDisable | psr::kFiqDisable;
    // Supervisor mode comes first because r14 is banked: the return address set below has to land
    // in that mode's copy.
    cpu.set_cpsr(masked | psr::kSvc);
    cpu.set_sp_of_mode(psr::kFiq, kFiqStackTop);
    cpu.set_sp_of_mode(psr::kIrq, kIrqStackTop);
    cpu.set_sp_of_mode(psr::kAbt, kAbtStackTop);
    cpu.set_sp_of_mode(psr::kUnd, kUndStackTop);
    cpu.set_sp_of_mode(psr::kSvc, kSvcStackTop);
    for (int r = 0; r < 13; r++) cpu.set_reg(r, 0);
    // A return from main lands in the monitor's trap.
    cpu.set_reg(14, kMainReturnTrap);
    cpu.set_pc(main_addr);
}

}  // namespace kavio::loader
