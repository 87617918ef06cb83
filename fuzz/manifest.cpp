// Media sets: the manifest parser, and loading and validating a set folder
// whose manifest is the input. The folder holds a well-formed file for every
// asset under its standard name, a file too big for any slot and a
// subfolder, so the manifest decides what is found. Whatever the text, the
// result is a complete set or an error naming the line or asset.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/scratch_dir.h"
#include "mediaset.h"
#include "picture.h"
#include "song.h"

using namespace kavio::media;
namespace fs = std::filesystem;

namespace {

struct SetFolder {
    kavio::test::ScratchDir tmp{"kavio-fuzz-manifest"};
    fs::path dir = tmp.path();

    SetFolder()
    {
        const std::vector<uint8_t> image = encode_bmp(Picture{});
        const std::vector<uint8_t> song = encode_song(SongSamples(kSongSamples, 0));
        for (const AssetSlot& s : kAssetMap) {
            std::string name(s.name);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            write(name + (s.kind == AssetKind::Image ? ".bmp" : ".raw"), s.kind == AssetKind::Image ? image : song);
        }
        write("big.raw", std::vector<uint8_t>(slot_size(AssetKind::Song) + 1));
        fs::create_directory(dir / "sub");
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!f) std::abort();
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const SetFolder folder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Entries keep the grammar: three blank-free fields, a plain file name,
    // lines in order.
    try {
        int last_line = 0;
        for (const ManifestEntry& e : parse_manifest(text, "fuzz")) {
            if (e.line <= last_line || e.name.empty() || e.file.empty()) std::abort();
            last_line = e.line;
            for (const std::string* f : {&e.name, &e.file})
                for (char c : *f)
                    if (is_blank(c) || c == '\n') std::abort();
            if (e.name[0] == '#') std::abort();
            if (e.file.find('/') != std::string::npos || e.file.find('\\') != std::string::npos ||
                e.file.find("..") != std::string::npos || e.file == ".")
                std::abort();
        }
    } catch (const std::runtime_error&) {
    }

    // The same text as the manifest of a set folder.
    {
        std::ofstream f(folder.dir / "manifest.txt", std::ios::binary | std::ios::trunc);
        f.write(text.data(), std::streamsize(text.size()));
        if (!f) std::abort();
    }
    MediaSet set;
    try {
        set = load_media_set(folder.dir);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // A loaded set is complete, in address order, and valid as a whole.
    if (set.assets.size() != kAssetMap.size()) std::abort();
    for (size_t i = 0; i < kAssetMap.size(); ++i)
        if (set.assets[i].name != kAssetMap[i].name || set.assets[i].address != kAssetMap[i].address) std::abort();
    validate_media_set(set);
    return 0;
}
