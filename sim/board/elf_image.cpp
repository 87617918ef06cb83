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

// The machines an image built by mistake for the host or another board is
// most likely for.
std::string machine_name(unsigned machine)
{
    switch (machine) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_RISCV: return "RISC-V";
    case EM_AVR: return "AVR";
    case EM_XTENSA: return "Xtensa";
    default: return "machine " + std::to_string(machine);
    }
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
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) {
        const bool elf_magic = bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
        fail(path, elf_magic ? "truncated: the file ends inside its ELF header" : "not an ELF file");
    }

    char* ident = elf_getident(h.elf, nullptr);
    GElf_Ehdr eh;
    const bool header = ident && gelf_getehdr(h.elf, &eh);
    if (!ident || ident[EI_CLASS] != ELFCLASS32)
        fail(path, header && eh.e_machine != EM_ARM && eh.e_machine != EM_NONE
                       ? "not a 32-bit ELF file: it is built for " + machine_name(eh.e_machine) + ", not the board's ARM"
                       : "not a 32-bit ELF file");
    if (ident[EI_DATA] != ELFDATA2LSB) fail(path, "not a little-endian ELF file");
    if (!header)
        fail(path, bytes.size() < sizeof(Elf32_Ehdr) ? "truncated: the file ends inside its ELF header"
                                                     : "unreadable ELF header");
    if (eh.e_machine != EM_ARM)
        fail(path, "not an ARM executable: it is built for " + machine_name(eh.e_machine));
    if (eh.e_type != ET_EXEC) fail(path, "not an executable (it may be an object file or a shared library)");
    // A file cut short (a copy or a download that stopped) is told as such,
    // not by what it then lacks (its segments, its symbols). A count too
    // large for the header (PN_XNUM, or 0 sections) lives elsewhere.
    auto beyond_end = [&](uint64_t offset, uint64_t count, uint64_t entry) {
        return count != 0 && (offset > bytes.size() || count * entry > bytes.size() - offset);
    };
    if ((eh.e_phnum < PN_XNUM && beyond_end(eh.e_phoff, eh.e_phnum, eh.e_phentsize)) ||
        beyond_end(eh.e_shoff, eh.e_shnum, eh.e_shentsize))
        fail(path, "truncated: its headers lie beyond its end (the file is " + std::to_string(bytes.size()) + " bytes)");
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
        if (beyond_end(sh.sh_offset, 1, sh.sh_size)) fail(path, "truncated: its symbol table lies beyond the end of the file");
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
            return shown(s.name) + off;   // as a message quotes a name from the file
        }
    }
    return {};
}

}  // namespace kavio
