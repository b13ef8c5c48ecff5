#include "support/silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace testsupport {

SilentServer::SilentServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wakeFd_) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

SilentServer::~SilentServer() {
    if (thread_.joinable()) {
        char c = 0;
        (void)!::write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void SilentServer::loop() {
    std::vector<int> conns;
    for (;;) {
        std::vector<pollfd> fds{{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept(listenFd_, nullptr, nullptr);
            if (c >= 0) {
                conns.push_back(c);
                ++accepted_;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
                ::close(fds[i].fd);
                std::erase(conns, fds[i].fd);
            }
        }
    }
    for (int c : conns) ::close(c);
}

FrozenProcess::FrozenProcess(const char* pidFileVariable) {
    const char* path = std::getenv(pidFileVariable);
    if (!path || !*path) return;
    std::ifstream f(path);
    int pid = 0;
    if (f >> pid && pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

FrozenProcess::~FrozenProcess() { thaw(); }

void FrozenProcess::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
}

}  // namespace testsupport
