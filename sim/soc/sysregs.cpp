/*
 * Keeps the values written to a block of 32-bit registers in a map, so that reads return them and
 * a word not written since the last reset reads as 0. Saved state is the number of entries
 * followed by pairs of offset and value.
 */
#include "sysregs.h"
#include "core/state_io.h"

namespace kavio {

RegisterBlock::RegisterBlock(BoardContext& ctx, std::string name, uint32_t size, bool modelled)
    : Device(ctx, std::move(name)), size_(size), modelled_(modelled)
{
}

uint32_t RegisterBlock::read(uint32_t offset, unsigned)
{
    if (offset >= size_) return unknown_read(offset);
    if (!modelled_) not_modelled("the " + name_ + " block");
    auto it = regs_.find(offset & ~3u);
    return it == regs_.end() ? 0 : it->second;
}

void RegisterBlock::write(uint32_t offset, uint32_t value, unsigned)
{
    if (offset >= size_) return unknown_write(offset, value);
    if (!modelled_) not_modelled("the " + name_ + " block");
    regs_[offset & ~3u] = value;
}

void RegisterBlock::save(StateWriter& w) const
{
    w.put(uint64_t(regs_.size()));
    for (const auto& [offset, value] : regs_) {
        w.put(offset);
        w.put(value);
    }
}

void RegisterBlock::load(StateReader& r)
{
    regs_.clear();
    size_t n = r.length(8);
    for (size_t i = 0; i < n; i++) {
        uint32_t offset = r.get<uint32_t>();
        // Checked before it becomes a key, since read() and write() turn away offsets from size_
        // upwards.
        if (offset >= size_) r.fail("a register outside its block " + name_);
        regs_[offset] = r.get<uint32_t>();
    }
}

}  // namespace kavio
