// The client address: lines are the trusted proxies setting, the
// connection's remote address, X-Forwarded-For and X-Real-IP.
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "server/client_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = fuzz::parts(fuzz::text(data, size), 4);
    auto trusted = server::TrustedProxies::parse(p[0]);
    if (!trusted) return 0;
    auto header = [&](std::string_view name) -> std::optional<std::string_view> {
        std::string_view v = name == "X-Forwarded-For" ? p[2] : p[3];
        if (v.empty()) return std::nullopt;
        return v;
    };
    std::string ip = server::clientAddress(*trusted, p[1], header);
    // The address is the remote one, or one written in a forwarding header,
    // and always an IP address when not empty.
    if (!ip.empty()) {
        fuzz::require(server::parseIp(ip).has_value(), "client address is no IP address");
        auto remote = server::parseIp(p[1]);
        bool fromRemote = remote && remote->text() == ip;
        fuzz::require(fromRemote || p[2].find(ip) != std::string_view::npos || p[3].find(ip) != std::string_view::npos,
                      "client address from nowhere");
        if (remote && !trusted->trusts(*remote)) fuzz::require(fromRemote, "an untrusted peer chose its address");
    }
    return 0;
}
