// Helpers for the media tests: temporary folders, files, external tools.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../../tests/scratch_dir.h"

namespace kavio::media::test {

namespace fs = std::filesystem;

// A fresh folder removed with everything in it at the end of the test.
class TempDir : public ::kavio::test::ScratchDir {
public:
    TempDir() : ScratchDir("kavio-media-test") {}
};

inline void write_text(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct RunResult {
    int status;
    std::string out, err;
};

// Runs a shell command with its output captured in files of `dir`.
inline RunResult run(const std::string& command, const fs::path& dir)
{
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    const std::string full = command + " > " + quote(out.string()) + " 2> " + quote(err.string()) + " < /dev/null";
    const int raw = std::system(full.c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

inline bool have_tool(const std::string& name)
{
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Every file of a folder (not recursive) with its content, to tell whether a
// failed operation left the folder exactly as it was.
inline std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string()] = e.is_directory() ? "(folder)" : read_text(e.path());
    return files;
}

// Names in `dir` other than `keep`: leftovers of an interrupted write.
inline std::vector<std::string> entries_except(const fs::path& dir, const std::vector<std::string>& keep)
{
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".std", 0) == 0) continue;
        bool kept = false;
        for (const auto& k : keep) kept = kept || k == n;
        if (!kept) extra.push_back(n);
    }
    return extra;
}

}  // namespace kavio::media::test
