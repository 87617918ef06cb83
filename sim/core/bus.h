// The board's address space as the CPU and the DMA masters see it: 2 MB of
// ROM at 0, 8 MB of SDRAM at 0x0c000000, the on-chip register window at
// 0x01c00000 and the windows of the board's own devices. Device windows are
// served by Device models; an optional trace records every register access
// with its virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "memory_timing.h"

namespace kavio {

class StateWriter;
class StateReader;


// Memory that returns to a kept state cheaply: the state is kept in a file
// of its own (in memory), and the memory is a private copy-on-write view of
// it. revert() drops the pages written since, so it costs the pages that
// were touched, not the whole size. Without such files (never on Linux) the
// kept state is a plain copy.
class ResettableMemory {
public:
    explicit ResettableMemory(size_t size);
    ~ResettableMemory();
    ResettableMemory(const ResettableMemory&) = delete;
    ResettableMemory& operator=(const ResettableMemory&) = delete;
    uint8_t* data() { return view_; }
    const uint8_t* data() const { return view_; }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t i) { return view_[i]; }
    const uint8_t& operator[](size_t i) const { return view_[i]; }
    // All zero, kept state too.
    void zero();
    // Keeps [offset, offset + len) of the memory as it is now in the kept
    // state (which is zero elsewhere, after zero()).
    void keep(size_t offset, size_t len);
    // The memory as kept. Returns the ranges that had been written since
    // (whole pages, in order), or nothing when they cannot be told (then
    // anything may have changed).
    struct Range {
        size_t offset, len;
    };
    std::optional<std::vector<Range>> revert();

private:
    std::optional<std::vector<Range>> written_pages() const;

    size_t size_;
    int fd_ = -1;
    int pagemap_fd_ = -1;   // the kernel's page table of this process: which pages are our own copies
    uint8_t* view_ = nullptr;   // what the CPU reads and writes
    uint8_t* kept_ = nullptr;   // the kept state: a shared mapping of the file, or a copy
};

class Bus {
public:
    static constexpr uint32_t kRomBase = 0x00000000;
    static constexpr uint32_t kRomSize = 2u << 20;
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kRamSize = 8u << 20;
    static constexpr uint32_t kIoBase = 0x01c00000;
    static constexpr uint32_t kIoSize = 0x00400000;

    struct Window {
        uint32_t base;
        uint32_t size;
        Device* device;
        bool told = false;   // its writes go to the write hook (on_io_write)
    };

    struct Access {
        Picos time;
        uint32_t pc;
        uint32_t addr;
        uint32_t value;
        uint8_t size;
        bool write;
        const Device* device;
    };

    explicit Bus(BoardContext& ctx);

    // Whoever may write ROM asks for it without const, which counts as a
    // change (rom_generation()), so that unchanged ROM is known without
    // looking at it.
    uint8_t* rom()
    {
        rom_generation_++;
        return rom_.data();
    }
    const uint8_t* rom() const { return rom_.data(); }
    uint64_t rom_generation() const { return rom_generation_; }
    uint8_t* ram() { return ram_.data(); }
    const uint8_t* ram() const { return ram_.data(); }
    // SDRAM as the loader left it (see ResettableMemory).
    ResettableMemory& ram_memory() { return ram_; }
    // ROM written by a debugger since the last clear_rom_changed().
    void mark_rom_changed() { rom_changed_ = true; }
    bool rom_changed() const { return rom_changed_; }
    void clear_rom_changed() { rom_changed_ = false; }

    // On-chip devices sit in the register window, on 16 KB boundaries.
    void attach_io(uint32_t base, uint32_t size, Device& dev);
    // Board devices get windows of their own elsewhere in the address space.
    void attach_window(uint32_t base, uint32_t size, Device& dev);
    const std::vector<Window>& windows() const { return windows_; }
    // Every device on the bus, on-chip ones first, each once.
    std::vector<Window> devices() const;

    // What an access costs in each bank, set by the memory controller and SYSCFG.
    MemoryTiming& timing() { return timing_; }
    const MemoryTiming& timing() const { return timing_; }

    // Register accesses by the CPU; `addr` is absolute.
    uint32_t io_read(uint32_t addr, unsigned size);
    void io_write(uint32_t addr, uint32_t value, unsigned size);
    // The same, inline for an on-chip device while nothing is traced or
    // watched (the CPU's register accesses of a stream).
    uint32_t cpu_read(uint32_t addr, unsigned size)
    {
        uint32_t base;
        if (!watch_.active && !trace_on_)
            if (Device* dev = io_device(addr, &base)) return dev->read(addr - base, size);
        return io_read(addr, size);
    }
    void cpu_write(uint32_t addr, uint32_t value, unsigned size)
    {
        if (!trace_on_)
            if (const Window* w = io_window(addr)) {
                watch_.spoiled = true;
                w->device->write(addr - w->base, value, size);
                if (w->told) write_hook_(addr, value);
                return;
            }
        io_write(addr, value, size);
    }

