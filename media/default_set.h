// The media set the player ships with, made entirely by code: splash frames,
// menu backgrounds, covers, photos and three songs. The same bytes come out
// on every run and every machine.
#pragma once

#include <string_view>

#include "mediaset.h"
#include "picture.h"
#include "song.h"

namespace kavio::media {

MediaSet default_media_set();

// One default picture by asset name (LD1 .. PHOTO5).
Picture default_picture(std::string_view name);

// Default song 1, 2 or 3.
SongSamples default_song(int number);

}  // namespace kavio::media
