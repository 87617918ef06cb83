// Firmware images read from memory: the same image as from the file, and
// segments placed in SDRAM with their zero tails, also segments that have no
// file data at all.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "board/elf_image.h"
#include "board/loader.h"
#include "core/bus.h"
#include "core/diagnostics.h"
#include "core/scheduler.h"

namespace kavio {
namespace {

// Builds small ELF images in memory and checks how ElfImage parses them and how the loader writes
// them to RAM. arm_executable() lays out the headers and the segment data, and the tests pass the
// bytes to ElfImage::from_bytes(). One test loads the result onto a bus, one compares parsing from
// memory with parsing the firmware file, and the last damages a valid image in several ways and
// checks the error text.
struct Segment {
    uint32_t addr;
    std::vector<uint8_t> data;
    uint32_t memsz;
};

// Overwrites bytes in host order without growing the vector, so the whole field must already lie
// inside it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A little-endian ARM executable with one loadable segment per entry and no
// sections.
std::vector<uint8_t> arm_executable(uint32_t entry, const std::vector<Segment>& segs)
{
    const size_t phoff = 52, phsize = 32;
    // Header and program header table are sized up front and zeroed, so fields not written below,
    // such as the section count, stay 0.
    std::vector<uint8_t> b(phoff + phsize * segs.size(), 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, 16, 2);    // ET_EXEC
    put16(b, 18, 40);   // EM_ARM
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, segs.empty() ? 0 : uint32_t(phoff));
    put16(b, 40, 52);
    put16(b, 42, uint16_t(phsize));
    put16(b, 44, uint16_t(segs.size()));
    put16(b, 46, 40);
    for (size_t i = 0; i < segs.size(); ++i) {
        const size_t ph = phoff + phsize * i;
        put32(b, ph + 0, 1);   // PT_LOAD
        // The data is appended at the end of this pass, so the current size is its file offset.
        // With two segments the first lands at 52 + 2 * 32 = 116, and 8 bytes of data put the
        // second at 124.
        put32(b, ph + 4, uint32_t(b.size()));
        put32(b, ph + 8, segs[i].addr);
        put32(b, ph + 12, segs[i].addr);
        put32(b, ph + 16, uint32_t(segs[i].data.size()));
        put32(b, ph + 20, segs[i].memsz);
        put32(b, ph + 24, 7);
        put32(b, ph + 28, 4);
        b.insert(b.end(), segs[i].data.begin(), segs[i].data.end());
    }
    return b;
}

TEST(ElfImageBytes, SegmentsLandWithZeroTailsAndNothingAroundThemChanges)
{
    const uint32_t data_at = 0x0c200000, bss_at = 0x0c300000;
    const auto bytes = arm_executable(data_at, {{data_at, {1, 2, 3, 4, 5, 6, 7, 8}, 16}, {bss_at, {}, 64}});
    const ElfImage img = ElfImage::from_bytes(bytes, "made.elf");
    ASSERT_EQ(img.segments().size(), 2u);
    EXPECT_EQ(img.entry(), data_at);
    EXPECT_EQ(img.path(), "made.elf");
    EXPECT_EQ(img.segments()[1].memsz, 64u);
    EXPECT_TRUE(img.segments()[1].data.empty());

    Scheduler sched;
    SystemClock clock;
    Diagnostics diag;
    BoardContext ctx{sched, clock, diag};
    Bus bus{ctx};
    // The non-zero fill shows that the zero tails are written by the loader, and reveals any write
    // outside the segments.
    std::memset(bus.ram(), 0xaa, Bus::kRamSize);
    loader::load_image(bus, img);
    auto at = [&](uint32_t a) { return bus.ram()[a - Bus::kRamBase]; };
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(at(data_at + i), i + 1);
    for (uint32_t i = 8; i < 16; ++i) EXPECT_EQ(at(data_at + i), 0) << i;
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(at(bss_at + i), 0) << i;
    EXPECT_EQ(at(data_at - 1), 0xaa);
    EXPECT_EQ(at(data_at + 16), 0xaa);
    EXPECT_EQ(at(bss_at - 1), 0xaa);
    EXPECT_EQ(at(bss_at + 64), 0xaa);
}

TEST(ElfImageBytes, TheFirmwareReadsTheSameFromMemoryAsFromItsFile)
{
    const std::string path = std::string(KAVIO_FIRMWARE_DIR) + "/kavio.elf";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ElfImage file = ElfImage::load(path);
    const ElfImage mem = ElfImage::from_bytes(bytes, path);
    EXPECT_EQ(mem.entry(), file.entry());
    // Must stop the test on a mismatch, as the loop indexes both lists by the first one's size.
    ASSERT_EQ(mem.segments().size(), file.segments().size());
    for (size_t i = 0; i < mem.segments().size(); ++i) {
        EXPECT_EQ(mem.segments()[i].addr, file.segments()[i].addr);
        EXPECT_EQ(mem.segments()[i].memsz, file.segments()[i].memsz);
        EXPECT_EQ(mem.segments()[i].data, file.segments()[i].data);
    }
    ASSERT_EQ(mem.symbols().size(), file.symbols().size());
    // Two empty optionals would compare equal below, so the symbol has to be found first.
    EXPECT_TRUE(mem.symbol("main").has_value());
    EXPECT_EQ(mem.symbol("main"), file.symbol("main"));
}

// Works on its own copy, leaving the caller's image intact for other cases.
std::vector<uint8_t> for_machine(std::vector<uint8_t> b, uint16_t machine)
{
    put16(b, 18, machine);
    return b;
}

TEST(ElfImageBytes, DamagedBytesAreRefusedWithTheNameAndTheReason)
{
    // This image is 52 + 32 + 4 = 88 bytes. Cutting 2 leaves the segment ending past the file, 60
    // bytes end inside the program header table (which ends at 84), and 40 inside the ELF header.
    // In the wrapping case, 0xfffffff0 + 0x20 passes 2^32.
    auto bytes = arm_executable(0x0c200000, {{0x0c200000, {1, 2, 3, 4}, 4}});
    struct Case {
        std::vector<uint8_t> bytes;
        const char* says;
    } cases[] = {
        {{}, "not an ELF file"},
        {std::vector<uint8_t>(bytes.begin(), bytes.end() - 2), "beyond the end of the file"},
        {arm_executable(0x0c200000, {}), "no loadable segments"},
        {arm_executable(0x0c200000, {{0x0c200000, {1, 2, 3, 4}, 2}}), "more file data than memory"},
        {arm_executable(0, {{0xfffffff0, {}, 0x20}}), "wraps the 32-bit address space"},
        {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), "truncated: the file ends inside its ELF header"},
        {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 60), "truncated: its headers lie beyond its end (the file is 60 bytes)"},
        {for_machine(bytes, 3), "not an ARM executable: it is built for x86"},
        {for_machine(bytes, 243), "built for RISC-V"},
    };
    for (const auto& c : cases) {
        try {
            ElfImage::from_bytes(c.bytes, "bad.elf");
            // Reached only if no exception was thrown; it is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const std::runtime_error& e) {
            // Position 0 means the message starts with the given name, not merely contains it.
            EXPECT_EQ(std::string(e.what()).rfind("bad.elf: ", 0), 0u) << c.says << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.says << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace kavio