    // Accesses by DMA masters: memory or registers alike. Addresses outside
    // every region are guest errors.
    uint32_t read(uint32_t addr, unsigned size);
    void write(uint32_t addr, uint32_t value, unsigned size);

    // A register as a debugger reads it (Device::peek): the value without
    // side effects, no report, no trace entry; nullopt where no register
    // may be read.
    std::optional<uint32_t> peek_io(uint32_t addr, unsigned size);
    // The device answering at an address, and its base; nullptr when none.
    Device* device_at(uint32_t addr, uint32_t* base);

    bool in_ram(uint32_t addr, uint32_t len) const
    {
        return addr >= kRamBase && len <= kRamSize && addr - kRamBase <= kRamSize - len;
    }
    bool in_rom(uint32_t addr, uint32_t len) const { return len <= kRomSize && addr <= kRomSize - len; }
    uint32_t ram_read32(uint32_t addr) const;
    uint16_t ram_read16(uint32_t addr) const;
    void ram_write16(uint32_t addr, uint16_t v);

    // While watched, register accesses are summed up for the idle-loop
    // detector: any write or impure read spoils the watch, and pure reads
    // bound how long the values read stay valid: each for at least
    // `stable_for` after it was read, so a pass that repeats the watched one
    // reads the same values if it starts less than that later.
    // The first few pure reads are kept too, so that a later pass can be
    // told to repeat this one without running it.
    struct WatchedRead {
        uint32_t addr;
        uint32_t value;
        uint8_t size;
        Picos time;
    };
    static constexpr unsigned kWatchedReads = 4;
    struct Watch {
        bool active = false;
        bool spoiled = false;
        Picos stable_for = kNever;
        size_t trace_begin = 0, trace_end = 0;   // the accesses traced while watched
        unsigned reads = 0;                      // pure reads, all of them counted
        std::array<WatchedRead, kWatchedReads> read{};
    };
    void begin_watch()
    {
        watch_.active = true;
        watch_.spoiled = false;
        watch_.stable_for = kNever;
        watch_.trace_begin = trace_.size();
        watch_.reads = 0;
    }
    Watch end_watch()
    {
        watch_.trace_end = trace_.size();
        Watch w = watch_;
        watch_.active = false;
        return w;
    }
    // The trace of skipped iterations: the watched accesses `times` more
    // times, each copy `period` later than the one before.
    void repeat_traced(const Watch& w, uint64_t times, Picos period);
    // The trace of passes jumped without a watched one: `reads` (their times
    // counted from the pass's start) at each of `times` passes from `start`,
    // `period` apart, made by the block at `pc`.
    void trace_passes(const WatchedRead* reads, unsigned n, Picos start, uint64_t times, Picos period, uint32_t pc);

    void set_trace(bool on) { trace_on_ = on; }
    bool tracing() const { return trace_on_; }
    const std::vector<Access>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // The ROM's changed flag and the trace's length (core_state.cpp);
    // memory itself is saved by pages.
    void save(StateWriter& w) const;
    void load(StateReader& r);
    // Who is accessing, for the trace: the PC of the running block.
    void set_pc_source(std::function<uint32_t()> pc) { pc_ = std::move(pc); }

    // Called after every register write to the windows of `devices` (those
    // attached by then); used by observers such as the fatal-error detector.
    // Kept to one hook, and off the windows it does not watch (a stream's
    // FIFO written at every sample), so the write path stays short.
    void on_io_write(std::function<void(uint32_t addr, uint32_t value)> fn, std::initializer_list<const Device*> devices);

private:
    // The on-chip device at an address of the register window, by its
    // 16 KB slot; nullptr when none.
    const Window* io_window(uint32_t addr) const
    {
        if (addr - kIoBase >= kIoSize) return nullptr;
        const Window& w = io_slots_[(addr - kIoBase) >> kIoSlotShift];
        if (!w.device || addr - w.base >= w.size) return nullptr;
        return &w;
    }
    Device* io_device(uint32_t addr, uint32_t* base)
    {
        const Window* w = io_window(addr);
        if (!w) return nullptr;
        *base = w->base;
        return w->device;
    }
    Window* window_of(uint32_t addr);
    void record(uint32_t addr, uint32_t value, unsigned size, bool write, const Device* dev);

    BoardContext& ctx_;
    std::vector<uint8_t> rom_;
    ResettableMemory ram_;
    bool rom_changed_ = true;   // the monitor is not there yet
    uint64_t rom_generation_ = 0;
    static constexpr unsigned kIoSlotShift = 14;
    std::vector<Window> io_slots_;   // one per 16 KB of the register window
    std::vector<Window> windows_;
    bool trace_on_ = false;
    std::vector<Access> trace_;
    std::function<uint32_t()> pc_;
    std::function<void(uint32_t, uint32_t)> write_hook_;
    Watch watch_;
    MemoryTiming timing_;
};

}  // namespace kavio
