// A save state of the whole board: CPU, memory, every device with its
// scheduled events, the input queues, the board's own fields and virtual
// time. A state is immutable; memory is held in pages shared with the state
// it was taken after (Board::snapshot(previous)), so that many states of a
// run cost little more than what changed between them.
//
// The file form (serialize/deserialize, Board::save_state/load_state):
//   magic "KAVSTATE", format version (u32), simulator version, SHA-256 of
//   the image and of the placed media, the board configuration that changes
//   behaviour, time and instruction count, then the body compressed with
//   zlib (the devices' section and every memory page), and a CRC-32 of all
//   bytes before it. All numbers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/time.h"

namespace kavio {

// What a state must agree on with the board it is restored into.
struct StateIdentity {
    Digest image{};       // of the ELF file; all zero without an image
    Digest media{};       // of the placed media, addresses and bytes, in order
    uint32_t cycles_per_insn = 0;
    bool alignment_check = true;
    bool strict_alignment = false;
    bool sdram_garbage = false;
    bool operator==(const StateIdentity&) const = default;
};

class BoardState {
public:
    static constexpr size_t kPageSize = 4096;
    // The file format's version: a file of another version is refused. It
    // goes up whenever what a model saves changes.
    static constexpr uint32_t kFormatVersion = 7;
    using Page = std::array<uint8_t, kPageSize>;

    Picos time() const { return time_; }
    uint64_t instructions() const { return instructions_; }
    const StateIdentity& identity() const { return identity_; }
    // Bytes this state holds that the state it was taken after does not
    // share: the devices' section and the memory pages of its own.
    size_t own_bytes() const { return own_bytes_; }

    std::vector<uint8_t> serialize() const;
    // Throws std::runtime_error naming the problem (foreign file, another
    // version, truncated, damaged).
    static std::shared_ptr<const BoardState> deserialize(std::span<const uint8_t> bytes);
    // Why a new state may not replace what is at `file` (a link, a folder,
    // a file that does not begin as a save state); nothing when the place is
    // free or holds a save state.
    static std::optional<std::string> not_replaceable(const std::filesystem::path& file);
    // A state with the memory of `base` and another devices' section, for
    // tools that check the loader on made-up sections (the fuzz target).
    static std::shared_ptr<const BoardState> with_devices(const BoardState& base, std::vector<uint8_t> devices);

private:
    friend class Board;
    StateIdentity identity_;
    Picos time_ = 0;
    uint64_t instructions_ = 0;
    std::vector<uint8_t> devices_;                 // every model's fields (state_io.h)
    std::vector<std::shared_ptr<const Page>> rom_, ram_;
    size_t own_bytes_ = 0;
    uint64_t board_ = 0;            // the board it was taken of, and its ROM's generation then
    uint64_t rom_generation_ = 0;
};

}  // namespace kavio
