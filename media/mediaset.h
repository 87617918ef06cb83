// Media sets: the 19 pictures and songs the player expects at fixed SDRAM
// addresses, kept in a folder with a manifest that maps each asset to its
// address and file, plus a GDB command file that loads them into a board.
//
// manifest.txt holds one line per asset, `NAME ADDRESS FILE`, fields
// separated by blanks (spaces or tabs): NAME an asset name of the map below,
// ADDRESS its address in hex with a 0x prefix, FILE a plain file name inside
// the folder (no '/', '\' or ".."). Lines whose first non-blank character is
// '#' are comments; blank lines are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::media {

enum class AssetKind { Image, Song };

struct AssetSlot {
    std::string_view name;
    uint32_t address;
    AssetKind kind;
};

// Every asset of the player, in address order.
inline constexpr std::array<AssetSlot, 19> kAssetMap = {{
    {"LD1", 0x0c210000, AssetKind::Image},    {"LD2", 0x0c220000, AssetKind::Image},
    {"LD3", 0x0c230000, AssetKind::Image},    {"LD4", 0x0c240000, AssetKind::Image},
    {"LD5", 0x0c250000, AssetKind::Image},    {"MUSIC", 0x0c260000, AssetKind::Image},
    {"PINIA", 0x0c270000, AssetKind::Image},  {"PICS", 0x0c280000, AssetKind::Image},
    {"COVER1", 0x0c290000, AssetKind::Image}, {"COVER2", 0x0c2A0000, AssetKind::Image},
    {"COVER3", 0x0c2B0000, AssetKind::Image}, {"PHOTO1", 0x0c2C0000, AssetKind::Image},
    {"PHOTO2", 0x0c2D0000, AssetKind::Image}, {"PHOTO3", 0x0c2E0000, AssetKind::Image},
    {"PHOTO4", 0x0c2F0000, AssetKind::Image}, {"PHOTO5", 0x0c300000, AssetKind::Image},
    {"SONG1", 0x0c400000, AssetKind::Song},   {"SONG2", 0x0c460000, AssetKind::Song},
    {"SONG3", 0x0c4c0000, AssetKind::Song},
}};

// Exact file size of an asset of that kind, and the room its slot has.
size_t asset_size(AssetKind kind);
size_t slot_size(AssetKind kind);

// The slot of an asset name (exact, upper case), or nullptr.
const AssetSlot* find_slot(std::string_view name);

struct Asset {
    std::string name;
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    std::string file;  // file name inside the set's folder
};

struct MediaSet {
    std::vector<Asset> assets;

    const Asset* find(std::string_view name) const;
    Asset* find(std::string_view name);
};

struct ManifestEntry {
    std::string name;
    uint32_t address = 0;
    std::string file;
    int line = 0;
};

// Parses manifest text by the grammar above. Names are not checked against
// the map here; errors name `where` and the line.
std::vector<ManifestEntry> parse_manifest(std::string_view text, const std::string& where);

// Reads and validates a media set folder: every asset of the map exactly
// once, at its own address, with a file of its exact size. On any problem
// throws std::runtime_error whose message names the folder, line or asset and
// the reason.
MediaSet load_media_set(const std::filesystem::path& dir);

// Throws std::runtime_error if the set is not complete and exact as above.
void validate_media_set(const MediaSet& set);

std::string manifest_text(const MediaSet& set);
std::string gdb_script(const MediaSet& set);

// Writes the set (assets under their standard file names, manifest.txt,
// load.gdb) into a new folder beside `dir` and then puts it in place of
// `dir`, so `dir` is either the old set or the complete new one. An existing
// `dir` is replaced only if it is empty or a media set (has manifest.txt).
void save_media_set(const MediaSet& set, const std::filesystem::path& dir);

}  // namespace kavio::media
