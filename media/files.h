// Whole-file reading and writing for the media tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kavio::media {

// Throws std::runtime_error naming the file and the reason.
std::vector<uint8_t> read_file(const std::filesystem::path& file);

// Writes a temporary file beside `file` and renames it over `file`, so a
// failure never leaves `file` half written or changes an older version.
void write_file_replacing(const std::filesystem::path& file, std::span<const uint8_t> bytes);

}  // namespace kavio::media
