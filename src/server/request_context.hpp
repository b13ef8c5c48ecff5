#pragma once
// Private to the HTTP layer: the Context of one request served by the
// server, and the handler that answers a path no route matches.
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain.hpp"
#include "common/text.hpp"
#include "form.hpp"
#include "server_impl.hpp"

namespace server {

class RequestContext final : public Context {
public:
    RequestContext(const Request& req, std::string path, std::string query, std::string clientIP)
        : req_(req), path_(std::move(path)), query_(std::move(query)), clientIP_(std::move(clientIP)) {}

    void setParams(Params params) { params_ = std::move(params); }

    // Runs the request's steps (global, then the route's, or the tail when
    // no route matched) from the first not yet run.
    void runChain(const HandlerChain& global, const HandlerChain* route, const Step* tail, size_t alreadyRun) {
        chain_.clear();
        chain_.add(global, std::min(alreadyRun, global.size()));
        size_t routeRun = alreadyRun > global.size() ? alreadyRun - global.size() : 0;
        if (route) chain_.add(*route, routeRun);
        if (tail && routeRun == 0) chain_.add(*tail);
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
    void next() override { chain_.next(*this); }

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
    ChainRunner chain_;
    bool aborted_ = false;
    int status_ = 200;
    std::string contentType_, body_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// One request on its way through the server: made on the connection's I/O
// thread, then handed to the thread that goes on with it (http_server.cpp).
struct Exchange {
    Exchange(const Request& r, const std::string& remote) : req(r), remoteHost(remote) {}
    const Request& req;
    const std::string& remoteHost;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool keepAlive = false;
    RouteMatch match;
    std::string ip;
    std::optional<RequestContext> ctx;
    // How many of the request's steps (global, then the route's or the
    // not-found answer) have run in their starting form.
    size_t stepsRun = 0;
    // The answer, once there is one.
    std::optional<Response> answer;
};

inline void notFound(Context& c) {
    if (c.status() == 200) c.respond(404, "text/plain", "404 page not found");
}

inline const Step& notFoundStep() {
    static const Step s = nonBlocking(notFound);
    return s;
}

}  // namespace server
