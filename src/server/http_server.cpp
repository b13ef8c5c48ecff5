// One request's way through the server: its target, the redirect of a
// trailing slash, the client address, the handler chain inside the crash
// recovery, the request log line and the metrics.
#include "server/http_server.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "server/request_context.hpp"
#include "server/server_impl.hpp"

namespace server {

Response internalError(unsigned version, bool keepAlive) {
    Response res{http::status::internal_server_error, version};
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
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

}  // namespace server
