// One request's way through the server: its target, the redirect of a
// trailing slash, the client address, the handler chain inside the crash
// recovery, the request log line and the metrics.
#include "server/http_server.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "logging/logger.hpp"
#include "request_context.hpp"
#include "server_impl.hpp"

namespace server {

Response internalError(unsigned version, bool keepAlive) {
    Response res{http::status::internal_server_error, version};
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

namespace {

// The last line of defence against header injection: a header that would
// let text of the request start a header or answer of its own is never
// written.
Response checkedHeaders(Response res, unsigned version, bool keepAlive) {
    for (const auto& field : res) {
        if (headerTextAllowed(field.name_string()) && headerTextAllowed(field.value())) continue;
        logging::Printf("Error writing response header {}: it holds CR, LF or NUL; answering 500 instead\n",
                        common::quote(field.name_string()));
        return internalError(version, keepAlive);
    }
    return res;
}

std::string describe(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void recovered(std::exception_ptr fault) { logRecovered(describe(fault)); }

}  // namespace

// Everything a request causes, from reading its target to the request log
// line, runs inside the crash recovery: a fault anywhere gets a bare 500
// and the server goes on.
void HttpServer::Impl::begin(Exchange& x) {
    const Request& req = x.req;
    x.keepAlive = req.keep_alive() && !stopping;
    try {
        auto target = splitTarget(req.target());
        if (!target) {
            Response res{http::status::bad_request, req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "400 Bad Request: " + target.error().message;
            res.keep_alive(false);
            res.prepare_payload();
            x.answer = std::move(res);
            return;
        }

        // A path that differs from a route only by a trailing slash is sent to
        // the route before any middleware runs.
        x.match = router.match(req.method_string(), target->path);
        if (x.match.kind == RouteMatch::Redirect) {
            bool get = req.method() == http::verb::get;
            Response res{get ? http::status::moved_permanently : http::status::temporary_redirect, req.version()};
            std::string location = redirectLocation(*target);
            if (get) {
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = redirectBody(location);
            }
            res.set(http::field::location, std::move(location));
            res.keep_alive(x.keepAlive);
            res.prepare_payload();
            x.answer = checkedHeaders(std::move(res), req.version(), x.keepAlive);
            return;
        }

        x.ip = clientAddress(opt.trustedProxies, x.remoteHost, [&](std::string_view name) -> std::optional<std::string_view> {
            auto it = req.find(name);
            if (it == req.end()) return std::nullopt;
            return it->value();
        });
        x.ctx.emplace(req, target->path, std::string(target->query), x.ip);
        x.ctx->setParams(std::move(x.match.params));
        if (opt.observer) opt.observer->started();
    } catch (...) {
        recovered(std::current_exception());
        x.answer = internalError(req.version(), x.keepAlive);
    }
}

namespace {

// The matched route's steps, or null when the not-found answer ends the
// request's steps.
const HandlerChain* routeOf(const Exchange& x) { return x.match.kind == RouteMatch::Found ? x.match.chain : nullptr; }

// The step at position i of the request's steps, or null past the last.
const Step* stepAt(const HandlerChain& global, const Exchange& x, size_t i) {
    if (i < global.size()) return &global[i];
    i -= global.size();
    if (const HandlerChain* route = routeOf(x)) return i < route->size() ? &(*route)[i] : nullptr;
    return i == 0 ? &notFoundStep() : nullptr;
}

}  // namespace

bool HttpServer::Impl::waitPending(const Exchange& x) const {
    if (x.answer || x.ctx->isAborted()) return false;
    const Step* s = stepAt(router.global(), x, x.stepsRun);
    return s && s->start;
}

namespace {

// A starting form's continuation. The request goes on once when the form
// calls done, or, if the form threw, only once nothing holds the
// continuation any more: a callback the form registered before it threw may
// still write into the request, which must not have been answered and reset
// under it. A form that lets go of its continuation without calling done
// ends the request with a fault rather than leaving it hanging.
//
// A fault is put into words on the thread that caught it, and only the words
// go on to the request's thread: an exception object stays with one thread.
class Waiting {
public:
    explicit Waiting(std::function<void(std::optional<std::string>)> done) : done_(std::move(done)) {}
    ~Waiting() {
        if (finished_) return;
        try {
            done_(fault_ ? std::move(fault_) : std::string("a waiting step dropped its continuation"));
        } catch (...) {
            // Only posting the request's next step can fail here (out of memory).
        }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Called by the form, from any thread; a fault the form threw wins.
    void finish(std::exception_ptr fault) {
        std::optional<std::string> text;
        if (fault) text = describe(fault);
        {
            std::lock_guard lk(mu_);
            if (finished_) return;  // a form that faults after it has finished must not go on twice
            finished_ = true;
            if (fault_) text = std::move(fault_);
        }
        done_(std::move(text));
    }
    // The form threw; false when it had finished already.
    bool threw(std::exception_ptr fault) {
        std::string text = describe(fault);
        std::lock_guard lk(mu_);
        if (finished_) return false;
        fault_ = std::move(text);
        return true;
    }

private:
    const std::function<void(std::optional<std::string>)> done_;
    std::mutex mu_;
    bool finished_ = false;
    std::optional<std::string> fault_;
};

}  // namespace

void HttpServer::Impl::startWaiting(Exchange& x, std::function<void(std::optional<std::string>)> done) {
    auto waiting = std::make_shared<Waiting>(std::move(done));
    Continuation k{[self = shared_from_this()](std::function<void()> f) { net::post(self->workers, std::move(f)); },
                   [waiting](std::exception_ptr fault) { waiting->finish(std::move(fault)); }};
    const AsyncHandler& h = stepAt(router.global(), x, x.stepsRun++)->start;
    try {
        h(*x.ctx, std::move(k));
    } catch (...) {
        // Finished before it threw: the request has gone on; the fault is
        // only reported.
        if (!waiting->threw(std::current_exception())) recovered(std::current_exception());
    }
}

void HttpServer::Impl::waited(Exchange& x, const std::optional<std::string>& fault) {
    if (!fault) return;
    logRecovered(*fault);
    x.ctx->fail500();
}

bool HttpServer::Impl::decided(const Exchange& x) const {
    return x.answer || x.ctx->isAborted() || !stepAt(router.global(), x, x.stepsRun);
}

void HttpServer::Impl::runChain(Exchange& x) {
    try {
        const HandlerChain* route = routeOf(x);
        x.ctx->runChain(router.global(), route, route ? nullptr : &notFoundStep(), x.stepsRun);
    } catch (...) {
        recovered(std::current_exception());
        x.ctx->fail500();
    }
}

void HttpServer::Impl::finish(Exchange& x) {
    if (x.answer) return;
    const Request& req = x.req;
    try {
        Response res = x.ctx->toResponse(req.version(), x.keepAlive);
        if (opt.requestLog) {
            logRequest(res.result_int(), std::chrono::steady_clock::now() - x.started, x.ip, req.method_string(),
                       req.target());
        }
        if (opt.observer) {
            opt.observer->finished(req.method_string(), x.match.pattern, x.ctx->status(),
                                   std::chrono::steady_clock::now() - x.started);
        }
        x.answer = checkedHeaders(std::move(res), req.version(), x.keepAlive);
    } catch (...) {
        recovered(std::current_exception());
        x.answer = internalError(req.version(), x.keepAlive);
    }
}

}  // namespace server
