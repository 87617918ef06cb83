#include "default_set.h"

#include <future>
#include <stdexcept>
#include <string>

namespace kavio::media {

MediaSet default_media_set()
{
    // Every asset is made on its own thread; each depends only on its name,
    // so the result does not depend on the order in which they finish.
    std::vector<std::future<std::vector<uint8_t>>> jobs;
    for (const AssetSlot& s : kAssetMap) {
        jobs.push_back(std::async(std::launch::async, [s] {
            if (s.kind == AssetKind::Image) return encode_bmp(default_picture(s.name));
            return encode_song(default_song(s.name.back() - '0'));
        }));
    }
    MediaSet set;
    for (size_t i = 0; i < kAssetMap.size(); ++i) {
        const AssetSlot& s = kAssetMap[i];
        set.assets.push_back({std::string(s.name), s.address, jobs[i].get(), ""});
    }
    return set;
}

}  // namespace kavio::media
