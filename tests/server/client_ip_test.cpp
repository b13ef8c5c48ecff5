#include <map>

#include <gtest/gtest.h>

#include "server/client_ip.hpp"

namespace {
std::string derive(const char* trusted, const char* remote, std::map<std::string, std::string> headers) {
    auto t = server::TrustedProxies::parse(trusted);
    EXPECT_TRUE(t);
    return server::clientAddress(*t, remote, [&](std::string_view name) -> std::optional<std::string_view> {
        auto it = headers.find(std::string(name));
        if (it == headers.end()) return std::nullopt;
        return std::string_view(it->second);
    });
}
}  // namespace

TEST(ClientAddress, Cases) {
    struct Case {
        const char* trusted;
        const char* remote;
        std::map<std::string, std::string> headers;
        const char* want;
    };
    const Case cases[] = {
        // Trusted proxy: the first address from the right that is not a proxy.
        {"10.0.0.0/8", "10.0.0.5", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}}, "203.0.113.7"},
        // An item that is not an address makes the header unusable.
        {"10.0.0.0/8", "10.0.0.5", {{"X-Forwarded-For", "unknown, 10.0.0.2"}}, "10.0.0.5"},
        // ... then X-Real-IP is tried.
        {"10.0.0.0/8", "10.0.0.5", {{"X-Forwarded-For", "unknown, 10.0.0.2"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
        // Every item trusted: the first item of the list.
        {"10.0.0.0/8", "10.0.0.5", {{"X-Forwarded-For", "10.1.1.1 , 10.0.0.2"}}, "10.1.1.1"},
        // Not trusted: headers are ignored.
        {"10.0.0.0/8", "192.0.2.9", {{"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.9"},
        {"", "10.0.0.5", {{"X-Forwarded-For", "203.0.113.7"}}, "10.0.0.5"},
        // Single addresses, IPv6, mapped IPv4.
        {"10.0.0.5, 2001:db8::/32", "2001:db8::1", {{"X-Forwarded-For", "2001:db8::2, 2001:db9::7"}}, "2001:db9::7"},
        {"", "::ffff:192.0.2.1", {}, "192.0.2.1"},
        {"", "not-an-ip", {}, ""},
        {"10.0.0.0/8", "10.0.0.5", {{"X-Forwarded-For", ""}}, "10.0.0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive(c.trusted, c.remote, c.headers), c.want) << c.trusted << " / " << c.remote;
    }
}

TEST(ClientAddress, BadProxySettingIsAnError) {
    EXPECT_FALSE(server::TrustedProxies::parse("10.0.0.0/33"));
    EXPECT_FALSE(server::TrustedProxies::parse("proxy.internal"));
    EXPECT_TRUE(server::TrustedProxies::parse(" 10.0.0.1 ,, 192.168.0.0/16 "));
}
