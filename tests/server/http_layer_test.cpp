// The HTTP layer end to end on loopback: routing, middleware order and
// abort semantics, redirects, limits, recovery, the request log and the
// graceful stop, with a small router shaped like the service's.
#include <signal.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/routes.hpp"
#include "logging/logger.hpp"
#include "server/http_server.hpp"
#include "server/middleware.hpp"
#include "server/test_server.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using server::Context;
using testsupport::HttpConnection;
using testsupport::httpRequest;

using testsupport::TestServer;

TEST(HttpLayer, RoutingMiddlewareAndHeaders) {
    TestServer s;
    struct Case {
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
        int status;
        // True for routes under /api whose group middleware ran. It is false for /health, for
        // redirects and for requests that the global middleware refused.
        bool securityHeaders;
        bool noCache;
        // Null means that the header is not checked.
        const char* location;
        // Null leaves the body unchecked, while an empty string demands an empty body.
        const char* body;
    };
    // A known path with the wrong method gets 404, not 405. A trailing slash redirects with 301
    // for GET but 307 for PUT, because 307 obliges the client to repeat the method and body. Path
    // parameters are decoded, so %34%32 arrives as 42, yet Location keeps the encoding that was
    // sent.
    const Case cases[] = {
        {"GET", "/", {}, 200, false, false, nullptr, R"({"ok":true})"},
        {"GET", "/health", {}, 200, false, false, nullptr, nullptr},
        {"GET", "/api/testimonials", {}, 200, true, true, nullptr, nullptr},
        {"GET", "/api/provinces/42", {}, 200, true, false, nullptr, "\"42\""},
        {"GET", "/api/provinces/%34%32", {}, 200, true, false, nullptr, "\"42\""},
        {"GET", "/api/admin/things", {}, 401, true, false, nullptr, ""},
        {"GET", "/api/admin/things", {{"Authorization", "Bearer s"}}, 200, true, false, nullptr, nullptr},
        // Refused by the global middleware: nothing behind it runs.
        {"GET", "/api/testimonials", {{"X-Test-Over-Limit", "1"}}, 429, false, false, nullptr, ""},
        {"GET", "/nowhere", {{"X-Test-Over-Limit", "1"}}, 429, false, false, nullptr, ""},
        {"GET", "/nowhere", {}, 404, false, false, nullptr, "404 page not found"},
        {"DELETE", "/api/quote", {}, 404, false, false, nullptr, "404 page not found"},
        {"HEAD", "/health", {}, 404, false, false, nullptr, nullptr},
        {"GET", "/api/testimonials/", {}, 301, false, false, "/api/testimonials", nullptr},
        {"GET", "/api/testimonials/?limit=2", {}, 301, false, false, "/api/testimonials?limit=2", nullptr},
        {"PUT", "/api/quote/", {}, 307, false, false, "/api/quote", ""},
        // The redirect comes before any middleware, the global one included.
        {"GET", "/health/", {{"X-Test-Over-Limit", "1"}}, 301, false, false, "/health", nullptr},
        // The location is the target as sent: encoded CR, LF and NUL stay
        // encoded, so they cannot start a header of their own.
        {"GET", "/api/provinces/1%0d%0aSet-Cookie:%20session=attacker/", {}, 301, false, false,
         "/api/provinces/1%0d%0aSet-Cookie:%20session=attacker",
         "<a href=\"/api/provinces/1%0d%0aSet-Cookie:%20session=attacker\">Moved Permanently</a>.\n\n"},
        {"GET", "/api/provinces/1%0A/?a=%0D%0AX:1", {}, 301, false, false, "/api/provinces/1%0A?a=%0D%0AX:1", nullptr},
        {"GET", "/api/provinces/%00/", {}, 301, false, false, "/api/provinces/%00", nullptr},
        {"GET", "/api/testimonials%2F", {}, 301, false, false, "/api/testimonials", nullptr},
        {"GET", "/api/provinces/\"><script>/", {}, 301, false, false, "/api/provinces/\"><script>",
         "<a href=\"/api/provinces/&#34;&gt;&lt;script&gt;\">Moved Permanently</a>.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpConnection conn(s.port);
        testsupport::HttpResponse r;
        if (std::string_view(c.method) == "HEAD") {
            conn.sendRaw(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
            r = conn.read();
        } else {
            r = conn.request(c.method, c.target, "", c.headers);
        }
        EXPECT_EQ(r.status, c.status);
        // Checked in both directions, so a header that appears where it should not fails the case
        // as well.
        EXPECT_EQ(r.has("x-frame-options"), c.securityHeaders);
        if (c.securityHeaders) {
            EXPECT_EQ(r.header("x-frame-options"), "DENY");
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        }
        EXPECT_EQ(r.header("cache-control"), c.noCache ? "no-cache" : "");
        if (c.location) {
            EXPECT_EQ(r.header("location"), c.location);
        }
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        // Holds for every row, but is aimed at the encoded CR LF targets: decoding them into
        // Location would start a Set-Cookie header.
        EXPECT_FALSE(r.has("set-cookie"));
        // Refusals by middleware have no body, so they must not announce a type for one.
        if (c.status == 429 || c.status == 401) {
            EXPECT_FALSE(r.has("content-type"));
        }
    }
}

TEST(HttpLayer, EveryRouteOfTheServiceIsRegistered) {
    server::Router r;
    pricing::PricingCache cache;
    // Only the routing table is built here. No server listens and no handler runs, so the cache
    // can stay as constructed.
    app::registerRoutes(r, cache);
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/"}, {"GET", "/health"}, {"GET", "/api/testimonials"}, {"GET", "/api/countries"},
        {"GET", "/api/provinces/1"}, {"PUT", "/api/quote"}, {"GET", "/api/quote/options"},
        {"POST", "/api/quote/estimate"}, {"POST", "/api/quote/referral/validate"},
        {"POST", "/api/admin/referralCodes"}, {"GET", "/api/admin/referralCodes"},
        {"PUT", "/api/admin/referralCodes/7/active"}, {"POST", "/api/admin/quotes/9/convert"},
        {"POST", "/api/admin/quotes/9/close"}, {"GET", "/api/admin/reports/financing-referrals"},
        {"PUT", "/api/newsletter"}, {"POST", "/api/newsletter/webhook"}, {"GET", "/api/newsletter/webhook"},
    };
    for (auto [method, path] : routes) {
        EXPECT_EQ(r.match(method, path).kind, server::RouteMatch::Found) << method << " " << path;
    }
    // This path is registered for PUT only; another method counts as not found, in line with the
    // 404 that a client gets.
    EXPECT_EQ(r.match("GET", "/api/quote").kind, server::RouteMatch::NotFound);
    EXPECT_EQ(r.match("POST", "/api/quote/estimate/").kind, server::RouteMatch::Redirect);
    EXPECT_EQ(r.global().size(), 1u);  // the global rate limit
}

TEST(HttpLayer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer s;
    HttpConnection conn(s.port);
    for (int i = 0; i < 3; ++i) {
        // The number differs each time, so bytes left over from an earlier request or answer on
        // the connection would show in the echoed body.
        auto r = conn.request("PUT", "/api/quote", "{\"n\":" + std::to_string(i) + "}");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"n\":" + std::to_string(i) + "}");
    }
}

