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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

using kavio::test::ScratchDir;

namespace fs = std::filesystem;

// What run_sim hands back. Standard output is not in it, because that goes to whatever path the
// caller gave.
struct Outcome {
    // The exit code, or 128 plus the signal number if a signal ended the process. A crash by
    // signal 11 therefore reads 139 and cannot pass for the 2 of a refusal.
    int status;
    std::string err;
};

// Standard output goes to `out` when given.
Outcome run_sim(const std::string& args, const fs::path& out = "/dev/null")
{
    // std::system gives back a status and no text, so the error output travels through a file in a
    // scratch folder made for this call.
    ScratchDir tmp("kavio-cli");
    fs::path err = tmp / "stderr.txt";
    // args is pasted in unquoted and the shell splits it into words. A caller whose argument holds
    // spaces must write the quotes itself, as the --stop-on cases do, and the paths used here must
    // hold no spaces or shell characters.
    std::string cmd = std::string(KAVIO_SIM) + " " + args + " >" + out.string() + " 2>" + err.string();
    int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // the declaration of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(err);
    // std::system returns a wait status rather than an exit code, so it has to be taken apart with
    // the wait macros before a test can compare it with 0, 2 or 3.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), text};
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and a simulator started next sees the whole content.
void write_file(const fs::path& p, const std::vector<char>& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector and no error, so a test that needs the file
// to exist has to check that separately.
std::vector<char> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The player image with its first loadable segment moved to an address
// outside SDRAM.
fs::path misplaced_image(const ScratchDir& tmp)
{
    std::vector<char> elf = read_file(std::string(KAVIO_FIRMWARE_DIR) + "/kavio.elf");
    uint32_t phoff;
    uint16_t phentsize, phnum;
    // The three offsets are those of the program header table's position, entry size and entry
    // count in a 32-bit ELF header. memcpy avoids unaligned access but keeps the host's byte
    // order, so the host must have the same order as the image.
    std::memcpy(&phoff, &elf[0x1c], 4);
    std::memcpy(&phentsize, &elf[0x2a], 2);
    std::memcpy(&phnum, &elf[0x2c], 2);
    for (uint16_t i = 0; i < phnum; i++) {
        char* ph = &elf[phoff + i * phentsize];
        uint32_t type;
        std::memcpy(&type, ph, 4);
        // Type 1 is PT_LOAD, a segment that is copied to memory. Entries of other types are passed
        // over, as moving them would not test the loader's address check.
        if (type != 1) continue;
        // Both the virtual and the physical address are changed, so the segment is misplaced
        // whichever of the two a loader goes by.
        uint32_t addr = 0x20000000;
        std::memcpy(ph + 8, &addr, 4);    // p_vaddr
        std::memcpy(ph + 12, &addr, 4);   // p_paddr
        // One moved segment is enough. The rest of the image stays well formed, so the address is
        // the one reason left to refuse it.
        break;
    }
    fs::path p = tmp / "misplaced.elf";
    write_file(p, elf);
    return p;
}

// The images are wrong in different ways: absent, without the ELF magic, of the wrong class, cut
// short, and with a segment at a bad address. Matching a different phrase for each shows that the
// refusal came from the intended check and not from an earlier one.
TEST(SimulatorCommand, RefusesBadImages)
{
    ScratchDir tmp("kavio-cli");
    fs::path text = tmp / "notes.txt";
    write_file(text, {'h', 'e', 'l', 'l', 'o', '\n'});
    fs::path elf64 = tmp / "elf64";
    std::vector<char> e64(64, 0);
    // The literal is split because a hex escape takes in as many hex digits as follow it, and the
    // E of ELF is one. The byte after the magic is the class, where 2 means 64-bit.
    std::memcpy(e64.data(), "\x7f" "ELF\x02\x01\x01", 7);
    write_file(elf64, e64);
    fs::path truncated = tmp / "truncated.elf";
    std::vector<char> whole = read_file(std::string(KAVIO_FIRMWARE_DIR) + "/kavio.elf");
    // 200 bytes keep the whole 52-byte ELF header, so the file still passes as a 32-bit ELF file
    // and fails for what is missing after it.
    whole.resize(200);
    write_file(truncated, whole);

    // arg stands first on the command line. In the last row it is an option with a value out of
    // range, and no image is named.
    struct Case {
        std::string arg;
        const char* says;
    } cases[] = {
        {(tmp / "absent.elf").string(), "no such file"},
        {text.string(), "not an ELF file"},
        {elf64.string(), "not a 32-bit ELF file"},
        {truncated.string(), "truncated"},
        {misplaced_image(tmp).string(), "falls outside SDRAM"},
        {"--cpi 0", "--cpi"},
    };
    for (const auto& c : cases) {
        // The short time bounds the run if a bad image should be accepted, so the test then fails
        // on the status instead of going on for long.
        Outcome o = run_sim(c.arg + " --time 0.01");
        EXPECT_EQ(o.status, 2) << c.arg << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.arg << ": " << o.err;
        EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 2) << "one clear message: " << o.err;
    }
}

// A copy of the default media set with one asset damaged.
fs::path damaged_set(const ScratchDir& tmp, const std::string& name, const std::string& file, size_t keep, size_t grow)
{
    // Working on a copy leaves the default set untouched for the other tests, and a name per case
    // keeps the damaged sets of one test apart.
    fs::path dir = tmp / name;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(KAVIO_DEFAULT_MEDIA)) fs::copy_file(e.path(), dir / e.path().filename());
    // An empty file name gives an undamaged copy, which the caller can then change itself, for
    // instance by removing a file.
    if (!file.empty()) {
        std::vector<char> bytes = read_file(dir / file);
        // keep caps the old content and grow adds zero bytes after it. With keep 1000 and grow 0 a
        // longer file is cut to 1000 bytes; with keep 1048576 and grow 1000 a file of up to 1 MiB
        // keeps its content and gains 1000 zeros.
        bytes.resize(std::min(bytes.size(), keep) + grow, 0);
        write_file(dir / file, bytes);
    }
    return dir;
}

