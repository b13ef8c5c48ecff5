/*
 * Listens on one address, with an acceptor thread that starts a further thread for each connection
 * and closes its descriptor when the session returns. Threads learn of a stop by polling stop_
 * under mu_, so sessions should wait through waitReadable() rather than block in a read.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {
// Bounds how long a waiting thread takes to notice stop().
constexpr int kPollMs = 20;
}

LoopbackServer::LoopbackServer(const std::string& address, int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by service processes
    if (listenFd_ < 0) throw std::runtime_error("loopback server: socket");
    int reuse = 1;  // a port a test chose may have been used a moment ago
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    // With port 0 the kernel chooses at bind, so getsockname is needed to learn the real number.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("loopback server: bind/listen on " + address);
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
    stop();
    ::close(listenFd_);
}

void LoopbackServer::start(Session session) {
    acceptor_ = std::thread([this, session = std::move(session)] { acceptLoop(session); });
}

void LoopbackServer::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    // The acceptor is joined first: it alone adds to sessions_, so the list can then be walked
    // without mu_. Holding mu_ here would deadlock with sessions calling stopping(). A second call
    // finds nothing joinable.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : sessions_) {
        if (t.joinable()) t.join();
    }
}

bool LoopbackServer::stopping() const {
    std::lock_guard lk(mu_);
    return stop_;
}

size_t LoopbackServer::connections() const {
    std::lock_guard lk(mu_);
    return connections_;
}

// A hang-up also makes poll return above 0, so the caller's next read sees the close.
bool LoopbackServer::waitReadable(int fd) const {
    for (;;) {
        if (stopping()) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0) return false;
        if (r > 0) return true;
    }
}

void LoopbackServer::acceptLoop(Session session) {
    while (!stopping()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        size_t connection = ++connections_;
        sessions_.emplace_back([session, fd, connection] {
            session(fd, connection);
            ::close(fd);
        });
    }
}

}  // namespace testsupport
