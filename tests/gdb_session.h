// Debugger sessions in the tests: a stub server on a free loopback port
// serving one session in a thread, and gdb-multiarch run in batch mode.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "debug/gdb_server.h"
#include "firmware_fixture.h"

namespace kavio::test {

inline int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    // A guard against a stub that never answers, not a timing of it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A server on a free loopback port, serving one session in a thread.
class GdbServerTest : public PlayerImage {
protected:
    void start()
    {
        server = std::make_unique<GdbServer>(board, "127.0.0.1", 0);
        server->set_history(history);
        thread = std::thread([this] {
            end = server->serve();
            done = true;
        });
    }
    void finish()
    {
        // A client that never connected leaves the server waiting.
        if (!done) ::close(connect_to(server->port()));
        thread.join();
    }
    Picos history = 0;   // of reverse execution, for the debuggers to come
    std::unique_ptr<GdbServer> server;
    std::thread thread;
    std::atomic<bool> done{false};
    GdbServer::End end{};
};

inline std::string run_capture(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Shell commands that start `sim_command` (a kavio-sim run given --gdb 0)
// in the background as $sim, its standard error into `err`, and wait until it
// tells where it waits for the debugger, setting $port to that port. The
// simulator binds the port itself: a port found free beforehand may be taken
// by any other program (a connection's own end) before the simulator binds it.
inline std::string start_sim_for_gdb(const std::string& sim_command, const std::filesystem::path& err)
{
    return sim_command + " 2>" + err.string() + " & sim=$!; port=; for i in $(seq 6000); do port=$(sed -n " +
           "'s/^kavio-sim: waiting for a debugger on .*:\\([0-9][0-9]*\\)$/\\1/p' " + err.string() +
           "); [ -n \"$port\" ] && break; kill -0 $sim 2>/dev/null || break; sleep 0.01; done; ";
}

inline bool have_gdb() { return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0; }

// What gdb-multiarch prints running a command file in batch mode on the player image.
inline std::string run_gdb_script(const std::filesystem::path& cmds)
{
    return run_capture("timeout 60 gdb-multiarch -batch -nx -x " + cmds.string() + " " + firmware_path("kavio.elf") +
                       " 2>&1");
}

}  // namespace kavio::test
