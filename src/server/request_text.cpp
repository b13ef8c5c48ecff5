/*
 * Takes a request target apart and rebuilds it for the redirect answer and the request log.
 * splitTarget keeps the path both as sent and decoded, so redirectLocation can test the decoded
 * form and edit the sent one. The views in RequestTarget point into the caller's text, which must
 * outlive them.
 */
#include "request_text.hpp"

#include "common/text.hpp"
#include "form.hpp"

namespace server {

common::Result<RequestTarget> splitTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return common::fail(common::ErrorKind::Parse, "invalid request target");
    // The query is split off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c=1" gives path "/a?b" and query "c=1".
    size_t q = target.find('?');
    RequestTarget t;
    t.rawPath = target.substr(0, q);
    if (q != std::string_view::npos) t.query = target.substr(q + 1);
    auto path = percentDecode(t.rawPath, false);
    if (!path) return common::fail(common::ErrorKind::Parse, "invalid URL escape");
    t.path = std::move(*path);
    return t;
}

// For example, "/a%2F?x=1" becomes "/a?x=1", and "/a" becomes "/a/".
std::string redirectLocation(const RequestTarget& target) {
    std::string location(target.rawPath);
    if (!target.path.empty() && target.path.back() == '/') {
        // The decoded path ends in a slash, so the path as sent ends in "/"
        // or in its escape "%2F".
        if (location.ends_with('/')) location.pop_back();
        else if (location.size() >= 3) location.resize(location.size() - 3);
    } else {
        location.push_back('/');
    }
    if (!target.query.empty()) {
        location.push_back('?');
        location.append(target.query);
    }
    return location;
}

std::string redirectBody(std::string_view location) {
    return "<a href=\"" + common::htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

std::string loggedTarget(std::string_view target) {
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(pos, amp - pos);
        size_t eq = pair.find('=');
        // Only the comparison uses the decoded key; the output keeps it as sent, so "%73ecret=x"
        // is logged as "%73ecret=*".
        auto key = percentDecode(pair.substr(0, eq), true);
        if (eq != std::string_view::npos && key && common::equalFold(*key, "secret")) {
            out.append(pair.substr(0, eq + 1));
            out.push_back('*');
        } else {
            out.append(pair);
        }
        if (amp < query.size()) out.push_back('&');
        pos = amp + 1;
    }
    return out;
}

// The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
bool headerTextAllowed(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace server
