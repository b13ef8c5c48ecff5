/*
 * Parses IP addresses, holds the list of trusted proxy networks and picks the client's address out
 * of a forwarding header. parse turns the setting into networks, trusts tests an address against
 * them, and fromForwardHeader applies that test while walking the header from its right end. The
 * comparisons rely on parseIp, which puts an IPv4 address in the first four bytes and sets v4,
 * whichever way the address was written.
 */
#include "server/client_ip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/text.hpp"

namespace server {

std::optional<IpAddress> parseIp(std::string_view s) {
    if (s.empty() || s.size() > 64) return std::nullopt;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    std::string z(s);
    IpAddress ip;
    if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
        ip.v4 = true;
        return ip;
    }
    if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
            // An IPv4 address written in IPv6 form is that IPv4 address.
            std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
            std::memset(ip.bytes.data() + 4, 0, 12);
            ip.v4 = true;
        } else {
            ip.v4 = false;
        }
        return ip;
    }
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

common::Result<TrustedProxies> TrustedProxies::parse(std::string_view setting) {
    TrustedProxies t;
    for (std::string_view raw : common::split(setting, ',')) {
        std::string_view item = common::trimSpace(raw);
        if (item.empty()) continue;
        size_t slash = item.find('/');
        auto ip = parseIp(item.substr(0, slash));
        if (!ip) return common::fail(common::ErrorKind::Config, fmt::format("invalid trusted proxy {}", common::quote(item)));
        int maxPrefix = ip->v4 ? 32 : 128;
        // An item without a slash is a single host: all of its bits must match.
        int prefix = maxPrefix;
        if (slash != std::string_view::npos) {
            auto p = common::parseInt64(item.substr(slash + 1));
            if (!p || *p < 0 || *p > maxPrefix) {
                return common::fail(common::ErrorKind::Config, fmt::format("invalid trusted proxy {}", common::quote(item)));
            }
            prefix = static_cast<int>(*p);
        }
        t.nets_.push_back({*ip, prefix});
    }
    return t;
}

bool TrustedProxies::trusts(const IpAddress& ip) const {
    for (const auto& n : nets_) {
        if (n.base.v4 != ip.v4) continue;
        int full = n.prefix / 8, rest = n.prefix % 8;
        // A /20 compares two whole bytes here and then the top four bits of the third under mask
        // 0xF0; a /0 compares nothing and matches its whole address family.
        if (std::memcmp(n.base.bytes.data(), ip.bytes.data(), static_cast<size_t>(full)) != 0) continue;
        if (rest) {
            unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
            if ((n.base.bytes[static_cast<size_t>(full)] & mask) != (ip.bytes[static_cast<size_t>(full)] & mask)) continue;
        }
        return true;
    }
    return false;
}

namespace detail {
std::optional<std::string> fromForwardHeader(const TrustedProxies& trusted, std::string_view value) {
    std::vector<std::string_view> items = common::split(value, ',');
    // The right end was added last. With "client, proxy1, proxy2" and both proxies trusted, the
    // walk returns client; if proxy1 were not trusted, proxy1 itself would be returned.
    for (size_t i = items.size(); i-- > 0;) {
        std::string_view item = common::trimSpace(items[i]);
        auto ip = parseIp(item);
        // An unreadable entry ends the walk without an answer; entries further left are not tried.
        if (!ip) return std::nullopt;
        if (i == 0 || !trusted.trusts(*ip)) return std::string(item);
    }
    return std::nullopt;
}
}  // namespace detail

}  // namespace server
