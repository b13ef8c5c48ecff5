/*
 * Provides two kinds of unresponsive peer. SilentServer has one thread that polls a wake pipe, the
 * listener and its connections, discarding what it reads; its destructor writes to the pipe, joins
 * the thread and then closes the descriptors. FrozenProcess stops an existing process and waits
 * until the stop has taken hold.
 */
#include "support/silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

namespace {

// Every thread of the process is stopped (state T in /proc): SIGSTOP takes
// effect on each thread on its own, not when kill returns.
bool allThreadsStopped(int pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in brackets and may hold brackets itself, so the last one
        // counts. In "42 (a) b) T" it is at 8 and the state at 10.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
        any = true;
    }
    // A listing that fails or is empty doesn't count as stopped.
    return any && !ec;
}

}  // namespace

SilentServer::SilentServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wakeFd_) != 0) {
        // Leaves port_ at 0 and no thread running; the destructor still closes what was opened.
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
        // Rebuilt on each pass: slots 0 and 1 are fixed, connections start at 2. One accepted
        // below is first polled on the next pass.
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
                // Removes from conns, not from fds, so the index of the running loop stays valid.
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
    // The pid must be positive, because kill treats 0 and negative values as process groups.
    if (!(f >> pid && pid > 0 && ::kill(pid, SIGSTOP) == 0)) return;
    pid_ = pid;
    // Waits at most 2 seconds; ok() is true even if some thread hasn't stopped by then.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!allThreadsStopped(pid) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FrozenProcess::~FrozenProcess() { thaw(); }

void FrozenProcess::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    // Makes a second thaw(), such as the destructor's, do nothing.
    pid_ = -1;
}

}  // namespace testsupport
