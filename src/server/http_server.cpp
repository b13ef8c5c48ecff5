#include "server/http_server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "server/form.hpp"
#include "server/open_files.hpp"
#include "server/request_text.hpp"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// ------------------------------------------------------------ addresses

common::Result<std::pair<std::string, unsigned short>> parseListenAddress(std::string_view address) {
    if (address.empty()) return std::pair<std::string, unsigned short>{"", 80};
    auto hp = common::splitHostPort(address);
    if (!hp) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: missing port in address", address));
    }
    std::string host(hp->host);
    std::string_view portText = hp->port;
    if (!hp->bracketed && host.starts_with('[')) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: missing ']' in address", address));
    } else if (!hp->bracketed && host.find(':') != std::string::npos) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: too many colons in address", address));
    }
    unsigned short port = 0;
    if (portText == "http") {
        port = 80;
    } else {
        auto p = common::parseInt64(portText);
        if (!p || *p < 0 || *p > 65535 || portText.front() == '+' || portText.front() == '-') {
            return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: lookup tcp/{}: unknown port", portText));
        }
        port = static_cast<unsigned short>(*p);
    }
    return std::pair<std::string, unsigned short>{host, port};
}

// -------------------------------------------------------------- helpers

namespace {

std::string latencyText(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (d > std::chrono::minutes(1)) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
    if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

std::string clockText(const char* fmt) { return common::timeText(std::chrono::system_clock::now(), fmt); }

std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

void writeConsole(FILE* f, const std::string& line) {
    std::lock_guard lk(consoleMutex());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

const char* statusColor(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

// ---------------------------------------------------------------- context

class RequestContext final : public Context {
public:
    RequestContext(const Request& req, std::string path, std::string query, std::string clientIP)
        : req_(req), path_(std::move(path)), query_(std::move(query)), clientIP_(std::move(clientIP)) {}

    void runChain(const HandlerChain& global, const HandlerChain* route, Params params, const Handler* tail) {
        params_ = std::move(params);
        chain_.clear();
        for (const auto& h : global) chain_.push_back(&h);
        if (route) {
            for (const auto& h : *route) chain_.push_back(&h);
        }
        if (tail) chain_.push_back(tail);
        index_ = 0;
        next();
    }

    std::string_view method() const override { return req_.method_string(); }
    std::string_view path() const override { return path_; }
    std::string_view target() const override { return req_.target(); }
    std::string_view body() const override { return req_.body(); }
    std::optional<std::string_view> header(std::string_view name) const override {
        auto it = req_.find(name);
        if (it == req_.end()) return std::nullopt;
        return it->value();
    }
    std::optional<std::string> query(std::string_view key) const override { return queryValue(query_, key); }
    std::string param(std::string_view name) const override {
        for (const auto& [k, v] : params_) {
            if (k == name) return v;
        }
        return {};
    }
    std::optional<std::string> postForm(std::string_view key) const override {
        auto ct = header("Content-Type");
        return formValue(ct ? *ct : std::string_view{}, req_.body(), key);
    }
    const std::string& clientIP() const override { return clientIP_; }

    void setHeader(std::string_view name, std::string_view value) override {
        for (auto& [k, v] : headers_) {
            if (common::equalFold(k, name)) {
                v = std::string(value);
                return;
            }
        }
        headers_.emplace_back(std::string(name), std::string(value));
    }
    void respond(int status, std::string_view contentType, std::string body) override {
        status_ = status;
        contentType_ = std::string(contentType);
        body_ = std::move(body);
    }
    void abortWithStatus(int status) override {
        status_ = status;
        contentType_.clear();
        body_.clear();
        abort();
    }
    void abort() override { aborted_ = true; }
    bool isAborted() const override { return aborted_; }
    int status() const override { return status_; }
    void next() override {
        while (index_ < chain_.size() && !aborted_) {
            const Handler* h = chain_[index_++];
            (*h)(*this);
        }
    }

    // After a crash: a bare 500.
    void fail500() {
        status_ = 500;
        contentType_.clear();
        body_.clear();
        aborted_ = true;
    }

    Response toResponse(unsigned version, bool keepAlive) {
        // A status that is no three-digit code would not even make a status
        // line: a fault like any other, answered 500 by the caller.
        if (status_ < 100 || status_ > 999) throw std::invalid_argument(fmt::format("invalid HTTP status {}", status_));
        Response res{static_cast<http::status>(status_), version};
        for (auto& [k, v] : headers_) res.set(k, v);
        if (!contentType_.empty()) res.set(http::field::content_type, contentType_);
        res.body() = std::move(body_);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        return res;
    }

private:
    const Request& req_;
    std::string path_, query_, clientIP_;
    Params params_;
    std::vector<const Handler*> chain_;
    size_t index_ = 0;
    bool aborted_ = false;
    int status_ = 200;
    std::string contentType_, body_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

void notFound(Context& c) {
    if (c.status() == 200) c.respond(404, "text/plain", "404 page not found");
}

const Handler& notFoundHandler() {
    static const Handler h = notFound;
    return h;
}

}  // namespace

// --------------------------------------------------------------- server

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(const Router& r, ServerOptions o)
        : router(r), opt(std::move(o)), workers(static_cast<size_t>(opt.workerThreads)), acceptor(ioc), acceptRetry(ioc) {}

    const Router& router;
    ServerOptions opt;
    net::io_context ioc;
    // Keeps the I/O threads running while requests are with the workers and
    // no socket operation is pending.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    net::thread_pool workers;
    tcp::acceptor acceptor;
    net::steady_timer acceptRetry;  // the pause after running out of descriptors
    bool acceptFailing = false;     // I/O threads only: the pause line is logged once per episode
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<int> inflight{0};
    bool colorLog = isatty(STDOUT_FILENO) != 0;

    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    bool acceptPaused = false;  // at maxConnections; the next session to end resumes accepting
    bool finished = false;
    std::unique_ptr<net::signal_set> signals;

    void accept();
    void onAccepted(beast::error_code ec, tcp::socket socket);
    void sessionEnded(Session* s);
    void runIo();
    Response handle(const Request& req, const std::string& remoteHost);
    Response route(const Request& req, const std::string& remoteHost, const RequestTarget& target,
                   std::chrono::steady_clock::time_point started);
    void logRequest(int status, std::chrono::nanoseconds took, const std::string& ip, std::string_view method,
                    std::string_view target);
};

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void logRecovered(std::string_view what) {
    try {
        writeConsole(stderr, fmt::format("[Recovery] {} panic recovered:\n{}\n", clockText("%Y/%m/%d - %H:%M:%S"), what));
    } catch (...) {
        // Nothing left to report with; the request is answered all the same.
    }
}

// A bare 500: what a request that faulted gets.
Response internalError(unsigned version, bool keepAlive) {
    Response res{http::status::internal_server_error, version};
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// Obsolete line folding (a header line that starts with a blank) within the
// header bytes received so far. Such requests are refused: intermediaries
// disagree about what they mean.
bool hasObsoleteFolding(std::string_view received) {
    size_t end = received.find("\r\n\r\n");
    std::string_view header = received.substr(0, end == std::string_view::npos ? received.size() : end + 2);
    for (size_t pos = header.find("\r\n"); pos != std::string_view::npos; pos = header.find("\r\n", pos + 2)) {
        if (pos + 2 < header.size() && (header[pos + 2] == ' ' || header[pos + 2] == '\t')) return true;
    }
    return false;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> srv) : stream_(std::move(socket)), srv_(std::move(srv)) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remoteHost_ = ep.address().to_string();
    }
    ~Session() { srv_->sessionEnded(this); }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }

    // Shutdown: closes the connection unless a request of it is being
    // handled or answered. A client that is still sending (or sends
    // nothing) does not hold up the exit.
    void closeUnlessHandling() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Receiving) self->close();
        });
    }

