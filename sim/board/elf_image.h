// A firmware image read from an ARM ELF executable: its loadable segments,
// entry point and symbols. Anything that is not a 32-bit little-endian ARM
// executable is refused with a message that says what is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavio {

struct ElfSegment {
    uint32_t addr;                // load (physical) address
    uint32_t memsz;               // bytes in memory; the tail past data is zero
    std::vector<uint8_t> data;
};

struct ElfSymbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    bool function;
};

class ElfImage {
public:
    // Throws std::runtime_error naming the file and the problem.
    static ElfImage load(const std::filesystem::path& path);
    // The same for an image already in memory; `name` stands for the file
    // in messages and in path().
    static ElfImage from_bytes(std::span<const uint8_t> bytes, const std::filesystem::path& name);

    const std::filesystem::path& path() const { return path_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    uint32_t entry() const { return entry_; }
    std::optional<uint32_t> symbol(const std::string& name) const;
    // The function that contains `addr`, for reports ("lcd_putpixel+0x1c").
    std::string describe(uint32_t addr) const;
    bool has_thumb_code() const { return thumb_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }
    // SHA-256 of the file as read.
    const std::array<uint8_t, 32>& digest() const { return digest_; }

private:
    std::filesystem::path path_;
    std::vector<ElfSegment> segments_;
    uint32_t entry_ = 0;
    std::vector<ElfSymbol> symbols_;
    std::unordered_map<std::string, uint32_t> by_name_;
    bool thumb_ = false;
    std::array<uint8_t, 32> digest_{};
};

}  // namespace kavio
