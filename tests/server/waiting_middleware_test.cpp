// Global middleware that waits without blocking: it starts on the
// connection's I/O thread, finishes from another thread, and the request then
// goes on exactly as if its blocking form had run.
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_loop.hpp"
#include "logging/logger.hpp"
#include "server/http_server.hpp"
#include "support/http_client.hpp"

namespace {

using server::Context;
using testsupport::httpRequest;

// The limit of these tests: a client that says it is over the limit gets a
// bare 429; one that asks for a fault gets one.
void limitBlocking(Context& c) {
    if (c.header("X-Test-Over-Limit")) c.abortWithStatus(429);
}

class Servers {
public:
    // waiting: whether the limit has its waiting form.
    explicit Servers(bool waiting) {
        if (waiting) {
            router.use([this](Context&) { blockingRan = true; },
                       [this](Context& c, server::Continuation k) {
                           std::lock_guard lk(mu);
                           startThread = std::this_thread::get_id();
                           // Finishes on a thread of its own, as a Redis reply would.
                           threads.emplace_back([&c, k] {
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               if (c.header("X-Test-Fault")) return k.done(std::make_exception_ptr(std::runtime_error("limit fault")));
                               limitBlocking(c);
                               k.done(nullptr);
                           });
                       });
        } else {
            router.use(limitBlocking);
        }
        // Runs after the limit, in both set-ups.
        router.use([](Context& c) { c.setHeader("X-After-Limit", "1"); });
        router.GET("ok", {[this](Context& c) {
                       std::lock_guard lk(mu);
                       handlerThread = std::this_thread::get_id();
                       c.respond(200, "text/plain", "handled");
                   }});
        server::ServerOptions opt;
        opt.requestLog = false;
        http = std::make_unique<server::HttpServer>(router, std::move(opt));
        port = *http->listen("127.0.0.1:0");
        http->start();
    }
    ~Servers() {
        http->stop(std::chrono::seconds(2));
        std::lock_guard lk(mu);
        for (auto& t : threads) t.join();
    }

    server::Router router;
    std::unique_ptr<server::HttpServer> http;
    unsigned short port = 0;
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<bool> blockingRan{false};
    std::thread::id startThread, handlerThread;
};

TEST(WaitingMiddleware, AnswersAsTheBlockingForm) {
    Servers blocking(false), waiting(true);
    const std::map<std::string, std::string> over{{"X-Test-Over-Limit", "1"}};
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"allowed", "GET", "/ok", {}, 200},
        {"refused", "GET", "/ok", over, 429},
        {"no route", "GET", "/nothing", {}, 404},
        {"no route, refused", "GET", "/nothing", over, 429},
        {"redirect before any middleware", "GET", "/ok/", over, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto want = httpRequest(blocking.port, c.method, c.target, {}, c.headers);
        auto got = httpRequest(waiting.port, c.method, c.target, {}, c.headers);
        EXPECT_EQ(want.status, c.status);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.headers, want.headers);
        EXPECT_EQ(got.body, want.body);
    }
    EXPECT_FALSE(waiting.blockingRan);
    std::lock_guard lk(waiting.mu);
    // The limit started on an I/O thread; the handler ran elsewhere (a worker).
    EXPECT_NE(waiting.startThread, std::thread::id());
    EXPECT_NE(waiting.handlerThread, std::thread::id());
    EXPECT_NE(waiting.startThread, waiting.handlerThread);
}

TEST(WaitingMiddleware, AFaultIsAnswered500AndTheServerGoesOn) {
    Servers s(true);
    testing::internal::CaptureStderr();
    auto r = httpRequest(s.port, "GET", "/ok", {}, {{"X-Test-Fault", "1"}});
    logging::Flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("x-after-limit"));
    EXPECT_NE(err.find("panic recovered:\nlimit fault\n"), std::string::npos) << err;
    EXPECT_EQ(httpRequest(s.port, "GET", "/ok").status, 200);
}