private:
    enum class State { Receiving, Handling, Answering };

    void readRequest() {
        if (srv_->stopping) return close();
        state_ = State::Receiving;
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(srv_->opt.bodyLimit);
        stream_.expires_after(srv_->opt.headerTimeout);
        parseHeader();
    }

    // The header is read here rather than by http::async_read_header so
    // that its bytes can be looked at as sent before the parser takes them:
    // the parser takes a header line only once it has seen the byte after
    // the line's CRLF, so a fold (CRLF and a blank) is always still in the
    // buffer when it is checked.
    void parseHeader() {
        std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (hasObsoleteFolding(received)) return sendError(http::status::bad_request);
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && parser_->is_header_done()) return onHeader();
        if (ec && ec != http::error::need_more) return onReadError(ec);
        if (buffer_.size() > kHeaderLimit) return sendError(http::status::request_header_fields_too_large);
        stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code rec, size_t n) {
            if (rec) {
                // The client closed before sending a request: nothing to answer.
                if (rec == net::error::eof && self->buffer_.size() == 0) return self->close();
                return self->onReadError(rec == net::error::eof ? http::error::partial_message : rec);
            }
            self->buffer_.commit(n);
            self->parseHeader();
        });
    }

    void onHeader() {
        auto& req = parser_->get();
        // HTTP/1.1 requests name exactly one Host; no request names two.
        size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return sendError(http::status::bad_request);
        auto len = parser_->content_length();
        if (len && *len > srv_->opt.bodyLimit) return sendError(http::status::payload_too_large);
        stream_.expires_after(srv_->opt.bodyTimeout);
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                if (wec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->onReadError(ec);
            self->dispatchRequest();
        });
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::body_limit) return sendError(http::status::payload_too_large);
        if (ec == http::error::header_limit) return sendError(http::status::request_header_fields_too_large);
        // The client went away, was too slow, or the server is stopping:
        // nothing to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::bad_descriptor ||
            ec == http::error::partial_message) {
            return close();
        }
        sendError(http::status::bad_request);
    }

    void sendError(http::status status) {
        state_ = State::Answering;
        auto res = std::make_shared<Response>(status, 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set(http::field::connection, "close");
        res->body() = std::string(http::obsolete_reason(status));
        res->keep_alive(false);
        res->prepare_payload();
        stream_.expires_after(srv_->opt.bodyTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->lingeringClose();
        });
    }

    // After an error answer the client may still be sending (a body over the
    // limit): closing with unread data would reset the connection and could
    // destroy the answer in flight. So stop sending, read and drop what
    // arrives for a short while, then close.
    void lingeringClose() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);  // already gone: the read below ends at once
        stream_.expires_after(std::chrono::seconds(2));
        drain(0);
    }

    void drain(size_t dropped) {
        if (dropped > kMaxDrain) return close();
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
            if (ec) return self->close();
            self->drain(dropped + n);
        });
    }

    void dispatchRequest() {
        state_ = State::Handling;
        stream_.expires_never();
        request_ = parser_->release();
        ++srv_->inflight;
        net::post(srv_->workers, [self = shared_from_this()] {
            std::shared_ptr<Response> res;
            try {
                res = std::make_shared<Response>(self->srv_->handle(self->request_, self->remoteHost_));
            } catch (...) {
                // handle() contains its own faults; this is only reached when
                // not even a bare answer could be built. The connection goes.
                logRecovered("answer could not be built");
            }
            net::post(self->stream_.get_executor(), [self, res] {
                if (res) return self->write(res);
                self->finishRequest();
                self->close();
            });
        });
    }

    void finishRequest() {
        if (--srv_->inflight == 0) {
            std::lock_guard lk(srv_->mu);
            srv_->cv.notify_all();
        }
    }

    void write(std::shared_ptr<Response> res) {
        state_ = State::Answering;
        if (srv_->stopping) res->keep_alive(false);
        stream_.expires_after(srv_->opt.bodyTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->finishRequest();
            if (ec || !res->keep_alive()) return self->close();
            self->readRequest();
        });
    }

    void close() {
        beast::error_code ec;
        // Errors here mean the socket is already gone; nothing to do.
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    static constexpr size_t kMaxDrain = 4 << 20;

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::array<char, 16384> scratch_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::string remoteHost_;
    std::shared_ptr<HttpServer::Impl> srv_;
    State state_ = State::Receiving;
};

