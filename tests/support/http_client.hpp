#pragma once
// A minimal blocking HTTP/1.1 client over a raw loopback socket, so tests
// can send exactly the bytes they want (keep-alive, malformed requests,
// slow clients) and read exactly what the server answers.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class HttpConnection {
public:
    explicit HttpConnection(unsigned short port, const char* host = "127.0.0.1");
    // A socket that connects only when connect() is called (its descriptor
    // exists from now on).
    struct Deferred {};
    HttpConnection(unsigned short port, Deferred);
    bool connect();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void sendRaw(std::string_view bytes);
    // Reads one response (Content-Length framed). status 0: connection closed
    // or timed out first.
    HttpResponse read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within the timeout.
    bool waitClosed(std::chrono::milliseconds timeout);

    HttpResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                         const std::map<std::string, std::string>& headers = {});

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    std::string host_;
    std::string buffer_;
};

// A loopback port nothing listens on (connections to it are refused).
unsigned short closedLoopbackPort();

// One request on a new connection.
HttpResponse httpRequest(unsigned short port, std::string_view method, std::string_view target,
                         std::string_view body = {}, const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport
