// A shell command whose standard input is a pipe that already holds all its
// bytes and is closed. kavio-sim reads a pipe as it comes: a writer started
// beside it (`printf ... |`) may come after the end of a short run on a busy
// machine, so tests that mean "piped input" give it this way.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace kavio::test {

// Runs `cmd` with /bin/sh and `piped` on its standard input; returns the
// raw wait status (as std::system does).
inline int shell_with_input(const std::string& cmd, const std::string& piped)
{
    // Small enough for the pipe's buffer: the write never waits for the reader.
    EXPECT_LT(piped.size(), size_t(PIPE_BUF));
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    EXPECT_EQ(::write(fds[1], piped.data(), piped.size()), ssize_t(piped.size()));
    ::close(fds[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    int raw = -1;
    if (pid < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    else
        ::waitpid(pid, &raw, 0);
    return raw;
}

}  // namespace kavio::test