void HttpServer::Impl::accept() {
    if (stopping) return;
    {
        std::lock_guard lk(mu);
        if (sessions.size() >= opt.maxConnections) {
            acceptPaused = true;
            return;
        }
    }
    // Handlers left pending in the io_context hold no reference to the
    // server: the io_context is part of it, so that would keep it alive.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        onAccepted(ec, std::move(socket));
    });
}

void HttpServer::Impl::onAccepted(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // Out of descriptors: retrying at once would spin a core. The
        // connections already open are served meanwhile, and every one that
        // ends gives a descriptor back.
        if (!acceptFailing) {
            foodbankLogging::Printf("Error accepting connection, pausing new connections. Error {}\n", ec.message());
            acceptFailing = true;
        }
        acceptRetry.expires_after(kAcceptPause);
        acceptRetry.async_wait([this](beast::error_code tec) {
            if (!tec) accept();  // cancelled only at stop
        });
        return;
    }
    acceptFailing = false;
    if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
        {
            std::lock_guard lk(mu);
            sessions.emplace(session.get(), session);
        }
        session->start();
    }
    // Any other error concerns only the connection that failed.
    accept();
}

void HttpServer::Impl::sessionEnded(Session* s) {
    bool resume = false;
    {
        std::lock_guard lk(mu);
        sessions.erase(s);
        if (acceptPaused && sessions.size() < opt.maxConnections) {
            acceptPaused = false;
            resume = true;
        }
        cv.notify_all();
    }
    if (resume) net::post(ioc, [this] { accept(); });
}

