/*
 * Loads the film writers' module on first use and makes writers through its function table. Both
 * make functions go through module(), which turns a failed load into an exception naming the film;
 * loaded() does the work once and keeps the outcome.
 */
#include "films.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace kavio {

namespace {

constexpr const char* kModuleName = "kavio-films.so";

struct Loaded {
    const FilmModule* module = nullptr;
    std::string error;
};

// Loaded once and kept for the program's life: the writers' code is in it.
const Loaded& loaded()
{
    static Loaded l;
    static std::once_flag once;
    // A failure counts as done too: later calls report the same stored error without trying again.
    // call_once also makes concurrent first calls wait for the result.
    std::call_once(once, [] {
        std::filesystem::path path = film_module_path();
        if (path.empty()) {
            l.error = "cannot find the program's own folder to load the film writers from";
            return;
        }
        const std::string where = "the film writers (" + path.string() + ")";
        // RTLD_NOW resolves the functions at once, so a missing one fails here with a message
        // instead of in the middle of a film.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = ::dlerror();
            l.error = "cannot load " + where + ": " + (why ? why : "unknown error") +
                      " (it is built with kavio-sim: build the target kavio-films)";
            return;
        }
        auto entry = reinterpret_cast<const FilmModule* (*)()>(::dlsym(h, "kavio_film_module"));
        const FilmModule* m = entry ? entry() : nullptr;
        if (!m) {
            l.error = "cannot use " + where + ": it is not a module of film writers";
        } else if (m->abi != FilmModule::kAbi || !m->version || std::strcmp(m->version, KAVIO_VERSION) != 0) {
            l.error = "cannot use " + where + ": it belongs to another build of kavio-sim (" +
                      (m->version ? m->version : "no version") + ", this is " KAVIO_VERSION ")";
        } else {
            // Returning here skips the dlclose below; the table and the writers' code stay mapped
            // only while the handle is open.
            l.module = m;
            return;
        }
        ::dlclose(h);
    });
    return l;
}

const FilmModule& module(const std::filesystem::path& film)
{
    const Loaded& l = loaded();
    if (!l.module) throw std::runtime_error(film.string() + ": " + l.error);
    return *l.module;
}

}  // namespace

std::filesystem::path film_module_path()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path is the sign of failure, which loaded() turns into its own message.
    if (ec || !self.is_absolute()) return {};
    return self.parent_path() / kModuleName;
}

std::unique_ptr<FilmWriter> make_video_writer(const std::filesystem::path& file, const AudioOut& out, Picos origin)
{
    return module(file).video(file, out, origin);
}

std::unique_ptr<FilmWriter> make_gif_writer(const std::filesystem::path& file) { return module(file).gif(file); }

}  // namespace kavio
