/*
 * Speaks HTTP/1.1 over one IPv4 stream socket: request() builds the bytes, sendRaw() pushes them
 * out and read() parses one answer. fd_ is the state of the connection; it becomes -1 when
 * connecting fails, and sending, reading and waiting then return at once. buffer_ holds bytes that
 * arrived beyond the response being read, so the next read() on a kept-alive connection starts
 * where the last one ended.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace testsupport {

HttpConnection::HttpConnection(unsigned short port, const char* host) : port_(port), host_(host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    connect();
}

// The descriptor is made here, so connected(), which tests just fd_, is true even before connect()
// is called.
HttpConnection::HttpConnection(unsigned short port, Deferred) : port_(port), host_("127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
}

bool HttpConnection::connect() {
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    // A failed connect closes the descriptor for good: a later connect() finds -1 and returns
    // false without trying again.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return fd_ >= 0;
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::sendRaw(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // send() may take just part of the bytes, so the loop drops what went out and goes on.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end
        // the test process. The caller gets no error from here and learns of it from read().
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {
// Reads more bytes into buf; false on close, error or timeout.
bool fill(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    // The deadline is a fixed point in time, so repeated calls share one timeout however slowly
    // bytes trickle in. Less than a whole millisecond left rounds down to 0 and counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}
}  // namespace

HttpResponse HttpConnection::read(std::chrono::milliseconds timeout) {
    HttpResponse r;
    if (fd_ < 0) return r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // Searches before receiving, as the last read() may have left a whole head in buffer_.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd_, buffer_, deadline)) return r;
    }
    // For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", end is 34, erasing 38 characters
    // leaves "hi", and the first space at 8 makes atoi start at "200 OK" and give 200.
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    size_t sp = statusLine.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            // A repeated header name keeps the last value.
            r.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = e + 2;
    }
    // Without a Content-Length the body is taken as empty, and whatever follows the head stays in
    // buffer_.
    size_t length = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
    while (buffer_.size() < length) {
        if (!fill(fd_, buffer_, deadline)) return HttpResponse{};
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    // Set last, so a nonzero status means that the whole body arrived.
    r.status = status;
    return r;
}

// Throws away data that still arrives; end of stream and a receive error both count as closed.
bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
    }
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target, std::string_view body,
                                     const std::map<std::string, std::string>& headers) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT state a length even when it is 0; other methods do so just when they have a
    // body.
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    sendRaw(req);
    return read();
}

// sin_port stays 0, so the kernel picks a free port and getsockname tells which. Returns 0 if
// either call fails.
unsigned short closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);  // bound but never listening, then released
    return port;
}

HttpResponse httpRequest(unsigned short port, std::string_view method, std::string_view target, std::string_view body,
                         const std::map<std::string, std::string>& headers) {
    HttpConnection c(port);
    return c.request(method, target, body, headers);
}

}  // namespace testsupport
