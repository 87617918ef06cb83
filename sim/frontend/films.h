// The film writers (a video with sound, an animated GIF) live in a module of
// their own, kavio-films.so beside the program, loaded the first time a film
// is asked for: the video libraries are about a hundred shared libraries,
// and a run without films does not wait for the dynamic loader to map and
// bind them all.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "board/audio.h"
#include "core/time.h"
#include "film.h"

namespace kavio {

// A video with sound of the panel and the codec (see video_writer.h):
// InputError for a name that gives no container for it, IoError when the
// file cannot be created, std::runtime_error when the module cannot be used.
std::unique_ptr<FilmWriter> make_video_writer(const std::filesystem::path& file, const AudioOut& out,
                                              Picos origin = 0);
// An animated GIF of the panel (see gif_writer.h); errors as above.
std::unique_ptr<FilmWriter> make_gif_writer(const std::filesystem::path& file);

// The module's file: beside the running program, never a place that the
// current directory or the environment could choose.
std::filesystem::path film_module_path();

// What the module gives the program. Its layout changes with kFilmModuleAbi,
// and a module of another build (another version or layout) is refused.
struct FilmModule {
    static constexpr unsigned kAbi = 1;
    unsigned abi;
    const char* version;
    std::unique_ptr<FilmWriter> (*video)(const std::filesystem::path& file, const AudioOut& out, Picos origin);
    std::unique_ptr<FilmWriter> (*gif)(const std::filesystem::path& file);
};

}  // namespace kavio

// The module's one entry point.
extern "C" const kavio::FilmModule* kavio_film_module();
