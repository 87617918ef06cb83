// The simulator's command refuses bad inputs with one clear line and a
// non-zero exit status, and never crashes on them.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

Outcome run_sim(const std::string& args)
{
    fs::path err = fs::temp_directory_path() / ("kavio-cli-" + std::to_string(::getpid()) + ".err");
    std::string cmd = std::string(KAVIO_SIM) + " " + args + " >/dev/null 2>" + err.string();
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

TEST(SimulatorCommand, RunsThePlayerAndStopsAtTheTime)
{
    Outcome o = run_sim("--time 0.2");
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
