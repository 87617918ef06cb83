/*
 * Starts a child process with its output sent to two temporary files, waits for it while
 * collecting its resource usage, then reads the files back into a CommandRun. The status keeps its
 * default of -1 unless the spawn succeeds, so callers check it before using the figures. A
 * separate parser takes the virtual end time out of the captured error text, which callers divide
 * by the wall time to get a speed factor.
 */
#include "command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace kavio::bench {

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// Files, unlike pipes, have no small buffer to fill, so a child that prints a lot cannot block
// while this process sits in wait4 without reading.
CommandRun run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    CommandRun r;
    // The command's output goes to files of its own in the temporary folder
    // (TMPDIR), which go again once read.
    const std::string tmp = std::filesystem::temp_directory_path().string();
    std::string out_name = tmp + "/kavio-bench-out-XXXXXX", err_name = tmp + "/kavio-bench-err-XXXXXX";
    int out = mkstemp(out_name.data()), err = mkstemp(err_name.data());
    if (out < 0 || err < 0) {
        if (out >= 0) {
            close(out);
            unlink(out_name.c_str());
        }
        if (err >= 0) {
            close(err);
            unlink(err_name.c_str());
        }
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args, envp;
    // The pointers borrow the strings of argv and env, so both must stay unchanged until the spawn
    // returns. Each list ends with a null pointer, as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e; e++) envp.push_back(*e);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    auto t0 = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        int status = 0;
        struct rusage ru {};
        // A signal can interrupt the wait before the child has ended, so EINTR waits again.
        while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A child killed by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Linux gives ru_maxrss in KiB, so 51200 becomes 50.
        r.peak_mb = double(ru.ru_maxrss) / 1024.0;
    }
    close(out);
    close(err);
    // Opening by name starts reading at offset 0, whatever offset the child's writes left on the
    // shared descriptors.
    r.out = slurp(out_name);
    r.err = slurp(err_name);
    unlink(out_name.c_str());
    unlink(err_name.c_str());
    return r;
}

double sim_virtual_seconds(const CommandRun& r)
{
    // Other lines may follow the summary and name times too (a key script's
    // lines after the run's end).
    size_t unit = r.err.rfind(" s of virtual time");
    // Searches backwards from the unit for the nearest " at ". In "at 60.000 s of virtual time"
    // the number starts 4 characters after the match, and atof stops at the space behind it. Text
    // without either part gives 0.
    size_t at = unit == std::string::npos ? unit : r.err.rfind(" at ", unit);
    if (at == std::string::npos) return 0;
    return std::atof(r.err.c_str() + at + 4);
}

}  // namespace kavio::bench
