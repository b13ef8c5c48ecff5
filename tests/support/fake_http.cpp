/*
 * Plays a scripted HTTP/1.1 server for tests. Each connection runs handle(), which cuts requests
 * out of a byte buffer, picks an answer, records the request and then replies, drops or hangs. The
 * test and the connection threads share the answer, the handler and the request list under mu_,
 * and cv_ wakes waitForRequests() when a request is recorded.
 */
#include "support/fake_http.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "common/text.hpp"

namespace testsupport {
namespace {

// send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE, which would by default kill the test process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (common::equalFold(k, name)) return v;
    }
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
    server_.start([this](int fd, size_t connection) { handle(fd, connection); });
}

FakeHttpServer::~FakeHttpServer() { server_.stop(); }

void FakeHttpServer::answerWith(FakeAnswer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
}

void FakeHttpServer::handleWith(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

size_t FakeHttpServer::connections() const { return server_.connections(); }

// Serves requests on one connection until the client closes it, an answer
// says to, or the fake stops.
void FakeHttpServer::handle(int fd, size_t connection) {
    // Lives as long as the connection: bytes read past the end of one request are the start of the
    // next.
    std::string in;
    auto readMore = [&]() {
        if (!server_.waitReadable(fd)) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    };

    for (;;) {
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return;
        }
        RecordedRequest req;
        req.connection = connection;
        std::string_view head(in.data(), headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.find(' ', sp1 + 1);
        req.method = std::string(requestLine.substr(0, sp1));
        // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the 6 characters from index 4 are
        // taken: "/a?x=1".
        req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t contentLength = 0;
        // lineEnd is the break before the line to parse. It becomes npos on the last header, which
        // is still handled before the loop ends.
        while (lineEnd != std::string_view::npos) {
            size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string_view line =
                head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string value(common::trimSpace(line.substr(colon + 1)));
            if (common::equalFold(name, "Content-Length")) contentLength = std::strtoul(value.c_str(), nullptr, 10);
            req.headers.emplace_back(std::move(name), std::move(value));
        }
        // The 4 is the blank-line separator: headEnd 40 and length 5 need 49 bytes. Reading may
        // reallocate the buffer and leave head dangling, so the parts needed were copied out
        // first.
        while (in.size() < headEnd + 4 + contentLength) {
            if (!readMore()) return;
        }
        req.body = in.substr(headEnd + 4, contentLength);
        in.erase(0, headEnd + 4 + contentLength);

        FakeAnswer answer;
        Handler handler;
        {
            std::lock_guard lk(mu_);
            answer = answer_;
            handler = handler_;
        }
        // Runs before the request is recorded, so a handler that calls requests() does not see the
        // current one yet.
        if (handler) answer = handler(req);
        {
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(req));
        }
        cv_.notify_all();

        // The request is already recorded, so waitForRequests() can return before the client has
        // its answer. The delay also applies before a drop or a hang.
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        if (answer.drop) return;
        if (answer.hang) {
            while (readMore()) {
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                          (answer.reason.empty() ? "" : " " + answer.reason) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
                          "\r\n\r\n" + answer.body;
        if (!sendAll(fd, out)) return;
    }
}

}  // namespace testsupport