TEST(HttpLayer, BadInputNeverStallsTheServer) {
    server::ServerOptions opt;
    // Shortened so that the unfinished-header block at the end completes in about a second.
    opt.headerTimeout = 1s;
    TestServer s(opt);
    {
        // Declared body over 1 MiB: 413 without reading it, connection closed.
        HttpConnection conn(s.port);
        // 2,000,000 is above the limit of 1,048,576. No body byte is ever sent, so the 413 can
        // only come from the declared length.
        conn.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
        EXPECT_EQ(conn.read().status, 413);
        EXPECT_TRUE(conn.waitClosed(2s));
    }
    {
        // The same while the client goes on sending its body: the answer
        // still reaches it (the server reads and drops the rest before
        // closing instead of resetting the connection).
        HttpConnection conn(s.port);
        conn.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n");
        // Sends from a second thread because 3 MB may not fit into the socket buffers: sending
        // would then block until the server reads, while this thread has to be reading the answer.
        auto sender = std::async(std::launch::async, [&] { conn.sendRaw(std::string(3000000, 'x')); });
        EXPECT_EQ(conn.read().status, 413);
        // The sending thread uses conn by reference, so it has to finish before conn goes out of
        // scope.
        sender.get();
    }
    {
        // Chunked body that grows past the limit.
        HttpConnection conn(s.port);
        // One chunk is 614,400 bytes and passes on its own; two make 1,228,800 and exceed
        // 1,048,576. With no Content-Length to judge by, the limit must be applied to the running
        // total.
        std::string chunk(600 * 1024, 'a');
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        conn.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        conn.sendRaw(std::string(size) + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n");
        EXPECT_EQ(conn.read().status, 413);
    }
    {
        HttpConnection conn(s.port);
        conn.sendRaw("THIS IS NOT HTTP\r\n\r\n");
        EXPECT_EQ(conn.read().status, 400);
        EXPECT_TRUE(conn.waitClosed(2s));
    }
    {
        // Headers never finished: disconnected after the header time-out.
        HttpConnection conn(s.port);
        conn.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n");
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(conn.waitClosed(3s));
        // The lower bound shows that the time-out closed the connection and not an immediate
        // refusal. It is a little under 1 s because the server's clock may start before the one
        // here.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    }
    // After all the bad clients a new connection must still get a normal answer.
    EXPECT_EQ(httpRequest(s.port, "GET", "/").status, 200);
}

TEST(HttpLayer, CrashIsAnswered500AndTheServerGoesOn) {
    TestServer s;
    // Started before the request and read only after Flush, so the recovery message falls inside
    // the capture.
    testing::internal::CaptureStderr();
    auto r = httpRequest(s.port, "GET", "/api/crash");
    logging::Flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(err.find("panic recovered:\nboom\n"), std::string::npos) << err;
    EXPECT_EQ(httpRequest(s.port, "GET", "/").status, 200);
}

TEST(HttpLayer, RequestLogLine) {
    // The switch is static and would carry over to servers in later tests, so it is reset below.
    // Checks placed before the reset should be EXPECT, not ASSERT, because a failing ASSERT leaves
    // the function early.
    TestServer::logRequests = true;
    TestServer s;
    testing::internal::CaptureStdout();
    httpRequest(s.port, "GET", "/api/provinces/7?x=%22y");
    httpRequest(s.port, "GET", "/api/provinces/8?secret=hunter2&a=1");
    // Any letter case, any encoding of the key.
    httpRequest(s.port, "GET", "/api/provinces/9?SECRET=hunter3&Secr%65t=hunter4&x=secret");
    logging::Flush();
    std::string out = testing::internal::GetCapturedStdout();
    // None of the three values may appear anywhere in the output, whatever form the key had in the
    // request.
    for (const char* secret : {"hunter2", "hunter3", "hunter4"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << "a webhook secret must not reach the log";
    }
    EXPECT_NE(out.find("\"/api/provinces/8?secret=*&a=1\""), std::string::npos) << out;
    // Keys are compared decoded and without regard to case (%65 is "e") but are logged as sent.
    // The last parameter stays, because "secret" is its value and not its key.
    EXPECT_NE(out.find("\"/api/provinces/9?SECRET=*&Secr%65t=*&x=secret\""), std::string::npos) << out;
    TestServer::logRequests = false;
    // Fixes the column order: time, status, duration with unit, client address, method and quoted
    // target. The target appears as sent, so %22 is not decoded into a quote that would end the
    // field early.
    std::regex line(R"(\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET +"/api/provinces/7\?x=%22y"\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST(HttpLayer, ForwardingHeadersCountOnlyFromTrustedProxies) {
    for (bool trusted : {false, true}) {
        server::ServerOptions opt;
        // The client connects over loopback, so this range makes the client itself a trusted
        // proxy.
        if (trusted) opt.trustedProxies = *server::TrustedProxies::parse("127.0.0.0/8");
        TestServer s(opt);
        auto r = httpRequest(s.port, "GET", "/api/whoami", "", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.9"}});
        EXPECT_EQ(r.body, trusted ? "203.0.113.7" : "127.0.0.1");
    }
}

TEST(HttpLayer, StopLetsRequestsInFlightFinish) {
    TestServer s;
    auto slow = std::async(std::launch::async, [&] { return httpRequest(s.port, "GET", "/api/slow"); });
    // Without this wait the stop could come before the request reaches its handler, and the test
    // would no longer cover a request in flight.
    ASSERT_TRUE(s.waitSlowStarted());
    HttpConnection idle(s.port);  // an idle keep-alive connection is closed
    auto started = std::chrono::steady_clock::now();
    s.http->stop(5s);
    auto r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    // Well below the 5 s allowed, so stop() returns when the last request is done and does not sit
    // out its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(idle.waitClosed(1s));
    HttpConnection late(s.port);
    EXPECT_FALSE(late.connected());  // no longer accepting
}

// A stop request can come before the loops run (a signal just after the
// listen line): run() then returns at once and nothing is left running.
TEST(HttpLayer, AStopBeforeTheLoopsRunEndsTheServer) {
    // The second argument keeps the server from being run in the background; the test calls run()
    // itself after the stop.
    TestServer s({}, false);
    s.http->stop(1s);
    auto started = std::chrono::steady_clock::now();
    // Runs on the test's own thread. If the earlier stop were forgotten, this call would not
    // return and the test would hang.
    s.http->run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    HttpConnection late(s.port);
    EXPECT_FALSE(late.connected());
}

// A server destroyed before any stop signal came wakes its waiting thread
// and ends without calling the handler.
TEST(HttpLayer, AServerWaitingForSignalsEndsWithoutOne) {
    // A new thread inherits the signal mask of its creator, so blocking has to come before
    // handleSignals starts its thread.
    server::blockStopSignals();  // this thread and the one handleSignals starts
    bool called = false;
    {
        // The inner scope destroys the server before called is read. The flag has no lock, so
        // reading it relies on the waiting thread having ended by then.
        TestServer s;
        s.http->handleSignals([&called] { called = true; });
    }
    EXPECT_FALSE(called);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask belongs to the thread that runs all tests. Left blocked, SIGINT and SIGTERM would
    // no longer stop the test program.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST(ListenAddress, Forms) {
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        unsigned short port;
        const char* error;
    };
    // An empty address means port 80 on all interfaces, and ":0" leaves the choice of port to the
    // system. A port may be a service name, so ":http" is 80. A bare "8080" is an error and not a
    // port, and 99999 is refused because ports end at 65535. IPv6 brackets are removed from the
    // host.
    const Case cases[] = {
        {"", true, "", 80, nullptr},
        {":8080", true, "", 8080, nullptr},
        {"127.0.0.1:9000", true, "127.0.0.1", 9000, nullptr},
        {"[::1]:8080", true, "::1", 8080, nullptr},
        {":0", true, "", 0, nullptr},
        {"8080", false, "", 0, "listen tcp: address 8080: missing port in address"},
        {":http", true, "", 80, nullptr},
        {":99999", false, "", 0, "listen tcp: lookup tcp/99999: unknown port"},
    };
    for (const auto& c : cases) {
        auto r = server::parseListenAddress(c.address);
        EXPECT_EQ(r.has_value(), c.ok) << c.address;
        // Testing r as well keeps a wrongly refused address a plain test failure instead of
        // reading a value that is not there.
        if (r && c.ok) {
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        }
        if (!r && c.error) {
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}
