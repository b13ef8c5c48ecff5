#pragma once
// A loopback TCP server that accepts connections and reads what arrives but
// never answers: a peer that is frozen, or far too slow.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    unsigned short port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

private:
    void loop();
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Stops a process (SIGSTOP) whose pid is in the file named by an environment
// variable, and lets it go on (SIGCONT) when destroyed, so that a test can
// freeze one of the servers the test command started.
class FrozenProcess {
public:
    // ok() is false when the variable is unset or the pid unreadable.
    explicit FrozenProcess(const char* pidFileVariable);
    ~FrozenProcess();
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;
    bool ok() const { return pid_ > 0; }
    void thaw();

private:
    int pid_ = -1;
};

}  // namespace testsupport
