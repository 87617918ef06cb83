/*
 * Routes each access by its address to SDRAM, ROM or a device, and holds SDRAM so that a run can
 * be undone cheaply. DMA reads and writes try memory first and otherwise join the register path,
 * which looks in the 16 KB slots, then in the list of board windows. That path also feeds the
 * watch and the trace, which the functions for skipped loop passes extend afterwards. Devices have
 * to be attached before the write hook is installed, because installing it marks the windows
 * present at that moment.
 */
#include "bus.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavio {

ResettableMemory::ResettableMemory(size_t size) : size_(size)
{
    fd_ = ::memfd_create("kavio-sdram", MFD_CLOEXEC);
    // A file grown this way reads as zero, so both mappings start out zero like the calloc
    // fallback.
    if (fd_ >= 0 && ::ftruncate(fd_, off_t(size)) == 0) {
        void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
        void* kept = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (view != MAP_FAILED && kept != MAP_FAILED) {
            view_ = static_cast<uint8_t*>(view);
            kept_ = static_cast<uint8_t*>(kept);
            pagemap_fd_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
            return;
        }
        if (view != MAP_FAILED) ::munmap(view, size);
        if (kept != MAP_FAILED) ::munmap(kept, size);
    }
    if (fd_ >= 0) ::close(fd_);
    // From here on a negative fd_ tells the other methods that both buffers are plain heap memory.
    fd_ = -1;
    view_ = static_cast<uint8_t*>(std::calloc(size, 1));
    kept_ = static_cast<uint8_t*>(std::calloc(size, 1));
    // The destructor does not run when a constructor throws, so whichever buffer was obtained is
    // freed here.
    if (!view_ || !kept_) {
        std::free(view_);
        std::free(kept_);
        throw std::bad_alloc();
    }
}

ResettableMemory::~ResettableMemory()
{
    if (pagemap_fd_ >= 0) ::close(pagemap_fd_);
    if (fd_ >= 0) {
        ::munmap(view_, size_);
        ::munmap(kept_, size_);
        ::close(fd_);
    } else {
        std::free(view_);
        std::free(kept_);
    }
}

void ResettableMemory::zero()
{
    // Punching the hole zeroes the file behind both mappings, but the view's private copies would
    // still hide it until they are dropped too. If either step fails, both sides are cleared by
    // hand.
    if (fd_ >= 0 && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(size_)) == 0 &&
        ::madvise(view_, size_, MADV_DONTNEED) == 0)
        return;
    std::memset(kept_, 0, size_);
    std::memset(view_, 0, size_);
}

// An offset past the end is ignored and a length is cut at the end: 64 bytes asked for 16 before
// the end keep 16. Pages already written stay private copies in the view, so the next revert()
// still reports them.
void ResettableMemory::keep(size_t offset, size_t len)
{
    if (offset >= size_) return;
    len = std::min(len, size_ - offset);
    std::memcpy(kept_ + offset, view_ + offset, len);
}

// A page of the view written since the last revert is the process's own
// copy (present or swapped, not the file's page); one the run only read, or
// never touched, is the file's.
std::optional<std::vector<ResettableMemory::Range>> ResettableMemory::written_pages() const
{
    if (pagemap_fd_ < 0) return std::nullopt;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t pages = size_ / page;
    std::vector<uint64_t> entries(pages);
    // The page table has one 8-byte entry per virtual page, so a view at 0x10000000 with 4 KB
    // pages starts at byte 0x80000.
    const off_t at = off_t(reinterpret_cast<uintptr_t>(view_) / page * sizeof(uint64_t));
    const size_t want = pages * sizeof(uint64_t);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(pagemap_fd_, reinterpret_cast<char*>(entries.data()) + got, want - got, at + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        // A partial table could hide written pages, so a failed or short read gives no answer and
        // revert() resets the whole view.
        if (n <= 0) return std::nullopt;
        got += size_t(n);
    }
    constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62, kFilePage = 1ull << 61;
    std::vector<Range> written;
    for (size_t i = 0; i < pages; i++) {
        uint64_t e = entries[i];
        if (!(e & (kPresent | kSwapped)) || (e & kFilePage)) continue;
        // Neighbouring pages are merged: with 4 KB pages, written pages 3, 4 and 7 give {0x3000,
        // 0x2000} and {0x7000, 0x1000}.
        if (!written.empty() && written.back().offset + written.back().len == i * page)
            written.back().len += page;
        else
            written.push_back(Range{i * page, page});
    }
    return written;
}

