/*
 * Runs HTTP requests one at a time on a libcurl easy handle that a Session keeps for its lifetime.
 * Session::perform counts the outcome and leaves the work to performOnce, which works out the time
 * limit, parses the URL, sets the options anew and starts the transfer. During it libcurl calls
 * collectStatus and collectBody, which fill the Response through a shared Collector. Failures come
 * back as errors whose kind separates a request that was never sent from one that may have
 * arrived.
 */
#include "httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "metrics/metrics.hpp"

namespace httpclient {
namespace {

struct CurlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// The reason phrase of a success status, for answers that carry none (HTTP/2).
std::string_view successReason(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        // Codes not listed give an empty phrase, and statusText then shows the number alone, as in
        // "404".
        default: return "";
    }
}

// truncated tells performOnce that collectBody stopped the transfer on purpose, since libcurl
// reports that as a write error.
struct Collector {
    Response* response;
    size_t maxBody;
    bool truncated = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collector*>(user);
    size_t len = size * n;
    if (c->maxBody == 0) {
        c->response->body.append(data, len);
        return len;
    }
    // With maxBody 10, 8 bytes stored and 5 arriving, room is 2: two bytes are kept and the
    // transfer stops. A body of exactly maxBody bytes is not truncated. The inner min keeps the
    // unsigned subtraction from wrapping.
    size_t room = c->maxBody - std::min(c->maxBody, c->response->body.size());
    c->response->body.append(data, std::min(room, len));
    if (len <= room) return len;
    // Enough read: stopping the transfer here leaves the rest unread.
    c->truncated = true;
    // A count other than len makes libcurl abort with CURLE_WRITE_ERROR.
    return 0;
}

// Keeps the text after the protocol of the last status line (interim answers
// come first).
size_t collectStatus(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    // libcurl calls this once per header line; only status lines pass. "HTTP/1.1 200 OK" leaves
    // "200 OK", and "HTTP/2 200 " leaves "200".
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        static_cast<Collector*>(user)->response->statusLine = std::string(rest);
    }
    // Lines that are ignored still count as consumed, or libcurl would abort the transfer.
    return size * n;
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

common::Error transportError(common::ErrorKind kind, const Request& r, std::string_view detail) {
    return common::Error(kind, fmt::format("{} {}: {}", methodName(r.method), common::quote(r.url), detail));
}

}  // namespace

void initCurl() {
    // curl_global_init is not guaranteed to be thread-safe, hence the once flag.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodName(std::string_view method) {
    std::string out = common::toLower(method);
    // "PUT" becomes "put" and then "Put". The first character must be a letter.
    if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

common::Error deadlineExceeded(std::string_view method, std::string_view url) {
    return common::Error(common::ErrorKind::Timeout,
                         fmt::format("{} {}: context deadline exceeded", methodName(method), common::quote(url)));
}

std::string Response::statusText() const {
    // A blank means that the server sent a phrase. Otherwise the table supplies it, so 201 is
    // shown as "201 Created".
    if (statusLine.find(' ') != std::string::npos) return statusLine;
    std::string code = std::to_string(status);
    std::string_view reason = successReason(status);
    return reason.empty() ? code : code + " " + std::string(reason);
}

struct Session::Impl {
    CURL* handle = nullptr;
};

Session::Session() : impl_(std::make_unique<Impl>()) {
    initCurl();
    // May be null; performOnce reports that as out of memory.
    impl_->handle = curl_easy_init();
}

Session::~Session() {
    if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

common::Result<Response> Session::perform(const Request& r) {
    auto answer = performOnce(r);
    // With a target set, every outcome of performOnce is counted, including requests that fail
    // before anything is sent.
    if (r.target) metrics::OutboundRequest(r.target, answer && answer->status >= 200 && answer->status <= 299);
    return answer;
}

common::Result<Response> Session::performOnce(const Request& r) {
    CURL* c = impl_->handle;
    if (!c) return common::fail(transportError(common::ErrorKind::Unavailable, r, "out of memory"));
    // Options of the previous request go; open connections stay.
    curl_easy_reset(c);

    // The tighter limit wins: a 10 s timeout with 3 s left to the deadline gives 3 s, and
    // deadlineBinds makes a time-out read as the caller's deadline. Less than a whole millisecond
    // left counts as passed.
    auto limit = r.timeout;
    bool deadlineBinds = false;
    if (r.deadline != Deadline::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return common::fail(deadlineExceeded(r.method, r.url));
        if (left < limit) {
            limit = left;
            deadlineBinds = true;
        }
    }

    // Parsing here tells an unusable URL (Parse) apart from a transport failure, and yields the
    // host for the proxy decision.
    CurlPtr<CURLU> url(curl_url());
    if (!url) return common::fail(transportError(common::ErrorKind::Unavailable, r, "out of memory"));
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, r.url.c_str(), 0); rc != CURLUE_OK) {
        return common::fail(common::Error(common::ErrorKind::Parse,
                                          fmt::format("parse {}: {}", common::quote(r.url), curl_url_strerror(rc))));
    }
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        loopback = isLoopbackHost(host);
        curl_free(host);
    }

    curl_slist* raw = nullptr;
    for (const auto& h : r.headers) raw = curl_slist_append(raw, h.c_str());
    raw = curl_slist_append(raw, "Expect:");  // send the body at once, no 100-continue round trip
    CurlPtr<curl_slist> headers(raw);

    Response response;
    Collector collector{&response, r.maxBody};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    // Other schemes that libcurl knows, such as file, are refused.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy to this machine
    // A GET with a body takes the other branch: POSTFIELDS makes libcurl send a POST unless
    // CUSTOMREQUEST names the method.
    if (r.method == "GET" && !r.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body) {
        // libcurl does not copy the body, but r outlives the transfer. The explicit size lets the
        // body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!r.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
    }
    // At least 1, since libcurl reads 0 as no limit here and as its own default for the
    // connection.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &collector);

    CURLcode rc = curl_easy_perform(c);
    // The URL handle dies with this call: the easy handle must not keep it.
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // A transfer cut short by collectBody is a success with a shortened body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collector.truncated)) {
        const char* reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        common::Error err = rc != CURLE_OPERATION_TIMEDOUT ? transportError(common::ErrorKind::Unavailable, r, reason)
                            : deadlineBinds               ? deadlineExceeded(r.method, r.url)
                                                          : transportError(common::ErrorKind::Timeout, r, reason);
        // Nothing of the request was written (no connection, a failed TLS
        // handshake): the server surely never saw it, so even a POST may be
        // sent again.
        long sent = 0;
        // Only the kind changes, also for a time-out; the message keeps the reason.
        if (curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0) err.kind = common::ErrorKind::NotSent;
        return common::fail(std::move(err));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

common::Result<Response> perform(const Request& request) {
    Session s;
    return s.perform(request);
}

}  // namespace httpclient
