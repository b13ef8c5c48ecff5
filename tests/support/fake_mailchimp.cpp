/*
 * Runs a small HTTP server on a loopback socket, with one background thread that accepts a
 * connection, reads one request, records it and sends the answer currently set. The test thread
 * sets the answer and reads the recorded requests, and mu_ guards what the two share. Every wait
 * on a socket is cut into short polls so that the thread notices stop_ soon after the destructor
 * sets it. Connections are served in turn, so one that hangs holds up those behind it.
 */
#include "support/fake_mailchimp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"

namespace testsupport {
namespace {

// The longest single wait, and so roughly how long the destructor may have to wait for an idle
// thread.
constexpr int kPollMs = 20;

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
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

FakeMailchimp::FakeMailchimp() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("fake mailchimp: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The destructor does not run when a constructor throws, so a failure here has to close the
    // socket itself.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("fake mailchimp: bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since serve uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

FakeMailchimp::~FakeMailchimp() {
    {
        // The lock is released before the join: serve needs mu_ to see stop_, so joining with it
        // held would deadlock.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    // The socket is closed only after the join, because the thread still polls it until then.
    thread_.join();
    ::close(listenFd_);
}

void FakeMailchimp::answerWith(FakeAnswer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
}

bool FakeMailchimp::waitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns at once if enough requests are already in; the count covers all since construction.
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

std::vector<RecordedRequest> FakeMailchimp::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

// One connection at a time, one request per connection.
void FakeMailchimp::serve() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // A time-out or an error goes back to the stop_ check.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void FakeMailchimp::handle(int fd) {
    // Reads until the connection closes, the fake stops, or want bytes are in.
    std::string in;
    // Appends one chunk of whatever size has arrived, so callers loop until they have what they
    // need.
    auto readMore = [&]() {
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (stop_) return false;
            }
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, kPollMs);
            if (r < 0) return false;
            if (r == 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
            return true;
        }
    };

    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return;
    }
    RecordedRequest req;
    // This view points into in, which may move when more is read, so method, target and headers
    // are copied out before the body loop.
    std::string_view head(in.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = std::string(requestLine.substr(0, sp1));
    // For "POST /3.0/lists HTTP/1.1" the spaces are at 4 and 15, so 10 characters from position 5
    // are the target.
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t contentLength = 0;
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // The last header has no line end inside head, so it runs to the end of the view.
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(common::trimSpace(line.substr(colon + 1)));
        if (common::equalFold(name, "Content-Length")) contentLength = std::strtoul(value.c_str(), nullptr, 10);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    // The 4 is the blank-line separator: a head of 100 bytes and a length of 20 need 124 bytes.
    // Without a Content-Length the body is empty.
    while (in.size() < headEnd + 4 + contentLength) {
        if (!readMore()) return;
    }
    req.body = in.substr(headEnd + 4, contentLength);

    FakeAnswer answer;
    {
        // The request is recorded before it is answered, so a client that has its answer can rely
        // on requests() showing it.
        std::lock_guard lk(mu_);
        answer = answer_;
        requests_.push_back(std::move(req));
    }
    cv_.notify_all();

    if (answer.hang) {
        // Reads and discards until the client closes or the fake stops.
        while (readMore()) {
        }
        return;
    }
    // An empty reason also drops the space before it. The length is taken from the body, so tests
    // need not keep the two in step.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + (answer.reason.empty() ? "" : " " + answer.reason) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer.body;
    sendAll(fd, out);
}

}  // namespace testsupport