TEST(SimulatorCommand, RefusesBadMediaScriptsAndCapturesBeforeTheRun)
{
    ScratchDir tmp("kavio-cli");
    fs::path script = tmp / "bad.keys";
    std::ofstream(script) << "# tour\n3 tap 1\n4 tap G\n";
    fs::path shots = tmp / "shots.keys";
    // The script itself is well formed. Its second line asks for a screenshot while the command
    // names no folder to put it in, which can be known before the run starts.
    std::ofstream(shots) << "0.1 tap 1\n0.2 shot menu.png\n";
    fs::path missing = damaged_set(tmp, "missing", "", 0, 0);
    fs::remove(missing / "photo3.bmp");
    // Each fragment in says must appear, so a media error has to name both the item and the file
    // where two are listed. The path tmp / "" ends in a separator and means the scratch folder
    // itself. /dev/zero has no end, so it must be refused by its file type: reading it whole would
    // not return.
    struct Case {
        std::string args;
        std::vector<std::string> says;
    } cases[] = {
        {"--media " + (tmp / "nowhere").string(), {"nowhere"}},
        {"--media " + missing.string(), {"PHOTO3", "photo3.bmp"}},
        {"--media " + damaged_set(tmp, "short", "song2.raw", 1000, 0).string(), {"SONG2", "short"}},
        {"--media " + damaged_set(tmp, "long", "cover1.bmp", 1u << 20, 1000).string(), {"COVER1"}},
        {"--keys " + script.string(), {"bad.keys", "line 3", "unknown key 'G'"}},
        {"--keys " + (tmp / "absent.keys").string(), {"absent.keys: no such file"}},
        {"--keys " + (tmp / "").string(), {"is a folder, not a file"}},
        {"--keys /dev/zero", {"/dev/zero: not a regular file"}},
        {"--keys " + shots.string(), {"shots.keys: line 2: shot menu.png needs --out DIR"}},
        {"--state-dir " + (tmp / "nowhere").string(), {"--state-dir", "nowhere: no such folder"}},
    };
    for (const auto& c : cases) {
        Outcome o = run_sim(c.args + " --time 0.5");
        EXPECT_EQ(o.status, 2) << c.args << ": " << o.err;
        for (const auto& s : c.says) EXPECT_NE(o.err.find(s), std::string::npos) << c.args << ": " << o.err;
        // Stricter than the image test, which lets a message run to two lines.
        EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one clear line: " << o.err;
    }
}

