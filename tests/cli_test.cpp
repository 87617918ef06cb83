// The simulator's command refuses bad inputs with one clear line and a
// non-zero exit status, and never crashes on them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string err;
};

// Standard output goes to `out` when given.
Outcome run_sim(const std::string& args, const fs::path& out = "/dev/null")
{
    fs::path err = fs::temp_directory_path() / ("kavio-cli-" + std::to_string(::getpid()) + ".err");
    std::string cmd = std::string(KAVIO_SIM) + " " + args + " >" + out.string() + " 2>" + err.string();
    int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), text};
}

fs::path scratch(const std::string& name)
{
    fs::path dir = fs::temp_directory_path() / ("kavio-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

void write_file(const fs::path& p, const std::vector<char>& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<char> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The player image with its first loadable segment moved to an address
// outside SDRAM.
fs::path misplaced_image()
{
    std::vector<char> elf = read_file(std::string(KAVIO_FIRMWARE_DIR) + "/kavio.elf");
    uint32_t phoff;
    uint16_t phentsize, phnum;
    std::memcpy(&phoff, &elf[0x1c], 4);
    std::memcpy(&phentsize, &elf[0x2a], 2);
    std::memcpy(&phnum, &elf[0x2c], 2);
    for (uint16_t i = 0; i < phnum; i++) {
        char* ph = &elf[phoff + i * phentsize];
        uint32_t type;
        std::memcpy(&type, ph, 4);
        if (type != 1) continue;
        uint32_t addr = 0x20000000;
        std::memcpy(ph + 8, &addr, 4);    // p_vaddr
        std::memcpy(ph + 12, &addr, 4);   // p_paddr
        break;
    }
    fs::path p = scratch("misplaced.elf");
    write_file(p, elf);
    return p;
}

TEST(SimulatorCommand, RefusesBadImages)
{
    fs::path text = scratch("notes.txt");
    write_file(text, {'h', 'e', 'l', 'l', 'o', '\n'});
    fs::path elf64 = scratch("elf64");
    std::vector<char> e64(64, 0);
    std::memcpy(e64.data(), "\x7f" "ELF\x02\x01\x01", 7);
    write_file(elf64, e64);
    fs::path truncated = scratch("truncated.elf");
    std::vector<char> whole = read_file(std::string(KAVIO_FIRMWARE_DIR) + "/kavio.elf");
    whole.resize(200);
    write_file(truncated, whole);

    struct Case {
        std::string arg;
        const char* says;
    } cases[] = {
        {scratch("absent.elf").string(), "no such file"},
        {text.string(), "not an ELF file"},
        {elf64.string(), "not a 32-bit ELF file"},
        {truncated.string(), "truncated"},
        {misplaced_image().string(), "falls outside SDRAM"},
        {"--cpi 0", "--cpi"},
    };
    for (const auto& c : cases) {
        Outcome o = run_sim(c.arg + " --time 0.01");
        EXPECT_EQ(o.status, 2) << c.arg << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.arg << ": " << o.err;
        EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 2) << "one clear message: " << o.err;
    }
    fs::remove_all(text.parent_path());
}

// A copy of the default media set with one asset damaged.
fs::path damaged_set(const std::string& name, const std::string& file, size_t keep, size_t grow)
{
    fs::path dir = scratch(name);
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(KAVIO_DEFAULT_MEDIA)) fs::copy_file(e.path(), dir / e.path().filename());
    if (!file.empty()) {
        std::vector<char> bytes = read_file(dir / file);
        bytes.resize(std::min(bytes.size(), keep) + grow, 0);
        write_file(dir / file, bytes);
    }
    return dir;
}

TEST(SimulatorCommand, RefusesBadMediaScriptsAndCapturesBeforeTheRun)
{
    fs::path script = scratch("bad.keys");
    std::ofstream(script) << "# tour\n3 tap 1\n4 tap G\n";
    fs::path missing = damaged_set("missing", "", 0, 0);
    fs::remove(missing / "photo3.bmp");
    struct Case {
        std::string args;
        std::vector<std::string> says;
    } cases[] = {
        {"--media " + scratch("nowhere").string(), {"nowhere"}},
        {"--media " + missing.string(), {"PHOTO3", "photo3.bmp"}},
        {"--media " + damaged_set("short", "song2.raw", 1000, 0).string(), {"SONG2", "short"}},
        {"--media " + damaged_set("long", "cover1.bmp", 1u << 20, 1000).string(), {"COVER1"}},
        {"--keys " + script.string(), {"bad.keys", "line 3", "unknown key 'G'"}},
        {"--keys " + scratch("absent.keys").string(), {"absent.keys", "cannot read"}},
    };
    for (const auto& c : cases) {
        Outcome o = run_sim(c.args + " --time 0.5");
        EXPECT_EQ(o.status, 2) << c.args << ": " << o.err;
        for (const auto& s : c.says) EXPECT_NE(o.err.find(s), std::string::npos) << c.args << ": " << o.err;
        EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one clear line: " << o.err;
    }
    fs::remove_all(script.parent_path());
}

TEST(SimulatorCommand, HeadlessRunWritesItsCapturesAndStopsOnConsoleText)
{
    fs::path out = scratch("captures");
    fs::path shown = scratch("stdout.txt");
    Outcome o = run_sim("--out " + out.string() + " --stop-on \"Reloj\" --time 2", shown);
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<char> console = read_file(out / "console.txt");
    EXPECT_EQ(console, read_file(shown)) << "console.txt holds the bytes the terminal was sent";
    EXPECT_NE(std::string(console.begin(), console.end()).find("\r\n"), std::string::npos)
        << "line ends as the firmware sent them";
    EXPECT_FALSE(fs::exists(out / "audio.wav")) << "nothing was played before the report";
    Outcome tour = run_sim("--tour --out " + out.string() + " --time 10");
    EXPECT_EQ(tour.status, 0) << tour.err;
    EXPECT_TRUE(fs::exists(out / "audio.wav")) << "the first song has begun";
    Outcome late = run_sim("--stop-on \"never printed\" --time 0.3");
    EXPECT_EQ(late.status, 3) << late.err;
    EXPECT_NE(late.err.find("did not show"), std::string::npos) << late.err;
    fs::remove_all(out.parent_path());
}

TEST(SimulatorCommand, RunsThePlayerAndStopsAtTheTime)
{
    Outcome o = run_sim("--time 0.2");
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
