#pragma once
// Outbound HTTP(S) for the whole service, on libcurl: a time-out on every
// request, the caller's deadline honoured, TLS certificates and host names
// verified, no redirects followed (an answer is what the addressed server
// said), and proxy environment variables ignored for loopback addresses.
//
// A Session keeps its connections open between requests, so a series of
// calls to one API pays for one TCP and TLS set-up. A Session is used by one
// thread at a time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace httpclient {

using Clock = std::chrono::steady_clock;
// The moment by which a caller needs its answer; Deadline::max() is none.
using Deadline = Clock::time_point;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    // Basic authentication when user is not empty.
    std::string user;
    std::string password;
    // Limit of the whole request: connection, sending and reading the answer.
    std::chrono::milliseconds timeout{10'000};
    // The caller's deadline: the request ends at the earlier of the two.
    Deadline deadline = Deadline::max();
    // At most this many bytes of the answer's body are kept; the rest is not
    // read. 0 keeps everything.
    size_t maxBody = 0;
    // The outside service called, for the metrics (outbound_requests_total):
    // "invoice_ninja", "mailchimp"; null: not counted.
    const char* target = nullptr;
};

struct Response {
    long status = 0;
    std::string statusLine;  // text after the protocol of the status line, e.g. "200 OK"
    std::string body;

    // Code and reason phrase ("201 Created"), also for answers without a
    // reason phrase (HTTP/2).
    std::string statusText() const;
};

// Failures are errors of kind Parse (the URL cannot be used), Timeout (the
// time-out or the deadline struck) or Unavailable (every other transport
// failure). Their message reads like `Put "https://host/path": reason`.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Counted in the metrics when request.target is set: ok for a 2xx answer.
    common::Result<Response> perform(const Request& request);

private:
    common::Result<Response> performOnce(const Request& request);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
common::Result<Response> perform(const Request& request);

// The error of a request that was not sent because the caller's deadline had
// already passed.
common::Error deadlineExceeded(std::string_view method, std::string_view url);

// "Get", "Put", ...: the method as the service's log lines name it.
std::string methodName(std::string_view method);

// Prepares libcurl once per process (every user of libcurl calls this first).
void initCurl();

}  // namespace httpclient