void HttpServer::Impl::runIo() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            // A fault in one connection's I/O step: that connection is gone
            // (its handler was dropped with it), the others go on.
            logRecovered(e.what());
        } catch (...) {
            logRecovered("unknown failure");
        }
    }
}

// Everything a request causes, from reading its target to the request log
// line, runs inside the crash recovery: a fault anywhere gets a bare 500
// and the server goes on.
Response HttpServer::Impl::handle(const Request& req, const std::string& remoteHost) {
    auto started = std::chrono::steady_clock::now();
    bool keepAlive = req.keep_alive() && !stopping;
    Response res;
    try {
        auto target = splitTarget(req.target());
        if (!target) {
            res = Response{http::status::bad_request, req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "400 Bad Request: " + target.error().message;
            res.keep_alive(false);
            res.prepare_payload();
            return res;
        }
        res = route(req, remoteHost, *target, started);
    } catch (const std::exception& e) {
        logRecovered(e.what());
        res = internalError(req.version(), keepAlive);
    } catch (...) {
        logRecovered("unknown failure");
        res = internalError(req.version(), keepAlive);
    }
    // The last line of defence against header injection: a header that
    // would let text of the request start a header or answer of its own is
    // never written.
    for (const auto& field : res) {
        if (headerTextAllowed(field.name_string()) && headerTextAllowed(field.value())) continue;
        foodbankLogging::Printf("Error writing response header {}: it holds CR, LF or NUL; answering 500 instead\n",
                                common::quote(field.name_string()));
        return internalError(req.version(), keepAlive);
    }
    return res;
}

Response HttpServer::Impl::route(const Request& req, const std::string& remoteHost, const RequestTarget& target,
                                 std::chrono::steady_clock::time_point started) {
    bool keepAlive = req.keep_alive() && !stopping;

    // A path that differs from a route only by a trailing slash is sent to
    // the route before any middleware runs.
    RouteMatch m = router.match(req.method_string(), target.path);
    if (m.kind == RouteMatch::Redirect) {
        bool get = req.method() == http::verb::get;
        Response res{get ? http::status::moved_permanently : http::status::temporary_redirect, req.version()};
        std::string location = redirectLocation(target);
        if (get) {
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.body() = redirectBody(location);
        }
        res.set(http::field::location, std::move(location));
        res.keep_alive(keepAlive);
        res.prepare_payload();
        return res;
    }

    std::string ip = clientAddress(opt.trustedProxies, remoteHost, [&](std::string_view name) -> std::optional<std::string_view> {
        auto it = req.find(name);
        if (it == req.end()) return std::nullopt;
        return it->value();
    });
    RequestContext ctx(req, target.path, std::string(target.query), ip);
    if (opt.observer) opt.observer->started();
    try {
        if (m.kind == RouteMatch::Found) ctx.runChain(router.global(), m.chain, std::move(m.params), nullptr);
        else ctx.runChain(router.global(), nullptr, {}, &notFoundHandler());
    } catch (const std::exception& e) {
        logRecovered(e.what());
        ctx.fail500();
    } catch (...) {
        logRecovered("unknown failure");
        ctx.fail500();
    }
    Response res = ctx.toResponse(req.version(), keepAlive);
    if (opt.requestLog) {
        logRequest(res.result_int(), std::chrono::steady_clock::now() - started, ip, req.method_string(), req.target());
    }
    if (opt.observer) {
        opt.observer->finished(req.method_string(), m.pattern, ctx.status(), std::chrono::steady_clock::now() - started);
    }
    return res;
}

void HttpServer::Impl::logRequest(int status, std::chrono::nanoseconds took, const std::string& ip,
                                  std::string_view method, std::string_view target) {
    std::string line;
    if (colorLog) {
        line = fmt::format("[HTTP] {} |{} {} \x1b[0m| {:>13} | {:>15} |\x1b[97;44m {:<7} \x1b[0m {}\n",
                           clockText("%Y/%m/%d - %H:%M:%S"), statusColor(status), status, latencyText(took), ip,
                           method, common::quote(loggedTarget(target)));
    } else {
        line = fmt::format("[HTTP] {} | {} | {:>13} | {:>15} | {:<7} {}\n", clockText("%Y/%m/%d - %H:%M:%S"), status,
                           latencyText(took), ip, method, common::quote(loggedTarget(target)));
    }
    if (opt.requestLogWriter) opt.requestLogWriter(line);
    else writeConsole(stdout, line);
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
    if (!impl_->threads.empty()) stop(std::chrono::seconds(5));
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->workers.join();
}

common::Result<unsigned short> HttpServer::listen(std::string_view address) {
    auto parsed = parseListenAddress(address);
    if (!parsed) return common::fail(parsed.error());
    auto [host, port] = *parsed;
    beast::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(net::ip::address_v6::any(), port);
    } else {
        auto addr = net::ip::make_address(host, ec);
        if (ec) {
            tcp::resolver resolver(impl_->ioc);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) {
                return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: lookup {}: no such host", host));
            }
            ep = results.begin()->endpoint();
        } else {
            ep = tcp::endpoint(addr, port);
        }
    }
    auto& a = impl_->acceptor;
    auto fail = [&](const char* what) {
        std::string msg = common::toLower(ec.message());
        beast::error_code ignored;
        a.close(ignored);
        return common::fail(common::ErrorKind::Config,
                            fmt::format("listen tcp {}: {}: {}", address.empty() ? std::string_view(":80") : address, what, msg));
    };
    a.open(ep.protocol(), ec);
    if (ec && host.empty()) {
        // No IPv6 on this machine: every IPv4 interface instead.
        ep = tcp::endpoint(net::ip::address_v4::any(), port);
        ec.clear();
        a.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket");
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return fail("bind");
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return a.local_endpoint().port();
}

