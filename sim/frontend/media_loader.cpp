/*
 * Loads a directory's media set and places each asset on the board at its own address.
 */
#include "media_loader.h"

#include "mediaset.h"

namespace kavio {

std::filesystem::path default_media_dir() { return KAVIO_DEFAULT_MEDIA; }

void load_media(Board& board, const std::filesystem::path& dir)
{
    media::MediaSet set = media::load_media_set(dir);
    // With dir "media", asset "rom" in file "rom.bin" is labelled "rom (media/rom.bin)".
    for (const auto& a : set.assets) board.place(a.address, a.bytes, a.name + " (" + (dir / a.file).string() + ")");
}

}  // namespace kavio