std::optional<std::vector<ResettableMemory::Range>> ResettableMemory::revert()
{
    if (fd_ < 0) {
        std::memcpy(view_, kept_, size_);
        return std::nullopt;
    }
    auto written = written_pages();
    if (written) {
        // A dropped page is read from the file again at its next access. If dropping fails,
        // copying the kept bytes gives the same contents.
        for (const Range& r : *written)
            if (::madvise(view_ + r.offset, r.len, MADV_DONTNEED) != 0) std::memcpy(view_ + r.offset, kept_ + r.offset, r.len);
        return written;
    }
    if (::madvise(view_, size_, MADV_DONTNEED) != 0) std::memcpy(view_, kept_, size_);
    return std::nullopt;
}

Bus::Bus(BoardContext& ctx)
    : ctx_(ctx), rom_(kRomSize, 0xff), ram_(kRamSize), io_slots_(kIoSize >> kIoSlotShift, Window{0, 0, nullptr})
{
}

// Each 16 KB slot the range touches gets a copy of the whole window, so a lookup needs one index:
// 0x8000 bytes at 0x01d00000 fill slots 64 and 65. The range must lie inside the register window.
void Bus::attach_io(uint32_t base, uint32_t size, Device& dev)
{
    for (uint32_t a = base; a < base + size; a += 1u << kIoSlotShift)
        io_slots_[(a - kIoBase) >> kIoSlotShift] = Window{base, size, &dev};
}

void Bus::attach_window(uint32_t base, uint32_t size, Device& dev) { windows_.push_back(Window{base, size, &dev}); }

Bus::Window* Bus::window_of(uint32_t addr)
{
    // The subtraction is unsigned, so an address below the base wraps to a huge value and one
    // comparison checks both ends. Where windows overlap, the first attached wins.
    for (auto& w : windows_)
        if (addr - w.base < w.size) return &w;
    return nullptr;
}

std::vector<Bus::Window> Bus::devices() const
{
    std::vector<Window> out;
    // A device spanning several slots appears in neighbouring ones, so comparing with the last
    // entry is enough to list it once.
    for (const Window& w : io_slots_)
        if (w.device && (out.empty() || out.back().device != w.device)) out.push_back(w);
    out.insert(out.end(), windows_.begin(), windows_.end());
    return out;
}

Device* Bus::device_at(uint32_t addr, uint32_t* base)
{
    Device* dev = io_device(addr, base);
    if (dev) return dev;
    if (Window* w = window_of(addr)) {
        *base = w->base;
        return w->device;
    }
    return nullptr;
}

std::optional<uint32_t> Bus::peek_io(uint32_t addr, unsigned size)
{
    uint32_t base = 0;
    Device* dev = device_at(addr, &base);
    if (!dev) return std::nullopt;
    return dev->peek(addr - base, size);
}

void Bus::record(uint32_t addr, uint32_t value, unsigned size, bool write, const Device* dev)
{
    trace_.push_back(Access{ctx_.scheduler.now(), pc_ ? pc_() : 0, addr, value, uint8_t(size), write, dev});
}

uint32_t Bus::io_read(uint32_t addr, unsigned size)
{
    uint32_t base = 0;
    Device* dev = io_device(addr, &base);
    if (!dev) {
        if (Window* w = window_of(addr)) {
            dev = w->device;
            base = w->base;
        }
    }
    uint32_t v = 0;
    if (watch_.active) {
        if (!dev || !dev->read_is_pure(addr - base))
            watch_.spoiled = true;
        else {
            Picos until = dev->value_stable_until(addr - base), now = ctx_.scheduler.now();
            // kNever is passed through, as subtracting from it would make it finite. With a value
            // stable until 500 and the time at 300, 200 remains; the watch keeps the smallest
            // remainder.
            Picos lasts = until == kNever ? kNever : until > now ? until - now : 0;
            watch_.stable_for = std::min(watch_.stable_for, lasts);
        }
    }
    if (dev)
        v = dev->read(addr - base, size);
    else
        ctx_.diag.guest_error("bus", "read of unassigned register address " + hex32(addr), addr);
    // The count goes on past the four kept reads, so a count of 5 shows that the list is
    // incomplete.
    if (watch_.active && !watch_.spoiled && watch_.reads++ < kWatchedReads)
        watch_.read[watch_.reads - 1] = WatchedRead{addr, v, uint8_t(size), ctx_.scheduler.now()};
    if (trace_on_) record(addr, v, size, false, dev);
    return v;
}

