#pragma once
// Routes with nested groups, group middleware and ":name" path parameters.
// Global middleware runs in front of every route and of the not-found answer.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/context.hpp"

namespace server {

class Router;

class RouterGroup {
public:
    // A group below this one; its middleware runs after this group's.
    RouterGroup group(std::string_view relativePath, HandlerChain middleware = {});
    void handle(std::string_view method, std::string_view relativePath, HandlerChain handlers);
    void GET(std::string_view p, HandlerChain h) { handle("GET", p, std::move(h)); }
    void POST(std::string_view p, HandlerChain h) { handle("POST", p, std::move(h)); }
    void PUT(std::string_view p, HandlerChain h) { handle("PUT", p, std::move(h)); }

protected:
    RouterGroup(Router* r, std::string base, HandlerChain mw) : router_(r), base_(std::move(base)), middleware_(std::move(mw)) {}
    Router* router_;
    std::string base_;
    HandlerChain middleware_;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct RouteMatch {
    enum Kind { Found, Redirect, NotFound } kind = NotFound;
    const HandlerChain* chain = nullptr;  // Found: group middleware + route handlers
    std::string_view pattern;             // Found: the route's path as registered ("/api/provinces/:countryID")
    Params params;                        // Found
    std::string redirectPath;             // Redirect: the route's own path
};

class Router : public RouterGroup {
public:
    Router() : RouterGroup(this, "/", {}) {}
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void use(Step s) { global_.push_back(std::move(s)); }
    void use(Handler h, AsyncHandler start) { global_.emplace_back(std::move(h), std::move(start)); }
    const HandlerChain& global() const { return global_; }

    // Finds the route for a decoded path. A path that differs from a route of
    // the same method only by a trailing slash is a Redirect.
    RouteMatch match(std::string_view method, std::string_view path) const;

private:
    friend class RouterGroup;
    struct Route {
        std::string method;
        std::string path;
        std::vector<std::string> segments;
        HandlerChain chain;
    };
    bool matchRoute(const Route& r, std::string_view method, const std::vector<std::string_view>& segs, Params* params) const;
    const Route* find(std::string_view method, std::string_view path, Params* params) const;

    HandlerChain global_;
    std::vector<Route> routes_;
};

}  // namespace server
