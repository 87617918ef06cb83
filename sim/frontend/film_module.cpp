// The entry point of kavio-films.so: the film writers behind the table the
// program looks up when it first needs one (films.h). The module's other
// needs (files, the audio time line) are the program's own, which exports them.
#include "films.h"
#include "gif_writer.h"
#include "video_writer.h"

namespace {

std::unique_ptr<kavio::FilmWriter> video(const std::filesystem::path& file, const kavio::AudioOut& out,
                                         kavio::Picos origin)
{
    return std::make_unique<kavio::VideoWriter>(file, out, origin);
}

std::unique_ptr<kavio::FilmWriter> gif(const std::filesystem::path& file)
{
    return std::make_unique<kavio::GifWriter>(file);
}

constexpr kavio::FilmModule kModule{kavio::FilmModule::kAbi, KAVIO_VERSION, &video, &gif};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kavio::FilmModule* kavio_film_module() { return &kModule; }