void Bus::io_write(uint32_t addr, uint32_t value, unsigned size)
{
    const Window* w = io_window(addr);
    if (!w) w = window_of(addr);
    Device* dev = w ? w->device : nullptr;
    // Recorded before the device acts, so accesses the write sets off come later in the trace.
    if (trace_on_) record(addr, value, size, true, dev);
    watch_.spoiled = true;
    if (dev)
        dev->write(addr - w->base, value, size);
    else
        ctx_.diag.guest_error("bus", "write of " + hex32(value) + " to unassigned register address " + hex32(addr), addr);
    // The mark is set only together with a non-empty hook, so the hook can be called without a
    // test.
    if (w && w->told) write_hook_(addr, value);
}

void Bus::on_io_write(std::function<void(uint32_t addr, uint32_t value)> fn, std::initializer_list<const Device*> devices)
{
    write_hook_ = std::move(fn);
    // Every window is marked afresh, so a new hook replaces the old one's choice, and an empty
    // function clears all marks.
    for (auto* ws : {&io_slots_, &windows_})
        for (Window& w : *ws) w.told = write_hook_ && w.device && std::find(devices.begin(), devices.end(), w.device) != devices.end();
}

void Bus::repeat_traced(const Watch& w, uint64_t times, Picos period)
{
    if (!trace_on_ || w.trace_end <= w.trace_begin) return;
    for (uint64_t j = 1; j <= times; j++)
        for (size_t i = w.trace_begin; i < w.trace_end; i++) {
            // Copied by value because push_back may move the trace's storage. Accesses at 100 and
            // 140 repeated twice with period 60 add 160, 200, 220 and 260.
            Access a = trace_[i];
            a.time += j * period;
            trace_.push_back(a);
        }
}

// Passes count from 0 since none was recorded: a read at 10 with start 1000 and period 50 gives
// 1010, then 1060. `n` may be at most kWatchedReads.
void Bus::trace_passes(const WatchedRead* reads, unsigned n, Picos start, uint64_t times, Picos period, uint32_t pc)
{
    if (!trace_on_) return;
    const Device* dev[kWatchedReads] = {};
    for (unsigned i = 0; i < n; i++) {
        uint32_t base = 0;
        dev[i] = device_at(reads[i].addr, &base);
    }
    for (uint64_t j = 0; j < times; j++)
        for (unsigned i = 0; i < n; i++)
            trace_.push_back(Access{start + j * period + reads[i].time, pc, reads[i].addr, reads[i].value, reads[i].size,
                                    false, dev[i]});
}

uint32_t Bus::ram_read32(uint32_t addr) const
{
    // The address must already be known to lie in SDRAM; memcpy lets it be unaligned.
    uint32_t v;
    std::memcpy(&v, &ram_[addr - kRamBase], 4);
    return v;
}

uint16_t Bus::ram_read16(uint32_t addr) const
{
    uint16_t v;
    std::memcpy(&v, &ram_[addr - kRamBase], 2);
    return v;
}

void Bus::ram_write16(uint32_t addr, uint16_t v) { std::memcpy(&ram_[addr - kRamBase], &v, 2); }

uint32_t Bus::read(uint32_t addr, unsigned size)
{
    // The whole access must fit: 4 bytes at 0x0c7ffffe run past the end of SDRAM and go to the
    // register path instead.
    if (in_ram(addr, size) || in_rom(addr, size)) {
        const uint8_t* p = in_ram(addr, size) ? &ram_[addr - kRamBase] : &rom_[addr];
        uint32_t v = 0;
        std::memcpy(&v, p, size);
        return v;
    }
    return io_read(addr, size);
}

void Bus::write(uint32_t addr, uint32_t value, unsigned size)
{
    if (in_ram(addr, size)) {
        std::memcpy(&ram_[addr - kRamBase], &value, size);
        return;
    }
    if (in_rom(addr, size)) {
        ctx_.diag.guest_error("bus", "DMA write to ROM at " + hex32(addr), addr);
        return;
    }
    io_write(addr, value, size);
}

}  // namespace kavio
