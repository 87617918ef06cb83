/*
 * Keeps the debugger's list of watched ranges and mirrors it into the CPU's data watches. Changes
 * to the list, to suspension or to noting go through apply(), which hands the CPU the ranges and a
 * callback. The callback, on_access(), matches kind and bytes, records the hit, and either asks
 * for a stop or passes the hit to the noting function. describe() then puts a hit into words.
 */
#include "watchpoints.h"

#include <algorithm>
#include <cstdio>

namespace kavio {

namespace {

bool board_range(Board& board, uint32_t addr, uint32_t len)
{
    Bus& bus = board.bus();
    if (bus.in_ram(addr, len) || bus.in_rom(addr, len)) return true;
    // Ends are computed in 64 bits so that a range near the top of the address space cannot wrap:
    // 0xffffff00 plus 0x200 is 0x100000100, not 0x100. A range has to fit inside a single region.
    uint64_t end = uint64_t(addr) + len;
    if (addr >= Bus::kIoBase && end <= uint64_t(Bus::kIoBase) + Bus::kIoSize) return true;
    for (const auto& w : bus.windows())
        if (addr >= w.base && end <= uint64_t(w.base) + w.size) return true;
    return false;
}

std::string hex_of(uint32_t v, unsigned bytes)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", int(2 * bytes), v);
    return b;
}

}  // namespace

Watchpoints::Result Watchpoints::insert(Kind kind, uint32_t addr, uint32_t len)
{
    if (len == 0 || len > kMaxLength || !board_range(board_, addr, len)) return Result::BadRange;
    // Setting the same watch twice succeeds without a second entry, even when the list is full, so
    // a single remove() takes it away.
    for (const Watch& w : set_)
        if (w.kind == kind && w.addr == addr && w.len == len) return Result::Ok;
    if (set_.size() >= kMax) return Result::TooMany;
    set_.push_back(Watch{kind, addr, len});
    apply();
    return Result::Ok;
}

void Watchpoints::remove(Kind kind, uint32_t addr, uint32_t len)
{
    auto it = std::find_if(set_.begin(), set_.end(),
                           [&](const Watch& w) { return w.kind == kind && w.addr == addr && w.len == len; });
    if (it == set_.end()) return;
    set_.erase(it);
    apply();
}

void Watchpoints::clear()
{
    if (set_.empty()) return;
    set_.clear();
    apply();
}

void Watchpoints::apply()
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool reads = false;
    for (const Watch& w : set_) {
        // The CPU takes the last address, not the end: 4 bytes at 0x0c200000 end at 0x0c200003.
        // insert() refuses length 0, which would make this wrap below the start.
        ranges.emplace_back(w.addr, w.addr + w.len - 1);
        // Reads need reporting as soon as one watch is of kind Read or Access.
        reads |= w.kind != Kind::Write;
    }
    // While suspended (the board runs again for the debugger) nothing
    // is watched, unless hits are noted.
    if (ranges.empty() || (suspended_ && !noting_))
        board_.cpu().set_data_watches({}, nullptr);
    else
        board_.cpu().set_data_watches(ranges, [this](const Cpu::DataAccess& a) { return on_access(a); }, reads);
}

// An access hits a watch of its kind whose bytes it touches; a store that
// leaves the bytes as they were still counts, as on a debug unit.
bool Watchpoints::on_access(const Cpu::DataAccess& a)
{
    for (const Watch& w : set_) {
        if (a.write ? w.kind == Kind::Read : w.kind == Kind::Write) continue;
        // The overlap of the two byte ranges, end excluded. A 4-byte access at 0x1000 and a 1-byte
        // watch at 0x1002 give 0x1002 to 0x1003, so the hit's address is 0x1002. With several
        // matching watches, the one set first is reported.
        uint64_t lo = std::max<uint64_t>(a.addr, w.addr);
        uint64_t hi = std::min<uint64_t>(uint64_t(a.addr) + a.size, uint64_t(w.addr) + w.len);
        if (lo >= hi) continue;
        hit_ = Hit{w.kind, uint32_t(lo), a};
        if (noting_) {
            noting_(hit_, board_.cpu().position_of(a.pc) + 1);
            return false;
        }
        return true;
    }
    return false;
}

std::string Watchpoints::describe(const Hit& h) const
{
    const Cpu::DataAccess& a = h.access;
    std::string s = std::string(a.write ? "write of " : "read of ") + hex_of(a.value, a.size) +
                    (a.write ? " to " : " from ") + hex32(a.addr);
    if (a.write) s += a.old_known ? " (was " + hex_of(a.old, a.size) + ")" : " (its old value cannot be read)";
    s += " by the instruction at " + hex32(a.pc);
    if (board_.loaded()) {
        std::string f = board_.image().describe(a.pc);
        if (!f.empty()) s += " (" + f + ")";
    }
    return s;
}

}  // namespace kavio
