// Firmware images: the ELF reader and the loader's placement check. Whatever
// the bytes, reading either gives an image or a clear error, and an image the
// placement check accepts is copied into SDRAM without touching anything else
// (AddressSanitizer watches the SDRAM buffer's ends).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "board/elf_image.h"
#include "board/loader.h"
#include "core/bus.h"
#include "core/diagnostics.h"
#include "core/scheduler.h"

namespace {

struct Memory {
    kavio::Scheduler sched;
    kavio::SystemClock clock;
    kavio::Diagnostics diag;
    kavio::BoardContext ctx{sched, clock, diag};
    kavio::Bus bus{ctx};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Memory mem;
    kavio::ElfImage img;
    try {
        img = kavio::ElfImage::from_bytes(std::span(data, size), "fuzz.elf");
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (img.segments().empty()) std::abort();  // refused, never returned empty
    for (const auto& seg : img.segments())
        if (seg.data.size() > seg.memsz || uint64_t(seg.addr) + seg.memsz > 0x100000000ull) std::abort();
    (void)img.describe(img.entry());
    for (const auto& s : img.symbols())
        if (img.symbol(s.name) == std::nullopt) std::abort();
    try {
        kavio::loader::check_image(img);
    } catch (const std::runtime_error&) {
        return 0;
    }
    kavio::loader::load_image(mem.bus, img);
    return 0;
}
