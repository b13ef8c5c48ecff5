// The staff console as the running service serves it: every built-in file
// under /admin/ with its type, validator and security headers, a repeat
// answered 304, and ADMIN_CONSOLE switching it off or stopping the start.
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

namespace {

#define REQUIRE_BINARY()                                                                     \
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set"

std::map<std::string, std::string> consoleEnv(const char* setting) {
    std::map<std::string, std::string> env{
        {"logToConsoleOnly", "true"}, {"port", "127.0.0.1:0"}, {"TRUSTED_PROXIES", "127.0.0.1"}};
    if (setting) env["ADMIN_CONSOLE"] = setting;
    return env;
}

// Each request from a client address of its own: no rate limit is reached.
testsupport::HttpResponse get(unsigned short port, const std::string& target,
                              std::map<std::string, std::string> headers = {}) {
    static int n = 0;
    ++n;
    headers["X-Forwarded-For"] = fmt::format("10.8.{}.{}", n / 250 % 250, n % 250);
    return testsupport::httpRequest(port, "GET", target, {}, headers);
}

void expectConsoleHeaders(const testsupport::HttpResponse& r, const std::string& what) {
    EXPECT_EQ(r.header("content-security-policy"), std::string(console::kContentSecurityPolicy)) << what;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << what;
}

}  // namespace

TEST(Console, EveryFileIsServedWithItsTypeValidatorAndPolicy) {
    REQUIRE_BINARY();
    ServiceProcess p(testsupport::serviceBinary(), consoleEnv(nullptr));
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();

    ASSERT_FALSE(console::Files().empty());
    bool page = false;
    for (const auto& f : console::Files()) {
        const std::string target = "/admin/" + f.path;
        auto r = get(port, target);
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, f.body) << target;
        EXPECT_EQ(r.header("content-type"), f.contentType) << target;
        expectConsoleHeaders(r, target);
        const std::string etag = r.header("etag");
        EXPECT_EQ(etag, f.etag) << target;
        page = page || (f.path.empty() && r.header("content-type") == "text/html; charset=utf-8");

        // The browser's revalidation: 304 without a body while the bytes are
        // the same; a stale validator gets the file again.
        auto same = get(port, target, {{"If-None-Match", "\"stale\", W/" + etag}});
        EXPECT_EQ(same.status, 304) << target;
        EXPECT_TRUE(same.body.empty()) << target;
        EXPECT_EQ(same.header("etag"), etag) << target;
        expectConsoleHeaders(same, target + " (304)");
        EXPECT_EQ(get(port, target, {{"If-None-Match", "\"stale\""}}).status, 200) << target;
    }
    EXPECT_TRUE(page) << "GET /admin/ is the page";

    // The address without its slash leads to the page; nothing else is there.
    auto bare = get(port, "/admin");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(bare.header("location"), "/admin/");
    EXPECT_EQ(get(port, "/admin/nothing.js").status, 404);
    EXPECT_EQ(get(port, "/admin/../health").status / 100, 4);
}

TEST(Console, AdminConsoleSetting) {
    REQUIRE_BINARY();
    struct Case {
        const char* setting;
        int status;  // of GET /admin/; 0: the start is refused
    };
    const Case cases[] = {{"on", 200}, {" on ", 200}, {"", 200}, {"off", 404}, {"no", 0}, {"OFF", 0}};
    for (const auto& tc : cases) {
        ServiceProcess p(testsupport::serviceBinary(), consoleEnv(tc.setting));
        if (tc.status == 0) {
            EXPECT_EQ(p.wait(10s), 1) << tc.setting;
            EXPECT_NE(p.output().find(fmt::format("Server start error: ADMIN_CONSOLE: \"{}\" is neither", tc.setting)),
                      std::string::npos)
                << p.output();
            continue;
        }
        unsigned short port = p.port();
        ASSERT_NE(port, 0) << tc.setting << p.output();
        EXPECT_EQ(get(port, "/admin/").status, tc.status) << tc.setting;
        // The admin API stays where it is either way (here: not configured).
        EXPECT_EQ(get(port, "/api/admin/whoami").status, 503) << tc.setting;
    }
}
