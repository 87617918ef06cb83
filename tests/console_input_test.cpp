// Console input through kavio-sim as a user gives it: piped standard input,
// --console-in, a key script's `type`, the console line setting, and a
// terminal on standard input in raw mode with its escape key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "piped_shell.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using kavio::test::ScratchDir;
using kavio::test::shell_with_input;

const std::string kEcho = std::string(KAVIO_FIRMWARE_DIR) + "/console-echo.elf";

// A file that does not exist gives an empty string, not an error, so the tests may poll the
// program's error file before it has been created.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `status` is the exit code, or 128 plus the signal number when a signal ended the run.
struct SimRun {
    int status;
    std::string out, err;
};

// Runs `kavio-sim args` through the shell; with `piped`, standard input is a
// pipe holding those bytes.
SimRun sim(const std::string& args, const std::string* piped = nullptr)
{
    ScratchDir tmp("kavio-cin");
    fs::path out = tmp / "out", err = tmp / "err";
    std::string cmd = std::string(KAVIO_SIM) + " " + args + " >" + out.string() + " 2>" + err.string();
    int raw = piped ? shell_with_input(cmd, *piped) : std::system(cmd.c_str());
    // Both files are read while `tmp` still exists.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(out), slurp(err)};
}

TEST(ConsoleInput, PipedFileAndScriptedInputReachTheEcho)
{
    ScratchDir tmp("kavio-cin");
    fs::path in = tmp / "typed.txt";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the simulator opens it.
    std::ofstream(in, std::ios::binary) << "from a file\r";
    const std::string hello = "hello\r";
    fs::path keys = tmp / "typed.keys";
    // The script keeps the backslashes: it holds `"ab # c\x21\r"`, which the simulator turns into
    // `ab # c!` and a carriage return. The `#` inside the quotes is text; the one after them
    // starts a comment.
    std::ofstream(keys) << "0.01 type \"ab # c\\x21\\r\"   # typed at 10 ms\n";
    struct Case {
        const char* name;
        std::string args, echoed;
        const std::string* piped = nullptr;
    } cases[] = {
        {"piped standard input", kEcho + " --no-media -t 0.05", "hello\r", &hello},
        {"--console-in", kEcho + " --no-media -t 0.05 --console-in " + in.string() + " </dev/null",
         "from a file\r"},
        {"redirected standard input", kEcho + " --no-media -t 0.05 <" + in.string(), "from a file\r"},
        {"key script", kEcho + " --no-media -t 0.05 --keys " + keys.string() + " </dev/null", "ab # c!\r"},
    };
    for (const auto& c : cases) {
        SimRun r = sim(c.args, c.piped);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        // The greeting is 12 characters, 10 letters and space plus CR LF. The search for the echo
        // starts at 12, after it.
        EXPECT_EQ(r.out.substr(0, 12), "echo ready\r\n") << c.name;
        EXPECT_NE(r.out.find(c.echoed, 12), std::string::npos) << c.name << ": " << r.out;
    }
}

TEST(ConsoleInput, LineSettingAndBadInputs)
{
    ScratchDir tmp("kavio-cin");
    const std::string nine600 = std::string(KAVIO_FIRMWARE_DIR) + "/console-echo-9600.elf --no-media -t 0.05";
    const std::string x = "x";
    SimRun matched = sim(nine600 + " --console-line 9600,8N1", &x);
    EXPECT_EQ(matched.out, "echo ready\r\nx");
    // Without --console-line the console stays at 115200 baud while the firmware sends at its own
    // rate, so no readable greeting may come out.
    SimRun mismatched = sim(nine600 + " -v", &x);
    EXPECT_EQ(mismatched.out.find("echo"), std::string::npos);
    // The rate told is the one the divisor really gives: 64 MHz / (16 * (416 + 1)) is about 9592,
    // not the nominal 9600.
    EXPECT_NE(mismatched.err.find("UART0's line is 9592 baud 8N1 (UBRDIV 416, MCLK 64 MHz), the console's 115200 "
                                  "baud 8N1"),
              std::string::npos)
        << mismatched.err;

    fs::path big = tmp / "big.txt";
    // One byte over the limit: 1048577 against 1 MiB = 1048576.
    std::ofstream(big) << std::string((1 << 20) + 1, 'x');
    struct Case {
        std::string args, says;
    } cases[] = {
        {"--console-line 9600,9N1", "the frame is data bits 5-8"},
        {"--console-line 10", "the rate is 50 to 4000000 baud"},
        {"--console-line 9600,19200", "one rate in baud"},
        {"--console-line 9600,8N1,x", "is not a line setting"},
        {"--console-in /nonexistent/typed.txt", "/nonexistent/typed.txt: no such file"},
        {"--console-in " + (tmp / "").string(), "is a folder, not a file"},
        {"--console-in " + big.string(), "is more than console input may have (1 MiB)"},
    };
    for (const auto& c : cases) {
        SimRun r = sim(kEcho + " --no-media -t 0.01 " + c.args + " </dev/null");
        // A refused setting or file ends with status 2, which tells it from a run that worked.
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    }
}

