// The end of serving: what a request uses outlives the request, also when
// the drain gives up on it.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;

// A 300 ms handler and a 50 ms drain: the handler still finds the process
// state (the pools it took at its start) when it goes on after the drain.
// Under ASan, letting go of the state first shows as a use after free.
TEST(FinishServing, AHandlerTheDrainGaveUpOnKeepsTheProcessState) {
    auto services = std::make_unique<app::Services>();
    std::atomic<bool> started{false}, finished{false};
    server::Router router;
    router.GET("slow", {[&](server::Context& c) {
                   database::Pools& pools = common::Current<database::Pools>::ref();
                   started = true;
                   std::this_thread::sleep_for(300ms);
                   (void)pools.get(false);  // opening makes no connection
                   finished = true;
                   c.respond(200, "text/plain", "slow");
               }});
    server::ServerOptions opt;
    opt.requestLog = false;
    auto http = std::make_unique<server::HttpServer>(router, std::move(opt));
    unsigned short port = *http->listen("127.0.0.1:0");
    http->start();
    std::thread client([port] {
        testsupport::HttpConnection conn(port);
        conn.sendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        (void)conn.read(1s);  // the stopped server may never answer
    });
    while (!started) std::this_thread::sleep_for(5ms);

    auto deadline = std::chrono::steady_clock::now() + 50ms;
    http->stop(50ms);
    EXPECT_FALSE(finished) << "the drain waited for the handler; nothing was tested";
    app::finishServing(std::move(http), nullptr, std::move(services), deadline);
    EXPECT_TRUE(finished);
    client.join();
}

}  // namespace
