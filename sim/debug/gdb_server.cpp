#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "gdb_stub.h"
#include "rsp.h"

namespace kavio {

namespace {

bool send_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        // A debugger that went away must not kill the simulator with SIGPIPE.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

GdbServer::GdbServer(Board& board, const std::string& addr, uint16_t port) : board_(board)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("cannot listen for a debugger: not an IPv4 address: " + addr);
    std::string where = addr + ":" + std::to_string(port);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("cannot listen for a debugger on " + where + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 1) != 0) {
        int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        if (err == EADDRINUSE) throw std::runtime_error("cannot listen for a debugger: port " + where + " is in use");
        throw std::runtime_error("cannot listen for a debugger on " + where + ": " + std::strerror(err));
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

GdbServer::~GdbServer()
{
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

GdbServer::End GdbServer::serve()
{
    int fd;
    do {
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error(std::string("waiting for a debugger: ") + std::strerror(errno));
    // Packets are small and answered one by one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    End end = session(fd);
    ::close(fd);
    return end;
}

GdbServer::End GdbServer::session(int fd)
{
    GdbStub stub(board_);
    rsp::Decoder dec;
    bool acks = true;
    bool running = false;
    std::string last;   // the last packet sent, for a retransmission
    auto send_packet = [&](const std::string& payload) {
        last = rsp::frame(payload);
        send_all(fd, last);
    };
    char buf[4096];
    for (;;) {
        while (!running) {
            auto ev = dec.next();
            if (!ev) break;
            switch (ev->kind) {
            case rsp::Event::Kind::Ack:
            case rsp::Event::Kind::Interrupt:   // the board is stopped already
                break;
            case rsp::Event::Kind::Nack:
                if (acks && !last.empty()) send_all(fd, last);
                break;
            case rsp::Event::Kind::Corrupt:
                // With acknowledgements the debugger sends it again.
                if (acks)
                    send_all(fd, "-");
                else
                    send_packet("E01");
                break;
            case rsp::Event::Kind::Overlong:
            case rsp::Event::Kind::Malformed:
                if (acks) send_all(fd, "+");
                send_packet("E01");
                break;
            case rsp::Event::Kind::Packet: {
                if (acks) send_all(fd, "+");
                GdbStub::Reply reply = stub.handle(ev->data);
                if (reply.send) send_packet(reply.text);
                switch (reply.action) {
                case GdbStub::Action::None: break;
                case GdbStub::Action::NoAck: acks = false; break;
                case GdbStub::Action::Resume: running = true; break;
                case GdbStub::Action::Detach: return End::Detached;
                case GdbStub::Action::Kill: return End::Killed;
                }
                break;
            }
            }
        }
        if (running && dec.take_interrupt()) {
            send_packet(stub.interrupt());
            running = false;
            continue;
        }
        if (running) {
            auto stop = stub.run_slice(slice_);
            if (on_slice_) on_slice_();
            if (stop) {
                for (const auto& p : *stop) send_packet(p);
                running = false;
                if (stub.exited()) return End::Exited;
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return End::Disconnected;
        dec.feed(std::string_view(buf, size_t(n)));
    }
}

}  // namespace kavio
