// A folder of a test's, fuzz target's or benchmark's own for the files it
// makes: created by mkdtemp under the temporary directory (TMPDIR, else /tmp)
// with a readable prefix and a unique end, so no other process, run or test
// meets it, whatever process ids are reused; removed with everything in it
// when the object goes, so a pass, a failed assertion and an exception all
// leave nothing behind. A test that wants a fixed name or a file that is
// already there makes it inside such a folder.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavio::test {

class ScratchDir {
public:
    // The folder is TMPDIR/PREFIX-XXXXXX.
    explicit ScratchDir(std::string_view prefix)
    {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            const char* named = ::getenv("TMPDIR");
            throw std::system_error(ec, std::string("cannot make a scratch folder in ") + (named ? named : "/tmp"));
        }
        std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder " + tmpl);
        path_ = tmpl;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A file or folder inside by name; nothing is made.
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kavio::test
