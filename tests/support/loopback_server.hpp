#pragma once
// The listening half of the loopback fakes: accepts connections on a
// loopback address (a free port) and serves each on its own thread until
// stopped.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackServer {
public:
    // Serves one connection; fd is closed when it returns. connection counts
    // from 1.
    using Session = std::function<void(int fd, size_t connection)>;

    // port 0: a free one.
    explicit LoopbackServer(const std::string& address = "127.0.0.1", int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start(Session session);
    // Stops accepting and waits for every session (which see stopping() and
    // waitReadable() turn false). The owner calls it before its own state goes.
    void stop();

    int port() const { return port_; }
    bool stopping() const;
    size_t connections() const;
    // Waits until fd has data or is closed (true), or the server stops (false).
    bool waitReadable(int fd) const;

private:
    void acceptLoop(Session session);

    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    bool stop_ = false;
    size_t connections_ = 0;
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

}  // namespace testsupport
