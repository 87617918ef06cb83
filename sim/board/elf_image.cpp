#include "elf_image.h"

#include "files.h"
#include "core/digest.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavio {

namespace {

struct ElfHandle {
    Elf* elf = nullptr;
    ~ElfHandle()
    {
        if (elf) elf_end(elf);
    }
};

// Far more than an image for 8 MB of SDRAM with its symbols and debug
// information can take; a larger file is not read into memory.
constexpr uint64_t kMaxFileSize = 256u << 20;

[[noreturn]] void fail(const std::filesystem::path& p, const std::string& why)
{
    throw std::runtime_error(p.string() + ": " + why);
}

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path)
{
    // Only a regular file, never read past the cap (a device or a pipe
    // given by mistake would never end).
    std::vector<uint8_t> bytes = read_input_file(path, kMaxFileSize, "a firmware image");
    return from_bytes(bytes, path);
}

ElfImage ElfImage::from_bytes(std::span<const uint8_t> bytes, const std::filesystem::path& path)
{
    ElfImage img;
    img.path_ = path;
    img.digest_ = sha256(bytes);
    if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "the ELF library cannot be initialised");

    // libelf wants a writable buffer; it reads the image in place.
    std::vector<char> copy(bytes.begin(), bytes.end());
    ElfHandle h;
    h.elf = elf_memory(copy.data(), copy.size());
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) fail(path, "not an ELF file");

    char* ident = elf_getident(h.elf, nullptr);
    if (!ident || ident[EI_CLASS] != ELFCLASS32) fail(path, "not a 32-bit ELF file");
    if (ident[EI_DATA] != ELFDATA2LSB) fail(path, "not a little-endian ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(h.elf, &eh)) fail(path, "unreadable ELF header");
    if (eh.e_machine != EM_ARM) fail(path, "not an ARM executable (machine " + std::to_string(eh.e_machine) + ")");
    if (eh.e_type != ET_EXEC) fail(path, "not an executable (it may be an object file or a shared library)");
    img.entry_ = uint32_t(eh.e_entry);

    size_t nph = 0;
    if (elf_getphdrnum(h.elf, &nph) != 0) fail(path, "unreadable program headers");
    for (size_t i = 0; i < nph; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(h.elf, int(i), &ph)) fail(path, "unreadable program header " + std::to_string(i));
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz) fail(path, "a segment holds more file data than memory");
        if (ph.p_offset + ph.p_filesz > bytes.size()) fail(path, "a segment lies beyond the end of the file (truncated?)");
        if (ph.p_paddr + ph.p_memsz > 0x100000000ull) fail(path, "a segment wraps the 32-bit address space");
        ElfSegment seg;
        seg.addr = uint32_t(ph.p_paddr);
        seg.memsz = uint32_t(ph.p_memsz);
        seg.data.assign(bytes.begin() + ptrdiff_t(ph.p_offset), bytes.begin() + ptrdiff_t(ph.p_offset + ph.p_filesz));
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) fail(path, "has no loadable segments");

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        size_t n = sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < n; i++) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) continue;
            const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
            if (!name || !*name) continue;
            std::string s = name;
            if (s == "$t" || s.rfind("$t.", 0) == 0) img.thumb_ = true;
            if (s[0] == '$') continue;
            bool fn = GELF_ST_TYPE(sym.st_info) == STT_FUNC;
            if (fn && (sym.st_value & 1)) img.thumb_ = true;
            img.symbols_.push_back(ElfSymbol{s, uint32_t(sym.st_value), uint32_t(sym.st_size), fn});
            img.by_name_.emplace(s, uint32_t(sym.st_value));
        }
    }
    return img;
}

std::optional<uint32_t> ElfImage::symbol(const std::string& name) const
{
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::string ElfImage::describe(uint32_t addr) const
{
    for (const auto& s : symbols_) {
        uint32_t start = s.value & ~1u;
        if (s.function && addr >= start && addr < start + s.size) {
            char off[16];
            std::snprintf(off, sizeof off, "+0x%x", addr - start);
            return s.name + off;
        }
    }
    return {};
}

}  // namespace kavio