TEST(SimulatorCommand, HeadlessRunWritesItsCapturesAndStopsOnConsoleText)
{
    ScratchDir tmp("kavio-cli");
    fs::path out = tmp / "captures";
    // This file lies beside the capture folder and not in it, because --out refuses a folder that
    // holds files of other origin.
    fs::path shown = tmp / "stdout.txt";
    Outcome o = run_sim("--out " + out.string() + " --stop-on \"Reloj\" --time 2", shown);
    // Status 0 shows that the text was seen. Had the time run out first, the status would be 3, as
    // in the last run of this test.
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<char> console = read_file(out / "console.txt");
    EXPECT_EQ(console, read_file(shown)) << "console.txt holds the bytes the terminal was sent";
    // A carriage return before the newline shows that the console bytes reach the file without
    // line end conversion.
    EXPECT_NE(std::string(console.begin(), console.end()).find("\r\n"), std::string::npos)
        << "line ends as the firmware sent them";
    EXPECT_FALSE(fs::exists(out / "audio.wav")) << "nothing was played before the report";
    // The same folder is used again, which --out accepts because what it holds are captures of the
    // earlier run. That run left no audio.wav, so the file checked below must come from this one.
    Outcome tour = run_sim("--tour --out " + out.string() + " --time 10");
    EXPECT_EQ(tour.status, 0) << tour.err;
    EXPECT_TRUE(fs::exists(out / "audio.wav")) << "the first song has begun";
    Outcome late = run_sim("--stop-on \"never printed\" --time 0.3");
    EXPECT_EQ(late.status, 3) << late.err;
    // The whole message is compared, including the time printed to the millisecond, so --time 0.3
    // has to appear as 0.300 s.
    EXPECT_NE(late.err.find("kavio-sim: the console had not shown \"never printed\" when the run reached its end at "
                            "0.300 s of virtual time\n"),
              std::string::npos)
        << late.err;
}

TEST(SimulatorCommand, StrictAlignmentStopsAtTheUnalignedLoad)
{
    // The image and its options are shared, so the two runs differ in how they treat the access
    // and in -v. The address 0x0c700002 leaves a remainder of 2 when divided by 4, so a word read
    // there is unaligned.
    std::string image = std::string(KAVIO_FIRMWARE_DIR) + "/fault-unaligned_word.elf --no-media --time 0.2";
    // Without strict alignment the load is reported and the program goes on to the end of its time
    // with status 0. The report is asked for with -v.
    Outcome faithful = run_sim(image + " -v");
    EXPECT_EQ(faithful.status, 0) << faithful.err;
    EXPECT_NE(faithful.err.find("unaligned word read of 0x0c700002 by the instruction at 0x0c100004"), std::string::npos)
        << faithful.err;
    // Here the same load ends the run with status 1. The message appears without -v and adds the
    // symbol and offset of the instruction.
    Outcome strict = run_sim(image + " --strict-align");
    EXPECT_EQ(strict.status, 1) << strict.err;
    EXPECT_NE(strict.err.find("fault: unaligned word read of 0x0c700002 by the instruction at 0x0c100004 (main+0x4)"),
              std::string::npos)
        << strict.err;
}

TEST(SimulatorCommand, EmulatingEveryLoopPassGivesTheSameCaptures)
{
    ScratchDir tmp("kavio-cli");
    fs::path fast = tmp / "skipping", slow = tmp / "every-pass";
    // The two command lines differ in --no-skip and the folder alone, so a difference between the
    // captures comes from skipping loop passes.
    Outcome a = run_sim("--tour --out " + fast.string() + " --time 8 -q");
    Outcome b = run_sim("--tour --out " + slow.string() + " --time 8 -q --no-skip");
    // Asserted and not just expected, because listing the folder of a run that failed to make one
    // would throw.
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fast)) names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no particular order, so both lists are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> slow_names;
    for (const auto& e : fs::directory_iterator(slow)) slow_names.push_back(e.path().filename().string());
    std::sort(slow_names.begin(), slow_names.end());
    EXPECT_EQ(names, slow_names) << "the same screens, taken at the same times";
    // Two empty folders would also compare equal. The minimum makes sure that there were captures
    // to compare.
    EXPECT_GE(names.size(), 5u) << "splash, menus, the song screen, audio.wav and console.txt";
    for (const auto& n : names) EXPECT_EQ(read_file(fast / n), read_file(slow / n)) << n;
}

