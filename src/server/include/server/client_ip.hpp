#pragma once
// The client address of a request, with forwarding headers honoured only
// when the connection comes from a trusted proxy (TRUSTED_PROXIES: a
// comma-separated list of IP addresses or CIDR networks).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace server {

struct IpAddress {
    bool v4 = true;
    std::array<unsigned char, 16> bytes{};  // v4: first 4 bytes
    std::string text() const;
};
std::optional<IpAddress> parseIp(std::string_view s);

class TrustedProxies {
public:
    // Parses the setting; an empty text trusts nobody.
    static common::Result<TrustedProxies> parse(std::string_view setting);
    bool trusts(const IpAddress& ip) const;
    bool empty() const { return nets_.empty(); }

private:
    struct Net {
        IpAddress base;
        int prefix;
    };
    std::vector<Net> nets_;
};

// remoteHost: the host part of the connection's remote address.
// header(name) gives a request header's value, or nullopt when absent.
template <class HeaderFn>
std::string clientAddress(const TrustedProxies& trusted, std::string_view remoteHost, HeaderFn header);

namespace detail {
// The walk over one forwarding header: nullopt when the header is unusable.
std::optional<std::string> fromForwardHeader(const TrustedProxies& trusted, std::string_view value);
}

template <class HeaderFn>
std::string clientAddress(const TrustedProxies& trusted, std::string_view remoteHost, HeaderFn header) {
    auto remote = parseIp(remoteHost);
    if (!remote) return "";
    if (!trusted.trusts(*remote)) return remote->text();
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
        std::optional<std::string_view> v = header(name);
        if (!v || v->empty()) continue;
        if (auto ip = detail::fromForwardHeader(trusted, *v)) return *ip;
    }
    return remote->text();
}

}  // namespace server
