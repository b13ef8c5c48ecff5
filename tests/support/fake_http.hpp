#pragma once
// A stand-in for an outside HTTP API (Mailchimp, Invoice Ninja): a plain
// HTTP/1.1 server on 127.0.0.1 (a free port) that records every request and
// answers as the test scripts it. Connections are kept open between
// requests and served each on its own thread, as real servers do.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t connection = 0;  // which connection (counted from 1) carried it
    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct FakeAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string body = "{}";
    // Never answer: hold the connection until the client gives up.
    bool hang = false;
    // Close the connection without answering.
    bool drop = false;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return server_.port(); }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // The answer to every request from now on (200 OK "{}" until set).
    void answerWith(FakeAnswer a);
    // Answers each request with what the handler returns (called with the
    // server's lock not held; it may be called from several threads).
    void handleWith(Handler h);
    // Waits until at least n requests were received; false on time-out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout);
    std::vector<RecordedRequest> requests() const;
    size_t connections() const;

private:
    void handle(int fd, size_t connection);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    FakeAnswer answer_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    LoopbackServer server_;
};

}  // namespace testsupport