TEST(SimulatorCommand, RunsThePlayerAndStopsAtTheTime)
{
    // No image and no media option are given, so this covers the command's defaults, with the time
    // limit as the normal end of the run.
    Outcome o = run_sim("--time 0.2");
    EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace

namespace kavio_cli_contract {

namespace fs = std::filesystem;
using kavio::test::ScratchDir;

// Like Outcome, but with standard output captured too, for tests that check the help, the version
// or the console text.
struct Ran {
    int status;
    std::string out, err;
};

// Reads in binary so that carriage returns survive for the comparisons. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command line with kavio-sim as $SIM.
Ran shell(const std::string& line)
{
    ScratchDir tmp("kavio-cli-run");
    // The braces make the redirections cover the whole line, even when it holds several commands
    // or a background job, and the semicolon before the closing brace is required by the shell.
    // Input comes from /dev/null so that a run cannot wait for the terminal the tests were started
    // from.
    std::string cmd = "SIM='" + std::string(KAVIO_SIM) + "'; { " + line + "; } >" + (tmp / "stdout.txt").string() +
                      " 2>" + (tmp / "stderr.txt").string() + " </dev/null";
    int raw = std::system(cmd.c_str());
    // The status is that of the last command in the line. Both files are read while the result is
    // being built, before tmp goes out of scope.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(tmp / "stdout.txt"), slurp(tmp / "stderr.txt")};
}

// An image whose main prints and returns, so a run with it ends by itself. Tests append further
// options to it, which is why it already holds --no-media.
const std::string kProbe = std::string(KAVIO_FIRMWARE_DIR) + "/probe-hello_return.elf --no-media";

TEST(SimulatorOptions, ErrorsAreOneLineNamingTheProgramAndTheProblem)
{
    // The text 1e999 overflows a double and has to be refused as not finite, while -2 must be
    // taken as the value of -t although it looks like an option. Names under .invalid are reserved
    // and do not resolve, so the last row does not depend on the network.
    const struct {
        std::string args, says;
    } cases[] = {
        {"-t abc", "kavio-sim: -t abc: not a number of seconds"},
        {"-t nan", "kavio-sim: -t nan: not a finite number"},
        {"-t inf", "kavio-sim: -t inf: not a finite number"},
        {"-t 1e999", "kavio-sim: -t 1e999: not a finite number"},
        {"-t 1.9e7", "kavio-sim: -t 1.9e7: longer than the board's clock can count (at most 18000000 s"},
        {"-t 0", "kavio-sim: -t 0: the time must be more than 0 s"},
        {"-t -2", "kavio-sim: -t -2: the time must be more than 0 s"},
        {"--cpi 99", "kavio-sim: --cpi: Value 99 not in range 1 to 16"},
        {"--gdb 70000", "kavio-sim: --gdb: Value 70000 not in range 0 to 65535"},
        {"--scale x", "kavio-sim: --scale"},
        {"--frobnicate", "kavio-sim: The following argument was not expected: --frobnicate"},
        {"--no-media --media /tmp", "kavio-sim: --media and --no-media exclude each other"},
        {"--stop-on ''", "kavio-sim: --stop-on: the text is empty"},
        {"--gdb 0 --gdb-bind no-such-host.invalid",
         "kavio-sim: cannot listen for a debugger: no-such-host.invalid is neither an IPv4 address nor a name of one"},
    };
    for (const auto& c : cases) {
        Ran r = shell("$SIM " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        // rfind with start position 0 can match at the very beginning only, so this tests for a
        // prefix: the program's name has to open the message.
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

TEST(SimulatorOptions, HelpStartsWithTheUsageIsWrappedAndStatesTheExitStatuses)
{
    // The variable is set for this one command, which fixes the wrap width whatever terminal the
    // tests run in.
    Ran help = shell("COLUMNS=72 $SIM --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: kavio-sim ", 0), 0u) << help.out.substr(0, 200);
    // A newline, two spaces and a number match a row of the status table, where the bare digit
    // could be found anywhere in the text.
    for (const char* s : {"Exit status:", "\n  3 ", "\n  4 ", "130/143", "Examples:"})
        EXPECT_NE(help.out.find(s), std::string::npos) << s;
    std::istringstream lines(help.out);
    bool after_long_name = false;
    for (std::string l; std::getline(lines, l);) {
        EXPECT_LE(l.size(), 72u) << l;
        // A name that fills its column still has its description go on under it.
        if (after_long_name) {
            // Descriptions start at column 26, counted from 0, so a continuation line must have
            // exactly 26 spaces before its first word.
            EXPECT_EQ(l.find_first_not_of(' '), 26u) << l;
        }
        // Set after the checks of the current line, so it takes effect on the line that follows
        // the long option name.
        after_long_name = l.rfind("  --screenshot-dir ", 0) == 0;
    }
    Ran version = shell("$SIM --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kavio-sim " KAVIO_VERSION "\n");
}

// Lines of a key script after the end of the run's time are told, not
// silently dropped; those after a stop or within the time are not.
TEST(SimulatorExit, KeyScriptLinesAfterTheEndOfTheTimeAreTold)
{
    ScratchDir tmp("kavio-cli");
    fs::path keys = tmp / "late.keys";
    // A time written +1 counts from the line before, so +1 after 10 means 11 s. With -t 2 the
    // lines at 10 and 11 s are both late and the note speaks of 2 lines; with one late line its
    // wording turns to the singular. The row with stop gives no time limit, because the script
    // ends that run at 1.5 s.
    const struct {
        std::string script, args;
        const char* says;   // nullptr: no note
    } cases[] = {
        {"1 tap 1\n10 tap 2\n+1 type \"x\"\n", "-t 2",
         "late.keys: 2 lines come after the run's end at 2.000 s and were not made (the first: line 2, at 10.000 s)"},
        {"1 tap 1\n10 tap 2\n", "-t 3", "1 line comes after the run's end at 3.000 s and was not made"},
        {"1 tap 1\n10 tap 2\n", "-t 11", nullptr},
        {"1 tap 1\n1.5 stop\n10 tap 2\n", "", nullptr},
        // A state written of the run keeps the keys and text still to come.
        {"1 tap 1\n10 tap 2\n+1 type \"x\"\n", "-t 2 --save-state " + (keys.parent_path() / "late.state").string(),
         "late.keys: the keys and text of 2 lines after the run's end at 2.000 s are in the state, for the run that "
         "loads it (the first: line 2, at 10.000 s)"},
    };
    for (const auto& c : cases) {
        // The script is rewritten for each case under the same name, and the temporary stream
        // closes it before the simulator starts.
        std::ofstream(keys) << c.script;
        fs::remove(keys.parent_path() / "late.state");
        // The note has to appear even though -q is given.
        Ran r = shell("$SIM -q --keys " + keys.string() + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        if (c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        } else {
            // These two words occur in both the singular and the plural form of the note, so one
            // search rules out either.
            EXPECT_EQ(r.err.find("not made"), std::string::npos) << c.args << ": " << r.err;
        }
    }
}

// A firmware that misuses the chip may show nothing else (a UART without its
// clock prints nothing): a run without -v says that there are reports.
TEST(SimulatorExit, GuestErrorsAreMentionedWithoutVerbose)
{
    ScratchDir tmp("kavio-cli");
    const std::string clock_off = std::string(KAVIO_FIRMWARE_DIR) + "/console-echo-clock-off.elf --no-media -t 0.5";
    // The hint stands in for reports that were not printed. With -v the report itself appears and
    // the hint must not, and the last row runs the default image, which has nothing to report.
    const struct {
        std::string args;
        bool hint;
        const char* shown;   // a report printed, or nullptr
    } cases[] = {
        {clock_off, true, nullptr},
        {clock_off + " --out " + (tmp / "hinted").string(), true, nullptr},
        {clock_off + " -v", false, "guest error: UART0: register written while the UART's clock is off"},
        {"-t 1", false, nullptr},
    };
    for (const auto& c : cases) {
        Ran r = shell("$SIM -q " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        const bool hinted = r.err.find("guest errors (the chip used in a way it does not work); -v shows them") !=
                            std::string::npos;
        // Compared for equality, so a hint without cause fails the test just as a missing one
        // does.
        EXPECT_EQ(hinted, c.hint) << c.args << ": " << r.err;
        if (c.shown) {
            EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.args << ": " << r.err;
        }
    }
}

// A main that returns ends the run normally whatever the mode, and what it
// printed last counts for --stop-on.
TEST(SimulatorExit, MainReturningIsTheEndOfTheRunInEveryMode)
{
    ScratchDir tmp("kavio-cli");
    fs::path out = tmp / "returned";
    // The image prints its last words and returns well before the 2 s limit. Text printed just
    // before the return still satisfies --stop-on, while text that did not come gives 3 even
    // though the program ended normally.
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"", 0},
        {"--headless", 0},
        {"--out " + out.string(), 0},
        {"--stop-on 'before main returns'", 0},
        {"--stop-on 'never printed'", 3},
    };
    for (const auto& c : cases) {
        Ran r = shell("$SIM " + kProbe + " -t 2 " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.out.find("probe: last words before main returns"), std::string::npos) << c.args << ": " << r.out;
    }
    // One row passes --out, so this file comes from that run. It shows that the last words are
    // written out before the run ends.
    EXPECT_NE(slurp(out / "console.txt").find("last words before main returns"), std::string::npos);
}

// --out takes only a new or empty folder or one of its own earlier captures,
// which are removed first; every capture is a new file, never written through
// a link.
TEST(SimulatorCaptures, FolderHoldsOnlyThisRunsCaptures)
{
    ScratchDir tmp("kavio-cli");
    fs::path out = tmp / "captures";
    // Placed next to the capture folder, so that the relative link made below, ../victim.txt,
    // leads to it.
    fs::path victim = out.parent_path() / "victim.txt";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(shell("$SIM --tour -t 8 -q --out " + out.string()).status, 0);
    std::vector<std::string> first;
    for (const auto& e : fs::directory_iterator(out)) first.push_back(e.path().filename().string());
    // The first run must leave several files, or the later check that the earlier screens are gone
    // would prove nothing.
    EXPECT_GT(first.size(), 3u);
    fs::remove(out / "console.txt");
    // The link takes the place of an earlier capture under its own name. A run that opened the
    // name for writing would change the victim instead of making a new file.
    fs::create_symlink("../victim.txt", out / "console.txt");

    Ran again = shell("$SIM " + kProbe + " -t 1 -q --out " + out.string());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(out / "console.txt"));
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(out)) now.push_back(e.path().filename().string());
    std::sort(now.begin(), now.end());
    // The exact list is compared, so a leftover screen or a stray temporary file fails here. The
    // probe run adds neither screens nor audio.
    EXPECT_EQ(now, (std::vector<std::string>{".kavio-sim-captures", "console.txt"})) << "the earlier screens are gone";
    // The semicolon before console.txt matters: with audio the summary would name audio.wav first
    // and this text would not match.
    EXPECT_NE(again.err.find("; console.txt in "), std::string::npos) << "no audio.wav claimed: " << again.err;

    std::ofstream(out / "thesis.tex") << "\\documentclass{article}\n";
    Ran foreign = shell("$SIM " + kProbe + " -t 1 -q --out " + out.string());
    EXPECT_EQ(foreign.status, 2);
    EXPECT_NE(foreign.err.find("holds files kavio-sim did not write: thesis.tex"), std::string::npos) << foreign.err;
    // The file is left from the second run, so finding it shows that the foreign file was noticed
    // before the old captures were removed.
    EXPECT_TRUE(fs::exists(out / "console.txt")) << "a refused run removes nothing";
}

// A write that fails is an I/O error naming the file; nothing half-written
// stays, and the summary claims nothing that was not written.
TEST(SimulatorCaptures, FailedWritesExitWithFour)
{
    ScratchDir tmp("kavio-cli");
    fs::path out = tmp / "full";
    // A plain file where the third case wants a folder. Creating a folder below a file fails for
    // root as well, which permissions would not ensure.
    std::ofstream(out.string() + "-plain") << "a file\n";
    // Going over the size limit normally raises SIGXFSZ, which would kill the simulator. The empty
    // trap makes the signal ignored, which a started program inherits, so the write fails with an
    // error it can report. Trap and limit belong to the shell of that one case and end with it.
    const struct {
        std::string line, says;
    } cases[] = {
        // The file size limit stands in for a full disk (root ignores permissions).
        {"trap '' XFSZ; ulimit -f 200; $SIM --tour -t 30 -q --out " + out.string(), "audio.wav: write error"},
        // A screenshot is written while the run goes on; the one that failed is not counted.
        {"trap '' XFSZ; ulimit -f 4; $SIM -t 3 -q --out " + out.string(), "screen-02-000.750s.png: write error"},
        {"$SIM " + kProbe + " -q --out " + out.string() + "-plain/sub", "-plain/sub: cannot create the capture folder"},
    };
    for (const auto& c : cases) {
        Ran r = shell(c.line);
        EXPECT_EQ(r.status, 4) << c.line << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The summary must not list a file whose write failed. The next check does the same for
        // the number of screenshots.
        EXPECT_EQ(r.err.find("audio.wav and console.txt in"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("2 screenshots"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(out / "audio.wav"));
    // Files still being written have names that start with a dot and contain .tmp-. None of them
    // may remain after a failed write.
    for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().filename().string()[0] == '.' &&
                                                                    e.path().filename().string().find(".tmp-") != std::string::npos,
                                                                true)
        << e.path();
}

// Ctrl-C or SIGTERM ends a run with complete captures and 130 or 143.
TEST(SimulatorCaptures, InterruptedRunsKeepCompleteCaptures)
{
    ScratchDir tmp("kavio-cli");
    fs::path script = tmp / "songs.keys";
    std::ofstream(script) << "3.5 tap 1\n+1 tap 1\n";   // Music, Play All
    // The expected codes follow the shell's rule of 128 plus the signal number: 2 for INT gives
    // 130, 15 for TERM gives 143.
    for (auto [sig, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
        fs::path out = tmp / (std::string("interrupted-") + sig);
        // One signal, to the simulator only, once its audio file being written
        // holds two seconds of sound (a fixed wall-clock delay is too short on
        // a slow or busy host); the run is bounded by its -t either way.
        Ran r = shell("$SIM -q -t 600 --keys " + script.string() + " --out " + out.string() +
                      " & pid=$!; for i in $(seq 1200); do"
                      " size=$(cat " + out.string() + "/.audio.wav.tmp-* 2>/dev/null | wc -c);"
                      " [ \"$size\" -gt " + std::to_string(44 + 2 * 4 * 15625) + " ] && break; sleep 0.1; done;"
                      " kill -" + std::string(sig) + " $pid; wait $pid");
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_NE(r.err.find("interrupted by"), std::string::npos) << sig << ": " << r.err;
        std::string wav = slurp(out / "audio.wav"), console = slurp(out / "console.txt");
        // At least one second of sound must be there. The assertion also guards the reads at
        // offsets 4 and 40 below against a file too short for a header.
        ASSERT_GT(wav.size(), 44u + 4 * 15625) << r.err;
        uint32_t riff, data;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&data, wav.data() + 40, 4);
        // A WAV header states the file size less 8 at offset 4 and the size of the sample data at
        // offset 40. Both agree with the real size only if the header was completed when the run
        // was interrupted.
        EXPECT_EQ(riff, wav.size() - 8);
        EXPECT_EQ(data, wav.size() - 44);
        EXPECT_NE(console.find("Reloj"), std::string::npos);
    }
}

// A run saved at 3 s and loaded again goes on as the run that never stopped:
// the same screens (at the same times), audio and console from there on. The
// key presses still to come at 3 s travel in the state.
TEST(SimulatorState, ALoadedRunGoesOnAsTheRunThatWasNeverStopped)
{
    ScratchDir tmp("kavio-cli");
    fs::path keys = tmp / "song.keys", state = tmp / "at3.state", later = tmp / "at3b.state";
    std::ofstream(keys) << "3.5 tap 1\n+1 tap 1\n";   // Music, Play All
    fs::path whole = tmp / "whole", loaded = tmp / "loaded", loaded_at = tmp / "loaded-at";
    // The state can be written at the end of a run, as here, or in the middle of a longer one with
    // --save-state-at, as in the next run. Both are loaded below and held against the same
    // uninterrupted run.
    Ran saved = shell("$SIM -q -t 3 --keys " + keys.string() + " --save-state " + state.string());
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.err.find("the state at 3.0"), std::string::npos) << saved.err;
    Ran saved_at = shell("$SIM -q -t 7 --keys " + keys.string() + " --save-state " + later.string() +
                         " --save-state-at 3");
    ASSERT_EQ(saved_at.status, 0) << saved_at.err;
    Ran a = shell("$SIM -q -t 7 --keys " + keys.string() + " --out " + whole.string());
    // No --keys here: the presses at 3.5 and 4.5 s have to come out of the state.
    Ran b = shell("$SIM -q --load-state " + state.string() + " -t 7 --out " + loaded.string());
    Ran c = shell("$SIM -q --load-state " + later.string() + " -t 7 --out " + loaded_at.string());
    ASSERT_EQ(a.status, 0) << a.err;
    for (const auto& [run, dir] : {std::pair{b, loaded}, std::pair{c, loaded_at}}) {
        SCOPED_TRACE(dir.string());
        ASSERT_EQ(run.status, 0) << run.err;
        // Screens are numbered from the run's start and taken when the panel
        // changed since the last: the loaded run's first is the screen it
        // starts on; after it, the whole run's screens from 3 s on, the same.
        auto screens_of = [](const fs::path& folder) {
            std::map<std::string, fs::path> m;   // by the time in the name
            for (const auto& e : fs::directory_iterator(folder)) {
                // In screen-02-000.750s.png the search from index 7 skips the first dash and finds
                // the one after the number, which leaves 000.750s.png as the key. The number is
                // dropped because the loaded run counts from its own start. Seconds are padded
                // with zeros, so the order of the strings is the order in time.
                std::string name = e.path().filename().string();
                if (name.starts_with("screen-")) m[name.substr(name.find('-', 7) + 1)] = e.path();
            }
            return m;
        };
        auto all = screens_of(whole), from = screens_of(dir);
        ASSERT_FALSE(from.empty());
        // The first screen of the whole run later than the loaded run's first. The one before it
        // is what the panel showed at that moment, and the assertion below makes sure there is one
        // to step back to.
        auto before = all.upper_bound(from.begin()->first);
        ASSERT_NE(before, all.begin());
        EXPECT_EQ(slurp(from.begin()->second), slurp(std::prev(before)->second)) << "the screen at 3 s";
        size_t screens = 0;
        // "003" sorts before names such as 003.500s.png and after those starting with 002, so the
        // walk begins at 3 s.
        for (auto it = all.lower_bound("003"); it != all.end(); ++it, ++screens) {
            // Asserted before the lookup, because operator[] on a map would add an empty path for
            // a missing key.
            ASSERT_TRUE(from.count(it->first)) << it->second << " is missing";
            EXPECT_EQ(slurp(from[it->first]), slurp(it->second)) << it->second;
        }
        // The one extra screen is the loaded run's first, which shows the panel as it was when the
        // state was saved.
        EXPECT_EQ(from.size(), screens + 1);
        EXPECT_GE(screens, 3u) << "the Music menu, the cover and the playback screen";
        // The audio's time line starts at the state's time: the whole run's
        // frames from there on.
        const std::string all_audio = slurp(whole / "audio.wav"), audio = slurp(dir / "audio.wav");
        ASSERT_GT(audio.size(), 44u + 4 * 15625) << "a second of the song at least";
        // Both files have a header of the same length, which cancels out, and a frame takes 4
        // bytes. Three seconds are 46875 frames, with one frame of tolerance for where the cut
        // falls.
        const size_t skipped = (all_audio.size() - audio.size()) / 4;
        EXPECT_NEAR(double(skipped), 3.0 * 15625, 1.0) << "the first 3 s are not in it";
        // The headers are left out because they state different sizes; the samples themselves must
        // be the tail of the longer run.
        EXPECT_TRUE(all_audio.substr(44).ends_with(audio.substr(44)));
        EXPECT_TRUE(slurp(whole / "console.txt").ends_with(slurp(dir / "console.txt")));
    }
}

TEST(SimulatorState, RefusesStatesAndTimesThatDoNotFit)
{
    ScratchDir tmp("kavio-cli");
    fs::path state = tmp / "refuse.state", keys = tmp / "refuse.keys";
    std::ofstream(keys) << "1 tap 1\n";
    // This state, saved at 1 s with the default image and media, is valid. The rows that load it
    // are refused for what they combine it with.
    ASSERT_EQ(shell("$SIM -q -t 1 --save-state " + state.string()).status, 0);
    const std::string s = state.string();
    // Status 2 is a request that is refused, 4 a file that cannot be written, and 1 a run that
    // ended before the time asked for the state.
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    // The state is at 1 s, so loading it with -t 0.5 would end the run before its start. The probe
    // returns from main long before 4 s, so its state is not written. refuse.keys serves twice, as
    // a file that is no state to load and as one that must not be overwritten.
    const std::vector<Case> cases = {
        {"-t 1 --save-state-at 0.5", 2, "--save-state-at needs --save-state"},
        {"--save-state " + (tmp / "x.state").string() + " --save-state-at 9 -t 2", 2, "outside the run"},
        {"--load-state " + s + " -t 0.5", 2, "is at 1.0"},
        {"--load-state " + s + " --cpi 2", 2, "another board configuration"},
        {kProbe + " --load-state " + s, 2, "another image"},
        {"--load-state " + s + " --no-media", 2, "other media"},
        {"--load-state " + keys.string(), 2, "not a Kavio save state"},
        {"--load-state " + (tmp / "missing.state").string(), 2, "missing.state"},
        {kProbe + " -t 5 --save-state " + (tmp / "never.state").string() + " --save-state-at 4", 1,
         "no state written"},
        {"-t 0.1 --save-state /nonexistent-folder/s.state", 4, "/nonexistent-folder/s.state"},
        {"-t 0.1 --save-state " + keys.string(), 2, "refuse.keys is not replaced: it is not a save state"},
    };
    for (const Case& c : cases) {
        Ran r = shell("$SIM -q " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(tmp / "never.state"));
    EXPECT_EQ(slurp(keys), "1 tap 1\n") << "a file that is not a state is kept";
    // A state that could not be written is told before the run, not after it.
    fs::path out = tmp / "refuse.out";
    // The capture folder does not exist yet, so its absence afterwards shows that the command gave
    // up before it set up the captures.
    Ran r = shell("$SIM -q -t 0.1 --out " + out.string() + " --save-state /nonexistent-folder/s.state");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_FALSE(fs::exists(out)) << r.err;
}

// kavio-bench's arguments pick benchmarks by name: --help lists them, and a
// name that picks none is refused instead of running nothing.
TEST(BenchCommand, HelpListsTheBenchmarksAndANameThatPicksNoneIsRefused)
{
    Ran help = shell("'" KAVIO_BENCH "' --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: kavio-bench [NAME...]", 0), 0u) << help.out;
    // The newlines around each name require it to stand alone on an indented line, so a mention
    // within a sentence does not count.
    for (const char* name : {"\n  cpu speed\n", "\n  save states\n", "\n  commands\n"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name << help.out;
    // The inner quotes pass a name with a space as one argument. Its misspelling is deliberate,
    // and --bogus must be refused in the same way as a name that matches nothing.
    for (const char* arg : {"--bogus", "'cpu speeed'"}) {
        Ran r = shell("'" KAVIO_BENCH "' " + std::string(arg));
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_EQ(r.out, "") << arg << ": nothing runs";
        EXPECT_NE(r.err.find("no benchmark's name contains it (kavio-bench --help lists them)"), std::string::npos)
            << r.err;
    }
}

}  // namespace kavio_cli_contract
