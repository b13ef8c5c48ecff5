/*
 * Builds the route table and finds the route for a request. A RouterGroup puts its prefix and
 * middleware in front of what is registered through it and stores the finished route in the
 * router, its path cut into segments. match() cuts the request path the same way, compares it with
 * the stored routes, and on a miss tries again with the trailing slash added or removed. A found
 * match points at the stored route's chain, so the router must outlive it.
 */
#include "server/router.hpp"

namespace server {
namespace {

// Leaves one slash at the joint: "/api/" with "/x" and "/api" with "x" both give "/api/x". An
// empty relative path keeps the base unchanged.
std::string joinPaths(std::string_view base, std::string_view rel) {
    if (rel.empty()) return std::string(base);
    std::string out(base);
    if (!out.empty() && out.back() == '/') out.pop_back();
    if (rel.front() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segs;
    size_t i = 0;
    if (!path.empty() && path.front() == '/') i = 1;
    // Running up to and including the size gives a path that ends in a slash a last empty segment:
    // "/a/" yields "a" and "", but "/a" only "a". That keeps the two distinct as routes.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        segs.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return segs;
}

}  // namespace

RouterGroup RouterGroup::group(std::string_view relativePath, HandlerChain middleware) {
    HandlerChain mw = middleware_;
    mw.insert(mw.end(), middleware.begin(), middleware.end());
    return RouterGroup(router_, joinPaths(base_, relativePath), std::move(mw));
}

void RouterGroup::handle(std::string_view method, std::string_view relativePath, HandlerChain handlers) {
    Router::Route r;
    r.method = std::string(method);
    r.path = joinPaths(base_, relativePath);
    for (auto s : splitPath(r.path)) r.segments.emplace_back(s);
    // The middleware is copied here, so any added to the group later does not reach this route.
    r.chain = middleware_;
    r.chain.insert(r.chain.end(), handlers.begin(), handlers.end());
    router_->routes_.push_back(std::move(r));
}

bool Router::matchRoute(const Route& r, std::string_view method, const std::vector<std::string_view>& segs,
                        Params* params) const {
    if (r.method != method || r.segments.size() != segs.size()) return false;
    Params found;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::string& want = r.segments[i];
        if (!want.empty() && want.front() == ':') {
            // An empty segment cannot fill a parameter: "/users/" does not match "/users/:id".
            if (segs[i].empty()) return false;
            found.emplace_back(want.substr(1), std::string(segs[i]));
        } else if (want != segs[i]) {
            return false;
        }
    }
    if (params) *params = std::move(found);
    return true;
}

const Router::Route* Router::find(std::string_view method, std::string_view path, Params* params) const {
    auto segs = splitPath(path);
    // A static route wins over one with a parameter in the same place.
    const Route* best = nullptr;
    size_t bestParams = 0;
    Params bestFound;
    for (const auto& r : routes_) {
        Params found;
        if (!matchRoute(r, method, segs, &found)) continue;
        // Fewer parameters win, so "/users/me" beats "/users/:id"; on a tie the route registered
        // first stays.
        if (!best || found.size() < bestParams) {
            best = &r;
            bestParams = found.size();
            bestFound = std::move(found);
        }
    }
    if (best && params) *params = std::move(bestFound);
    return best;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch m;
    if (const Route* r = find(method, path, &m.params)) {
        m.kind = RouteMatch::Found;
        m.chain = &r->chain;
        m.pattern = r->path;
        return m;
    }
    // "/" is left out, since removing its slash would leave an empty path.
    if (path.size() > 1) {
        std::string other = path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
        if (const Route* r = find(method, other, nullptr)) {
            m.kind = RouteMatch::Redirect;
            (void)r;
            m.redirectPath = std::move(other);
            return m;
        }
    }
    return m;
}

}  // namespace server
