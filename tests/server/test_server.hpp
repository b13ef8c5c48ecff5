#pragma once
// The HTTP layer on a loopback port with a small router shaped like the
// service's, for the tests of the server folder.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/http_server.hpp"
#include "server/middleware.hpp"

namespace testsupport {

class TestServer {
public:
    // start false: bound and listening, but nothing is accepted before
    // http->start().
    explicit TestServer(server::ServerOptions opt = {}, bool start = true) {
        using server::Context;
        using namespace std::chrono_literals;
        auto ok = [](Context& c) { c.json(200, R"({"ok":true})"); };
        opt.requestLog = logRequests || opt.requestLogWriter;
        // Global middleware: refuses clients that say they are over the limit.
        router.use([](Context& c) {
            if (c.header("X-Test-Over-Limit")) c.abortWithStatus(429);
        });
        router.GET("/", {ok});
        router.GET("health", {ok});
        auto api = router.group("api", {server::addSecurityHeaders});
        api.GET("testimonials", {server::PreventCachingHttp, ok});
        api.PUT("quote", {[](Context& c) { c.json(200, std::string(c.body())); }});
        api.GET("provinces/:countryID", {[](Context& c) { c.json(200, "\"" + c.param("countryID") + "\""); }});
        api.GET("whoami", {[](Context& c) { c.respond(200, "text/plain", c.clientIP()); }});
        api.GET("crash", {[](Context&) -> void { throw std::runtime_error("boom"); }});
        api.GET("crash-int", {[](Context&) -> void { throw 7; }});
        // Copies the decoded query value "v" into a header.
        api.GET("echo-header", {[](Context& c) {
                    c.setHeader("X-Echo", c.query("v").value_or(""));
                    c.respond(200, "text/plain", "echoed");
                }});
        api.GET("bad-status", {[](Context& c) { c.respond(1000, "text/plain", "no such status"); }});
        api.GET("slow", {[this](Context& c) {
                    if (!slowEntered.exchange(true)) slowStarted.set_value();
                    std::this_thread::sleep_for(400ms);
                    c.respond(200, "text/plain", "done");
                }});
        auto admin = api.group("admin", {[](Context& c) {
                                   if (c.header("Authorization") != std::optional<std::string_view>("Bearer s")) c.abortWithStatus(401);
                               }});
        admin.GET("things", {ok});
        http = std::make_unique<server::HttpServer>(router, std::move(opt));
        auto p = http->listen("127.0.0.1:0");
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        port = p ? *p : 0;
        if (start) http->start();
    }
    ~TestServer() { http->stop(std::chrono::seconds(2)); }

    // Whether the first request to /api/slow is being handled: a test waits
    // on it instead of guessing how long the dispatch takes.
    bool waitSlowStarted(std::chrono::seconds limit = std::chrono::seconds(10)) {
        return slowStartedFuture.wait_for(limit) == std::future_status::ready;
    }

    static inline bool logRequests = false;
    std::atomic<bool> slowEntered{false};
    std::promise<void> slowStarted;
    std::shared_future<void> slowStartedFuture = slowStarted.get_future().share();
    server::Router router;
    std::unique_ptr<server::HttpServer> http;
    unsigned short port = 0;
};

}  // namespace testsupport
