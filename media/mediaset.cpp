/*
 * Loads, checks and writes media sets: folders with one file per asset of kAssetMap, a manifest
 * and a debugger script. load_media_set runs the manifest through parse_manifest, compares the
 * entries with kAssetMap and reads the files; validate_media_set applies the same rules to a set
 * in memory, and both leave sizes and contents to check_bytes. save_media_set validates first,
 * builds a complete folder under a temporary name beside the target and renames it into place.
 * Replacing and deleting an old set go by the fixed names of standard_file_name, so that files
 * with other names are refused or left alone.
 */
#include "mediaset.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "files.h"
#include "picture.h"
#include "song.h"

namespace kavio::media {

namespace fs = std::filesystem;

namespace {

// Room in memory per kind: 65536 bytes for an image, 393216 for a song. An asset larger than its
// slot would run past the end of it, so the build stops if a layout outgrows its slot.
constexpr size_t kImageSlot = 0x10000;
constexpr size_t kSongSlot = 0x60000;
static_assert(kBmpFileSize <= kImageSlot && kSongBytes <= kSongSlot);

const char* describe(std::string_view name)
{
    static const std::map<std::string_view, const char*> what = {
        {"LD1", "splash frame 1"},   {"LD2", "splash frame 2"},
        {"LD3", "splash frame 3"},   {"LD4", "splash frame 4"},
        {"LD5", "splash frame 5"},   {"MUSIC", "Music menu background"},
        {"PINIA", "main menu and About background"},
        {"PICS", "Photos menu background"},
        {"COVER1", "cover of song 1"}, {"COVER2", "cover of song 2"},
        {"COVER3", "cover of song 3"}, {"PHOTO1", "photo 1"},
        {"PHOTO2", "photo 2"},       {"PHOTO3", "photo 3"},
        {"PHOTO4", "photo 4"},       {"PHOTO5", "photo 5"},
        {"SONG1", "samples of song 1"}, {"SONG2", "samples of song 2"},
        {"SONG3", "samples of song 3"},
    };
    auto it = what.find(name);
    return it == what.end() ? "" : it->second;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// PHOTO1 becomes photo1.bmp and SONG2 becomes song2.raw. The same names decide which files
// own_file_name recognises and remove_own_set deletes, so a change here makes sets written before
// it count as foreign.
std::string standard_file_name(const AssetSlot& slot)
{
    std::string f(slot.name);
    for (char& c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
    return f + (slot.kind == AssetKind::Image ? ".bmp" : ".raw");
}

const char* kind_name(AssetKind k) { return k == AssetKind::Image ? "an image" : "a song"; }

// A picture or an audio file put in a set as it is, unconverted: what it
// is, by its first bytes (a BMP is an image's own container). Only asked of
// a file of the wrong size, since a song's raw samples may begin with any
// bytes.
std::string unconverted_kind(const AssetSlot& slot, std::span<const uint8_t> head)
{
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG")) return "a PNG picture";
    if (starts("\xff\xd8\xff")) return "a JPEG picture";
    if (starts("GIF8")) return "a GIF picture";
    if (starts("BM") && slot.kind == AssetKind::Song) return "a BMP picture";
    if (starts("RIFF") && starts("WAVE", 8)) return "a WAV file";
    if (starts("fLaC")) return "a FLAC file";
    if (starts("OggS")) return "an Ogg file";
    if (starts("FORM") && (starts("AIFF", 8) || starts("AIFC", 8))) return "an AIFF file";
    if (starts("ID3")) return "an MP3 file";
    return "";
}

[[noreturn]] void refuse_unconverted(const AssetSlot& slot, const std::string& kind, const std::string& what)
{
    throw std::runtime_error(what + ": " + kind + ", not " + kind_name(slot.kind) + " in the board's layout: " +
                             "convert it first (kavio-media pack --set " + std::string(slot.name) + "=FILE)");
}

// Size and content checks of one asset's bytes; `what` names it in errors.
void check_bytes(const AssetSlot& slot, std::span<const uint8_t> bytes, const std::string& what)
{
    const size_t want = asset_size(slot.kind);
    // A foreign format is named before the size is, since "short" or "oversized" would not tell
    // the user that the file needs converting.
    if (bytes.size() != want)
        if (std::string kind = unconverted_kind(slot, bytes); !kind.empty()) refuse_unconverted(slot, kind, what);
    if (bytes.size() < want)
        throw std::runtime_error(what + ": short: " + std::to_string(bytes.size()) + " bytes, " +
                                 kind_name(slot.kind) + " is " + std::to_string(want) + " bytes");
    // The size has to match exactly; room left in the slot does not help: an image of 40000 bytes
    // fits in 65536 and is still refused.
    if (bytes.size() > want)
        throw std::runtime_error(what + ": oversized: " + std::to_string(bytes.size()) + " bytes, " +
                                 kind_name(slot.kind) + " is " + std::to_string(want) + " bytes (slot " +
                                 std::to_string(slot_size(slot.kind)) + " bytes)");
    // Called for its checks alone; the decoded picture is dropped. A song has no such test, since
    // its samples may be any bytes.
    if (slot.kind == AssetKind::Image) decode_bmp(bytes, what);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The exact size of a converted asset, where slot_size is the room it has. Both treat a kind other
// than Image as a song, so a new kind needs a case in each.
size_t asset_size(AssetKind kind) { return kind == AssetKind::Image ? kBmpFileSize : kSongBytes; }
size_t slot_size(AssetKind kind) { return kind == AssetKind::Image ? kImageSlot : kSongSlot; }

// Compares exactly, so callers that take names in lower case convert them first. The result points
// into kAssetMap; null means an unknown name.
const AssetSlot* find_slot(std::string_view name)
{
    for (const AssetSlot& s : kAssetMap)
        if (s.name == name) return &s;
    return nullptr;
}

const Asset* MediaSet::find(std::string_view name) const
{
    for (const Asset& a : assets)
        if (a.name == name) return &a;
    return nullptr;
}

Asset* MediaSet::find(std::string_view name)
{
    return const_cast<Asset*>(static_cast<const MediaSet*>(this)->find(name));
}

// Checks the form of the lines only: three fields, a hex address, a plain file name. Whether
// names, addresses and files are right is for load_media_set. Throws at the first bad line; an
// empty text gives no entries.
std::vector<ManifestEntry> parse_manifest(std::string_view text, const std::string& where)
{
    std::vector<ManifestEntry> out;
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_blank(line[i])) ++i;
            size_t j = i;
            while (j < line.size() && !is_blank(line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // `line_no` has been counted already, so messages keep the numbers an editor shows. '#'
        // opens a comment at the first field only: "PHOTO1 0x0c210000 a.bmp # mine" has five
        // fields and is refused.
        if (fields.empty() || fields[0].front() == '#') continue;

        const std::string at = where + " line " + std::to_string(line_no) + ": ";
        if (fields.size() != 3)
            throw std::runtime_error(at + "expected NAME ADDRESS FILE, found " + std::to_string(fields.size()) +
                                     " field" + (fields.size() == 1 ? "" : "s"));
        ManifestEntry e;
        e.name = fields[0];
        e.line = line_no;

        std::string_view a = fields[1];
        // At most ten characters means at most eight hex digits, so the value fits 32 bits and
        // stoul below can neither overflow nor find nothing to convert.
        bool ok = a.size() > 2 && a.size() <= 10 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X');
        for (size_t k = 2; ok && k < a.size(); ++k) ok = std::isxdigit(static_cast<unsigned char>(a[k]));
        if (!ok)
            throw std::runtime_error(at + "bad address '" + shown(a) +
                                     "' (hex with a 0x prefix, e.g. 0x0c210000)");
        e.address = uint32_t(std::stoul(std::string(a.substr(2)), nullptr, 16));

        std::string_view f = fields[2];
        // Keeps the path built from the folder and this name directly in the folder. ".." is
        // refused anywhere in it, so a name like a..b.bmp fails too.
        if (f.find('/') != f.npos || f.find('\\') != f.npos || f.find("..") != f.npos || f == ".")
            throw std::runtime_error(at + "file '" + shown(f) +
                                     "' must be a plain file name inside the folder (no '/', '\\' or '..')");
        e.file = f;
        out.push_back(std::move(e));
    }
    return out;
}

MediaSet load_media_set(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::exists(dir, ec)) throw std::runtime_error(dir.string() + ": no such folder");
    if (!fs::is_directory(dir, ec)) throw std::runtime_error(dir.string() + ": not a folder");
    const fs::path manifest = dir / "manifest.txt";
    if (!fs::exists(manifest, ec))
        throw std::runtime_error(dir.string() + ": no manifest.txt, not a media set");
    constexpr uint64_t kManifestCap = 64 << 10;   // 19 lines and comments need 2 KB
    const std::vector<uint8_t> text = read_input_file(manifest, kManifestCap, "a manifest");
    const auto entries = parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                        manifest.string());

    std::map<std::string, int> seen;  // asset name -> manifest line
    MediaSet set;
    for (const ManifestEntry& e : entries) {
        const std::string at = manifest.string() + " line " + std::to_string(e.line) + ": ";
        const AssetSlot* slot = find_slot(e.name);
        if (!slot) throw std::runtime_error(at + "unknown asset " + shown(e.name));
        if (auto it = seen.find(e.name); it != seen.end())
            throw std::runtime_error(at + "duplicate asset " + e.name + " (first on line " +
                                     std::to_string(it->second) + ")");
        seen[e.name] = e.line;
        if (e.address != slot->address)
            throw std::runtime_error(at + "bad address " + hex(e.address) + " for " + e.name + ", its address is " +
                                     hex(slot->address));

        const fs::path file = dir / e.file;
        const std::string what = shown(file.string()) + " (" + e.name + ")";
        if (!fs::exists(file, ec)) throw std::runtime_error(what + ": missing file");
        if (!fs::is_regular_file(file, ec)) throw std::runtime_error(what + ": not a regular file");
        // Checked before reading so that a huge stray file is not read whole.
        const auto size = fs::file_size(file, ec);
        // If the size cannot be told, the read below still stops at the slot's size.
        if (!ec && size > slot_size(slot->kind)) {
            // Twelve bytes cover the longest test of unconverted_kind, four characters at offset
            // 8.
            uint8_t head[12] = {};
            std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
            if (std::string kind = unconverted_kind(*slot, head); !kind.empty()) refuse_unconverted(*slot, kind, what);
        }
        if (!ec && size > slot_size(slot->kind))
            throw std::runtime_error(what + ": oversized: " + std::to_string(size) + " bytes, " +
                                     kind_name(slot->kind) + " is " + std::to_string(asset_size(slot->kind)) +
                                     " bytes (slot " + std::to_string(slot_size(slot->kind)) + " bytes)");
        // The cap is the slot, not the asset: a file between the two sizes gets as far as
        // check_bytes, which can say what it is and how large it should be.
        Asset asset{e.name, e.address, read_input_file(file, slot_size(slot->kind), kind_name(slot->kind)), e.file};
        check_bytes(*slot, asset.bytes, what);
        set.assets.push_back(std::move(asset));
    }
    // Unknown and repeated names were refused in the loop, so after this test the set has exactly
    // one asset per entry of kAssetMap.
    for (const AssetSlot& s : kAssetMap)
        if (!seen.count(std::string(s.name)))
            throw std::runtime_error(manifest.string() + ": missing asset " + std::string(s.name));
    std::sort(set.assets.begin(), set.assets.end(),
              [](const Asset& a, const Asset& b) { return a.address < b.address; });
    return set;
}

// The same rules for a set that need not come from a manifest, so errors name the asset instead of
// a line. `file` is not looked at.
void validate_media_set(const MediaSet& set)
{
    std::map<std::string, int> seen;
    for (const Asset& a : set.assets) {
        const AssetSlot* slot = find_slot(a.name);
        if (!slot) throw std::runtime_error("unknown asset " + a.name);
        if (seen[a.name]++) throw std::runtime_error("duplicate asset " + a.name);
        if (a.address != slot->address)
            throw std::runtime_error("bad address " + hex(a.address) + " for " + a.name + ", its address is " +
                                     hex(slot->address));
        check_bytes(*slot, a.bytes, a.name);
    }
    for (const AssetSlot& s : kAssetMap)
        if (!seen.count(std::string(s.name))) throw std::runtime_error("missing asset " + std::string(s.name));
}

// The first line of every manifest this tool writes.
constexpr std::string_view kManifestHeader = "# Kavio media set: ";

std::string manifest_text(const MediaSet& set)
{
    std::string t =
        std::string(kManifestHeader) + "NAME ADDRESS FILE, one asset per line.\n"
        "# ADDRESS is where the loader puts FILE in the board's SDRAM.\n";
    for (const AssetSlot& s : kAssetMap) {
        const Asset* a = set.find(s.name);
        if (!a) continue;
        // A line with a standard name such as photo1.bmp takes 7 + 1 + 10 + 1 + 10 + 1 = 30
        // characters; the buffer has room for a file name of 107 before snprintf cuts the line.
        char line[128];
        std::snprintf(line, sizeof line, "%-7s %s %s\n", a->name.c_str(), hex(a->address).c_str(),
                      a->file.c_str());
        t += line;
    }
    return t;
}

std::string gdb_script(const MediaSet& set)
{
    // The order in the script counts: the firmware first, then the media, then the registers, and
    // `continue` last, which lets the processor run.
    std::string t =
        "# Loads the Kavio firmware and this media set into the board through a\n"
        "# debugger, then starts the player.\n"
        "#\n"
        "# The media files are named relative to the current folder, so the set\n"
        "# keeps working wherever it is copied: start gdb from inside this folder,\n"
        "# for example\n"
        "#\n"
        "#   cd path/to/this/set\n"
        "#   arm-none-eabi-gdb path/to/kavio.elf -ex 'target remote localhost:3333' -x load.gdb\n"
        "#\n"
        "# with the port of your JTAG server. Let the board's boot monitor run and\n"
        "# then halt it: the monitor sets up the SDRAM controller, the mode stacks\n"
        "# and the interrupt handler table, which the firmware relies on.\n"
        "\n"
        "# The firmware image, from the ELF file gdb was started with: its code and\n"
        "# data, and the zeros of its frame buffer and of its zero-initialised\n"
        "# data, which the image's file holds. SDRAM holds garbage after power-up\n"
        "# and the image has no start-up code, so nothing else clears them.\n"
        "load\n"
        "\n"
        "# Each medium into its slot in SDRAM.\n";
    for (const AssetSlot& s : kAssetMap) {
        const Asset* a = set.find(s.name);
        if (!a) continue;
        t += "# " + a->name + ": " + describe(a->name) + "\n";
        t += "restore " + a->file + " binary " + hex(a->address) + "\n";
    }
    // 0xd3 is 1101 0011: the two high bits mask IRQ and FIQ, bit 5 clear selects ARM state and the
    // low five, 0x13, are supervisor mode.
    t +=
        "\n"
        "# The image has no start-up code: enter main in supervisor mode, ARM\n"
        "# state, with IRQ and FIQ masked (CPSR 0xd3).\n"
        "set $cpsr = 0xd3\n"
        "set $pc = main\n"
        "continue\n";
    return t;
}

namespace {

// The files a set written by save_media_set consists of.
bool own_file_name(const std::string& name)
{
    if (name == "manifest.txt" || name == "load.gdb") return true;
    for (const AssetSlot& s : kAssetMap)
        if (name == standard_file_name(s)) return true;
    return false;
}

// A folder may be replaced only when it is empty or holds a set this tool
// wrote: its own manifest and nothing but its own files. Anything else would
// lose somebody's files, so it is refused with their names.
void check_replaceable(const fs::path& target)
{
    std::error_code ec;
    // is_directory follows links, so a link to a folder has to be ruled out separately.
    if (fs::is_symlink(target, ec) || !fs::is_directory(target, ec))
        throw std::runtime_error(target.string() + ": exists and is not a folder");
    std::vector<std::string> foreign;
    size_t entries = 0;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        entries++;
        const std::string name = it->path().filename().string();
        std::error_code e2;
        // A link or a folder that bears one of the set's names counts as foreign too, because
        // save_media_set writes plain files only.
        const bool plain = it->is_regular_file(e2) && !it->is_symlink(e2);
        if (!plain || !own_file_name(name)) foreign.push_back(it->is_directory(e2) && !it->is_symlink(e2) ? name + "/" : name);
    }
    if (ec) throw std::runtime_error(target.string() + ": cannot read the folder: " + ec.message());
    if (entries == 0) return;
    bool own_manifest = false;
    // A folder without a manifest leaves own_manifest false, so holding nothing but the set's file
    // names is not enough.
    if (fs::is_regular_file(fs::symlink_status(target / "manifest.txt", ec))) {
        std::vector<uint8_t> head = read_input_file(target / "manifest.txt", 64 << 10, "a manifest");
        own_manifest = std::string_view(reinterpret_cast<const char*>(head.data()), head.size()).starts_with(kManifestHeader);
    }
    if (foreign.empty() && own_manifest) return;
    if (foreign.empty())
        throw std::runtime_error(target.string() +
                                 ": refusing to replace a folder that is not a media set written by kavio-media "
                                 "(its manifest.txt is not one this tool wrote)");
    // Sorted, because a folder is listed in no fixed order, and cut to 8 names below: 11 foreign
    // files give 8 names "and 3 more".
    std::sort(foreign.begin(), foreign.end());
    std::string names;
    for (size_t i = 0; i < foreign.size() && i < 8; i++) names += (i ? ", " : "") + foreign[i];
    if (foreign.size() > 8) names += " and " + std::to_string(foreign.size() - 8) + " more";
    throw std::runtime_error(target.string() + ": refusing to replace a folder that holds files kavio-media did not "
                             "write: " + names + " (move them away or choose another folder)");
}

// Removes a set moved aside by name, file by file, so that nothing else can
// go with it; a folder that is not empty then is left in place.
void remove_own_set(const fs::path& dir)
{
    std::error_code ec;
    for (const AssetSlot& s : kAssetMap) fs::remove(dir / standard_file_name(s), ec);
    fs::remove(dir / "manifest.txt", ec);
    fs::remove(dir / "load.gdb", ec);
    // remove takes a folder only when it is empty. A failure is a warning, not an exception,
    // because the new set is already in place by then.
    if (!fs::remove(dir, ec))
        std::fprintf(stderr, "kavio-media: %s: left in place, it held more than the old set\n", dir.c_str());
}

}  // namespace

void save_media_set(const MediaSet& set, const fs::path& dir_in)
{
    // Comes before anything on disk is touched, and makes sure that the find() below cannot return
    // null.
    validate_media_set(set);
    const fs::path dir = fs::absolute(dir_in).lexically_normal();
    // A trailing slash leaves an empty last part: /sets/mine/ has to become /sets/mine, or `name`
    // would be empty and `parent` the set itself.
    const fs::path target = dir.filename().empty() ? dir.parent_path() : dir;
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    std::error_code ec;

    // symlink_status sees a dangling link too, which then goes to check_replaceable and is refused
    // instead of being overwritten.
    const bool replacing = fs::exists(fs::symlink_status(target, ec));
    if (replacing) check_replaceable(target);
    fs::create_directories(parent, ec);
    if (ec) throw IoError(parent.string() + ": cannot create folder: " + ec.message());

    // Made beside the target, since rename cannot move a folder to another file system.
    std::string tmpl = (parent / std::string(".").append(name).append(".new-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw IoError(parent.string() + ": cannot create a folder: " + std::strerror(errno));
    const fs::path tmp = tmpl;
    const int tmp_slot = remember_temporary(tmp);
    try {
        // mkdtemp gives the folder mode 0700, which would keep other users from reading the set.
        fs::permissions(tmp, fs::perms(0755), ec);
        MediaSet out;
        for (const AssetSlot& s : kAssetMap) {
            // The file names of a loaded set are dropped for the standard ones. `out` records
            // that, and the manifest and script are made from it rather than from `set`.
            Asset a = *set.find(s.name);
            a.file = standard_file_name(s);
            write_file_replacing(tmp / a.file, a.bytes);
            out.assets.push_back(std::move(a));
        }
        const std::string m = manifest_text(out), g = gdb_script(out);
        write_file_replacing(tmp / "manifest.txt", std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
        write_file_replacing(tmp / "load.gdb", std::span(reinterpret_cast<const uint8_t*>(g.data()), g.size()));

        if (!replacing) {
            if (std::rename(tmp.c_str(), target.c_str()) != 0)
                throw IoError(target.string() + ": cannot create: " + std::strerror(errno));
            forget_temporary(tmp_slot);
            return;
        }
        // rename() cannot replace a folder that has files, so the old set is
        // first moved aside (onto an empty placeholder, which rename allows).
        std::string old_tmpl = (parent / std::string(".").append(name).append(".old-XXXXXX")).string();
        if (!mkdtemp(old_tmpl.data()))
            throw IoError(parent.string() + ": cannot create a folder: " + std::strerror(errno));
        const fs::path old = old_tmpl;
        // Between the two renames the target name does not exist, and the old set is whole under
        // `old`. If this first one fails, the placeholder is still empty and is removed.
        if (std::rename(target.c_str(), old.c_str()) != 0) {
            int err = errno;
            fs::remove(old, ec);
            throw IoError(target.string() + ": cannot replace: " + std::strerror(err));
        }
        // If this fails, the old set is moved back and the handler below removes the new one.
        // errno is saved first, since the rename back may change it.
        if (std::rename(tmp.c_str(), target.c_str()) != 0) {
            int err = errno;
            std::rename(old.c_str(), target.c_str());
            throw IoError(target.string() + ": cannot replace: " + std::strerror(err));
        }
        forget_temporary(tmp_slot);
        remove_own_set(old);
    } catch (...) {
        // Removing the whole tree is right for `tmp`, a folder that this call created itself. The
        // exception goes on unchanged, so an IoError still ends as status 4.
        fs::remove_all(tmp, ec);
        forget_temporary(tmp_slot);
        throw;
    }
}

}  // namespace kavio::media
