#include "gdb_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        // A name, such as localhost, stands for its first IPv4 address.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int err = ::getaddrinfo(addr.c_str(), nullptr, &hints, &found);
        if (err != 0 || !found)
            throw std::runtime_error("cannot listen for a debugger: " + addr + " is neither an IPv4 address nor a name " +
                                     "of one (" + (err ? gai_strerror(err) : "no address") + ")");
        sa.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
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
    stub_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

namespace {

using WallClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 waits for ever.
int left_ms(int wait_ms, WallClock::time_point deadline)
{
    if (wait_ms < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WallClock::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

bool GdbServer::accept_client(int wait_ms)
{
    pollfd p{listen_fd_, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return false;
        throw std::runtime_error(std::string("waiting for a debugger: ") + std::strerror(errno));
    }
    // Packets are small and answered one by one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    stub_ = std::make_unique<GdbStub>(board_);
    stub_->set_interrupt_check([this] { return interrupt_arrived(); });
    stub_->set_screenshot_dir(screenshot_dir_);
    if (history_ > 0) stub_->enable_history(board_snapshots(board_), history_);
    stub_->set_state_dir(state_dir_);
    stub_->set_load_guard(load_guard_);
    dec_ = rsp::Decoder{};
    acks_ = true;
    last_.clear();
    mode_ = Mode::Halted;
    return true;
}

// One debugger at a time: another one is told so, in words a person at a
// raw connection reads too, rather than left waiting in the backlog.
void GdbServer::refuse_extra_client()
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    char who[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
    const std::string text = "kavio-sim: another debugger is attached; one at a time (try again once it detaches)\n";
    send_all(fd, rsp::frame("E01") + text);
    ::close(fd);
    std::fprintf(stderr, "kavio-sim: refused a second debugger from %s:%u: one is attached\n", who,
                 unsigned(ntohs(from.sin_port)));
}

bool GdbServer::attach_again()
{
    if (mode_ != Mode::Over || !end_ || (*end_ != End::Detached && *end_ != End::Disconnected)) return false;
    if (!accept_client(0)) return false;
    end_.reset();
    std::fprintf(stderr, "kavio-sim: a debugger attached again at %.6f s\n", to_seconds(board_.now()));
    return true;
}

void GdbServer::send_packet(const std::string& payload)
{
    last_ = rsp::frame(payload);
    send_all(fd_, last_);
}

void GdbServer::close_session(End how)
{
    if (stub_) stub_->release();
    stub_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mode_ = Mode::Over;
    end_ = how;
}

// Reads what the debugger sent, waiting up to `wait_ms`; false when nothing
// came (the connection closing ends the session).
bool GdbServer::receive(int wait_ms)
{
    pollfd p[2] = {{fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, wait_ms);
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) return false;
    if (p[1].revents & POLLIN) refuse_extra_client();
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (got <= 0) {
        close_session(End::Disconnected);
        return false;
    }
    dec_.feed(std::string_view(buf, size_t(got)));
    return true;
}

// While a packet is being answered (a search through the history): what
// has arrived is read without waiting, and true when it holds the
// interrupt. A connection lost meanwhile ends the search too; the next
// receive() closes the session, as nothing may be closed under the stub.
bool GdbServer::interrupt_arrived()
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return dec_.take_interrupt();
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got > 0) dec_.feed(std::string_view(buf, size_t(got)));
    return dec_.take_interrupt();
}

// Answers the packets decoded so far while the debugger has the board stopped.
void GdbServer::handle_events()
{
    while (mode_ == Mode::Halted) {
        auto ev = dec_.next();
        if (!ev) return;
        switch (ev->kind) {
        case rsp::Event::Kind::Ack:
        case rsp::Event::Kind::Interrupt:   // the board is stopped already
            break;
        case rsp::Event::Kind::Nack:
            if (acks_ && !last_.empty()) send_all(fd_, last_);
            break;
        case rsp::Event::Kind::Corrupt:
            // With acknowledgements the debugger sends it again.
            if (acks_)
                send_all(fd_, "-");
            else
                send_packet("E01");
            break;
        case rsp::Event::Kind::Overlong:
        case rsp::Event::Kind::Malformed:
            if (acks_) send_all(fd_, "+");
            send_packet("E01");
            break;
        case rsp::Event::Kind::Packet: {
            if (acks_) send_all(fd_, "+");
            GdbStub::Reply reply = stub_->handle(ev->data);
            for (const auto& o : reply.before) send_packet(o);
            if (reply.send) send_packet(reply.text);
            switch (reply.action) {
            case GdbStub::Action::None: break;
            case GdbStub::Action::NoAck: acks_ = false; break;
            case GdbStub::Action::Resume: mode_ = Mode::Running; break;
            case GdbStub::Action::Detach: close_session(End::Detached); break;
            case GdbStub::Action::Kill: close_session(End::Killed); break;
            case GdbStub::Action::Quit: close_session(End::Quit); break;
            }
            break;
        }
        }
    }
}

void GdbServer::serve_for(int wait_ms)
{
    const auto deadline = WallClock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    for (;;) {
        if (mode_ == Mode::Over || mode_ == Mode::Running) return;
        if (mode_ == Mode::Waiting) {
            if (!accept_client(left_ms(wait_ms, deadline))) return;
            continue;
        }
        handle_events();
        if (mode_ != Mode::Halted) continue;
        if (!receive(left_ms(wait_ms, deadline)) && mode_ == Mode::Halted && left_ms(wait_ms, deadline) == 0) return;
    }
}

void GdbServer::run_until(Picos until)
{
    while (mode_ == Mode::Running && board_.now() < until) {
        receive(0);
        if (mode_ != Mode::Running) return;
        if (dec_.take_interrupt()) {
            send_packet(stub_->interrupt());
            mode_ = Mode::Halted;
            handle_events();   // packets that came with the interrupt
            return;
        }
        auto stop = stub_->run_slice(std::min(slice_, until - board_.now()));
        if (on_slice_) on_slice_();
        if (stop) {
            for (const auto& p : *stop) send_packet(p);
            if (stub_->exited()) {
                close_session(End::Exited);
                return;
            }
            mode_ = Mode::Halted;
            handle_events();
            return;
        }
    }
}

void GdbServer::finish(int code, const std::string& why)
{
    if (mode_ == Mode::Over) return;
    // gdb waits for a stop reply only while the board runs; at its prompt a
    // packet it did not ask for would be taken for the answer to its next one.
    if (mode_ == Mode::Running) {
        if (!why.empty()) send_packet(GdbStub::console_packet("kavio-sim: " + why));
        char w[8];
        std::snprintf(w, sizeof w, "W%02x", unsigned(code) & 0xff);
        send_packet(w);
    }
    close_session(End::Finished);
}

GdbServer::End GdbServer::serve()
{
    for (;;) {
        serve_for(-1);
        if (mode_ == Mode::Over) return *end_;
        run_until(board_.now() + slice_);
    }
}

void GdbServer::board_changed()
{
    if (stub_) stub_->board_changed();
}

}  // namespace kavio
