#pragma once
// A stand-in for the Mailchimp Marketing API: a plain HTTP/1.1 server on
// 127.0.0.1 (a free port) that records every request and answers as the test
// scripts it. Point MAILCHIMP_API_BASE_URL at baseURL().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string body = "{}";
    // Never answer: hold the connection until the client gives up.
    bool hang = false;
};

class FakeMailchimp {
public:
    FakeMailchimp();
    ~FakeMailchimp();
    FakeMailchimp(const FakeMailchimp&) = delete;
    FakeMailchimp& operator=(const FakeMailchimp&) = delete;

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The answer to every request from now on (200 OK "{}" until set).
    void answerWith(FakeAnswer a);
    // Waits until at least n requests were received; false on time-out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout);
    std::vector<RecordedRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    FakeAnswer answer_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

}  // namespace testsupport