// Route steps run where the route table says: the leading steps that have
// a starting form (waiting by callback, never blocking, or not blocking while
// a check says so) on the connection's I/O thread, and the rest on a worker.
TEST(WaitingMiddleware, RouteStepsRunWhereTheTableSays) {
    std::mutex mu;
    std::map<std::string, bool> onLoop;  // step: whether it ran on an I/O thread's event loop
    std::vector<std::thread> threads;
    std::atomic<bool> fresh{true};
    auto note = [&](const std::string& step) {
        std::lock_guard lk(mu);
        onLoop[step] = common::EventLoop::current() != nullptr;
    };
    auto mark = [&](std::string step) {
        return [&, step](Context& c) {
            note(step);
            c.setHeader("X-" + step, "1");
        };
    };
    server::Router router;
    router.GET("steps", {server::nonBlocking(mark("A")),
                         server::Step(mark("B"),
                                      [&](Context& c, server::Continuation k) {
                                          note("B started");
                                          std::lock_guard lk(mu);
                                          // Finishes on a thread of its own, as a Redis reply would.
                                          threads.emplace_back([&c, k, &mark] {
                                              mark("B")(c);
                                              k.done(nullptr);
                                          });
                                      }),
                         server::nonBlockingWhen([&] { return fresh.load(); }, mark("C")),
                         [&](Context& c) {
                             note("D");
                             c.respond(200, "text/plain", "done");
                         }});
    router.GET("quick", {server::nonBlocking([&](Context& c) {
                   note("Q");
                   c.respond(200, "text/plain", "quick");
               })});
    server::ServerOptions opt;
    opt.requestLog = false;
    server::HttpServer http(router, std::move(opt));
    const unsigned short port = *http.listen("127.0.0.1:0");
    http.start();

    auto r = httpRequest(port, "GET", "/steps");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    for (const char* h : {"x-a", "x-b", "x-c"}) EXPECT_TRUE(r.has(h)) << h;
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(onLoop["A"]);
        EXPECT_TRUE(onLoop["B started"]);
        EXPECT_FALSE(onLoop["B"]);  // its own thread
        EXPECT_TRUE(onLoop["C"]);
        EXPECT_FALSE(onLoop["D"]);  // a worker
    }
    fresh = false;  // C would block now: from C on, the chain runs on a worker
    EXPECT_EQ(httpRequest(port, "GET", "/steps").status, 200);
    EXPECT_EQ(httpRequest(port, "GET", "/quick").body, "quick");
    http.stop(std::chrono::seconds(2));
    std::lock_guard lk(mu);
    EXPECT_TRUE(onLoop["A"]);
    EXPECT_FALSE(onLoop["C"]);
    EXPECT_TRUE(onLoop["Q"]);  // a route that never blocks never leaves the I/O thread
    for (auto& t : threads) t.join();
}

// A starting form that throws after it has handed its continuation to a
// callback: the request is answered (500) only after that callback has
// written into it and finished, never under it. Under ASan, answering
// first shows as a use after free.
TEST(WaitingMiddleware, AFormThatThrowsAfterRegisteringIsAnsweredAfterItsCallback) {
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<bool> callbackDone{false};
    server::Router router;
    router.use([](Context&) {},
               [&](Context& c, server::Continuation k) {
                   {
                       std::lock_guard lk(mu);
                       threads.emplace_back([&c, k, &callbackDone] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(200));
                           c.setHeader("X-Late", "1");
                           c.abortWithStatus(429);
                           callbackDone = true;
                           k.done(nullptr);
                       });
                   }
                   throw std::runtime_error("fault after registering");
               });
    router.GET("ok", {[](Context& c) { c.respond(200, "text/plain", "handled"); }});
    server::ServerOptions opt;
    opt.requestLog = false;
    server::HttpServer http(router, std::move(opt));
    const unsigned short port = *http.listen("127.0.0.1:0");
    http.start();

    testing::internal::CaptureStderr();
    auto r = httpRequest(port, "GET", "/ok");
    EXPECT_TRUE(callbackDone) << "answered before the callback had finished";
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    logging::Flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("panic recovered:\nfault after registering\n"), std::string::npos) << err;
    http.stop(std::chrono::seconds(2));
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
}

}  // namespace