// kavio-sim on a pseudo-terminal, as a person runs it.
class TerminalConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // A skip leaves `master_` and `pid_` at -1, so TearDown finds nothing to close or kill.
        if (master_ < 0) GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_name_ = ::ptsname(master_);
        // The slave stays open here too, to read its settings afterwards.
        slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        // Taken before the fork, so these are the settings before the simulator could change them.
        ASSERT_EQ(::tcgetattr(slave_, &cooked_), 0);
        ASSERT_TRUE(cooked_.c_lflag & ICANON);
        err_ = tmp_ / "terminal.err";
        // Virtual, and called here rather than in a constructor, so a derived fixture's image is
        // the one that runs.
        const std::string image = image_();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // The child starts a session of its own and makes the slave its controlling terminal.
        // Input and output go to the terminal, errors to a file, so messages never mix with
        // `screen_`. If the exec fails, `_exit` ends the child with 127 without running any of the
        // test program's exit handlers.
        if (pid_ == 0) {
            ::setsid();
            int fd = ::open(slave_name_.c_str(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(err, 2);
            ::execl(KAVIO_SIM, "kavio-sim", image.c_str(), "--no-media", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void TearDown() override
    {
        // A result of 0 means the child still runs; a child that has ended is reaped by this very
        // call.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    // Reads the terminal until `text` has appeared (or 10 s have passed).
    bool read_until(const std::string& text)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Searches all that was read since the start, so text already seen matches at once.
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{master_, POLLIN, 0};
            // The short wait lets the loop check its deadline even when the terminal stays silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            screen_.append(buf, size_t(n));
        }
        return true;
    }
    // The image the terminal runs.
    virtual std::string image_() const { return kEcho; }
    void type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size())); }
    // The exit status, once the program has ended (or -1 after 10 s).
    int wait_exit()
    {
        // 1000 tries of 10 ms. On a timeout `pid_` is kept, so that TearDown still kills the
        // child.
        for (int i = 0; i < 1000; i++) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // The child is reaped; TearDown must not wait for or signal this number again.
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            ::usleep(10000);
        }
        return -1;
    }
    // Call it after wait_exit(), as the settings come back only when the program ends.
    void expect_restored()
    {
        termios now{};
        ASSERT_EQ(::tcgetattr(slave_, &now), 0);
        EXPECT_EQ(now.c_lflag, cooked_.c_lflag);
        EXPECT_EQ(now.c_iflag, cooked_.c_iflag);
    }

    // Holding `slave_` open keeps the terminal alive after the child exits, so its settings and
    // any unread output remain available.
    int master_ = -1, slave_ = -1;
    std::string slave_name_;
    ScratchDir tmp_{"kavio-cin"};
    fs::path err_;
    termios cooked_{};
    pid_t pid_ = -1;
    std::string screen_;
};

TEST_F(TerminalConsole, KeysGoToTheBoardAndCtrlAxQuits)
{
    ASSERT_TRUE(read_until("echo ready")) << screen_;
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG)) << "raw while the board runs";
    // Ctrl-C is a byte for the board, Ctrl-A Ctrl-A one Ctrl-A.
    type("hi\x03\x01\x01!\r");
    // Seven bytes typed, six echoed: the doubled Ctrl-A arrives as one. With the terminal's own
    // echo off, they come from the board.
    EXPECT_TRUE(read_until("hi\x03\x01!\r")) << screen_;
    // A hex escape takes in every hex digit after it; `x` and `h` are none, but a letter such as
    // `a` would need a separate literal.
    type("\x01x");
    EXPECT_EQ(wait_exit(), 0);
    expect_restored();
    std::string err = slurp(err_);
    EXPECT_NE(err.find("Ctrl-A x quits"), std::string::npos) << err;
}

TEST_F(TerminalConsole, TerminalIsRestoredWhenKilled)
{
    ASSERT_TRUE(read_until("echo ready")) << screen_;
    type("\x01h");   // the keys are shown, nothing is sent
    bool shown = false;
    // The help goes to the error file, not the terminal, so the file is polled for up to 10 s.
    for (int i = 0; i < 1000 && !shown; i++, ::usleep(10000))
        shown = slurp(err_).find("Ctrl-A Ctrl-A types Ctrl-A") != std::string::npos;
    EXPECT_TRUE(shown) << slurp(err_);
    ::kill(pid_, SIGTERM);
    // 128 + 15 = 143, whether the signal itself ended the program or it exited with that status.
    EXPECT_EQ(wait_exit(), 128 + SIGTERM);
    expect_restored();
}

// A main that returns with its last words still in the UART's FIFO: the
// terminal shows them, and the board stops once they are sent, at the time
// the headless run tells.
class TerminalConsoleMainReturns : public TerminalConsole {
    std::string image_() const override { return std::string(KAVIO_FIRMWARE_DIR) + "/probe-hello_return.elf"; }
};

TEST_F(TerminalConsoleMainReturns, ShowsTheLastWordsAndStopsWhereTheHeadlessRunDoes)
{
    EXPECT_TRUE(read_until("probe: last words before main returns")) << screen_;
    // No key is typed: the board's own stop ends the program.
    EXPECT_EQ(wait_exit(), 0);
    expect_restored();
    SimRun headless = sim(std::string(KAVIO_FIRMWARE_DIR) + "/probe-hello_return.elf --no-media </dev/null");
    ASSERT_EQ(headless.status, 0) << headless.err;
    // Cuts from "stopped at " to the end of that line, or of the text if no newline follows.
    auto stop_line = [](const std::string& err) {
        size_t at = err.find("stopped at ");
        return at == std::string::npos ? std::string("none") : err.substr(at, err.find('\n', at) - at);
    };
    EXPECT_EQ(stop_line(slurp(err_)), stop_line(headless.err));
    // Without this, two runs that both lack the line would compare equal as "none".
    EXPECT_NE(stop_line(headless.err), "none") << headless.err;
}

}  // namespace
