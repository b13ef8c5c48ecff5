#pragma once
// The HTTP/1.1 server: keep-alive connections on a few I/O threads, handler
// chains on a worker pool sized for blocking database and Redis calls, the
// request log, crash recovery around all of a request's work, limits on
// request size, header time and open connections, and a graceful stop that
// lets requests in flight finish.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/client_ip.hpp"
#include "server/router.hpp"

namespace server {

// Told about every request that reaches the route table (the metrics).
class RequestObserver {
public:
    virtual ~RequestObserver() = default;
    virtual void started() = 0;
    // route: the matched route's pattern, empty when none matched.
    virtual void finished(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took) = 0;
};

struct ServerOptions {
    size_t bodyLimit = 1 << 20;                         // larger bodies: 413
    std::chrono::seconds headerTimeout{10};             // also the keep-alive idle limit
    std::chrono::seconds bodyTimeout{30};               // reading the body, writing the answer
    int ioThreads = 2;
    int workerThreads = 64;
    TrustedProxies trustedProxies;
    bool requestLog = true;                             // one line per request on standard output
    RequestObserver* observer = nullptr;                // must outlive the server
    // Where request log lines go (standard output when empty).
    std::function<void(const std::string&)> requestLogWriter;
    // Most connections open at once; further clients wait in the listen
    // queue. 0: derived from the open-files limit at start().
    size_t maxConnections = 0;
};

// Splits a listen address ("", ":8080", "127.0.0.1:9000", "[::1]:8080") into
// host and port; "" means port 80 on every interface.
common::Result<std::pair<std::string, unsigned short>> parseListenAddress(std::string_view address);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every thread it
// starts later. A program that uses HttpServer::handleSignals calls it first
// thing, before any thread exists: a thread that had them unblocked would
// take them with their default action, ending the process at once.
void blockStopSignals();

class HttpServer {
public:
    HttpServer(const Router& router, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address; returns the port bound (useful with port 0).
    common::Result<unsigned short> listen(std::string_view address);
    // Serves until stop() has finished; stop() may be called from any thread
    // (a signal handler thread included), also before run(), which then
    // returns at once.
    void run();
    // Runs the server on background threads (tests).
    void start();
    // Stops accepting, closes every connection whose request has not been
    // fully received (idle ones included), lets requests being handled
    // finish (at most drainLimit), then ends run().
    void stop(std::chrono::steady_clock::duration drainLimit = std::chrono::seconds(30));
    // Calls onSignal (on a thread of its own) at the first SIGINT or SIGTERM;
    // later ones are ignored. Each SIGHUP before it calls onHangup (when
    // given) on that thread. Needs blockStopSignals() first.
    void handleSignals(std::function<void()> onSignal, std::function<void()> onHangup = {});
    // Runs a small task on every I/O loop and calls answered (on the loop
    // that answered last) once all have run it; never while a loop hangs,
    // nor once the server has stopped (the watchdog).
    void whenLoopsAnswer(std::function<void()> answered);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace server