void HttpServer::start() {
    if (impl_->opt.maxConnections == 0) impl_->opt.maxConnections = defaultMaxConnections(openFilesLimit());
    impl_->accept();
    for (int i = 0; i < impl_->opt.ioThreads; ++i) {
        impl_->threads.emplace_back([impl = impl_] { impl->runIo(); });
    }
}

void HttpServer::run() {
    start();
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->finished; });
}

void HttpServer::handleSignals(std::function<void()> onSignal) {
    impl_->signals = std::make_unique<net::signal_set>(impl_->ioc, SIGINT, SIGTERM);
    impl_->signals->async_wait([onSignal = std::move(onSignal)](beast::error_code ec, int) {
        if (ec) return;  // cancelled at stop
        std::thread(onSignal).detach();
    });
}

void HttpServer::stop(std::chrono::steady_clock::duration drainLimit) {
    auto impl = impl_;
    if (impl->stopping.exchange(true)) {
        std::unique_lock lk(impl->mu);
        impl->cv.wait(lk, [&] { return impl->finished; });
        return;
    }
    net::post(impl->ioc, [impl = impl.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);  // already closed is fine
        impl->acceptRetry.cancel();
        if (impl->signals) impl->signals->cancel(ec);
    });
    auto deadline = std::chrono::steady_clock::now() + drainLimit;
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lk(impl->mu);
        for (auto& [ptr, weak] : impl->sessions) {
            if (auto s = weak.lock()) open.push_back(std::move(s));
        }
    }
    for (auto& s : open) s->closeUnlessHandling();
    open.clear();  // outside the lock: a session's destructor takes it
    {
        std::unique_lock lk(impl->mu);
        impl->cv.wait_until(lk, deadline, [&] { return impl->inflight == 0 && impl->sessions.empty(); });
    }
    impl->work.reset();
    impl->ioc.stop();
    for (auto& t : impl->threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    impl->threads.clear();
    // The I/O threads are gone; the posted close may not have run.
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lk(impl->mu);
    impl->finished = true;
    impl->cv.notify_all();
}

}  // namespace server
