#pragma once
// Private to the HTTP layer: the server's shared state, and what its
// listener, sessions, request handling and request log share.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/event_loop.hpp"
#include "request_text.hpp"
#include "server/http_server.hpp"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Session;
struct Exchange;

// One I/O thread's event loop. A connection lives on one loop from accept
// to close, and so does the Redis I/O its requests start there: none of a
// request's steps on the loop has to wake another thread.
struct IoLoop {
    net::io_context ioc{1};
    // Keeps the loop running while requests are with the workers and no
    // socket operation is pending.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    common::EventLoop events{ioc};
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(const Router& r, ServerOptions o)
        : router(r),
          opt(std::move(o)),
          loops(makeLoops(opt.ioThreads)),
          ioc(loops.front()->ioc),
          workers(static_cast<size_t>(opt.workerThreads)),
          acceptor(ioc),
          acceptRetry(ioc) {}

    static std::vector<std::unique_ptr<IoLoop>> makeLoops(int n) {
        std::vector<std::unique_ptr<IoLoop>> v;
        for (int i = 0; i < std::max(n, 1); ++i) v.push_back(std::make_unique<IoLoop>());
        return v;
    }

    const Router& router;
    ServerOptions opt;
    std::vector<std::unique_ptr<IoLoop>> loops;  // one per I/O thread
    net::io_context& ioc;                        // the first loop's: accepting, stopping
    size_t nextLoop = 0;                         // the loop of the next connection (accepting only)
    net::thread_pool workers;
    tcp::acceptor acceptor;
    net::steady_timer acceptRetry;  // the pause after running out of descriptors
    bool acceptFailing = false;     // I/O threads only: the pause line is logged once per episode
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<int> inflight{0};
    bool colorLog = isatty(STDOUT_FILENO) != 0;

    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    bool acceptPaused = false;  // at maxConnections; the next session to end resumes accepting
    bool finished = false;
    // Waits for SIGINT/SIGTERM (handleSignals); told to end, without calling
    // its handler, when the server is destroyed before any signal came.
    std::thread signalThread;
    std::atomic<bool> signalsEnding{false};

    void accept();
    void onAccepted(beast::error_code ec, tcp::socket socket);
    void sessionEnded(Session* s);
    void runIo(IoLoop& loop);
    // A request's way through the server, in steps (http_server.cpp). Each
    // step runs inside the crash recovery; a step that ends the request sets
    // the exchange's answer.
    // On the I/O thread: the target, the trailing-slash redirect, the
    // client address, the request context.
    void begin(Exchange& x);
    // Whether the request's next step has a starting form (Step::start).
    bool waitPending(const Exchange& x) const;
    // Starts it; done is called once it has finished (from any thread),
    // with the description of the fault that ended it if any, then waited()
    // on the request's own thread.
    void startWaiting(Exchange& x, std::function<void(std::optional<std::string>)> done);
    void waited(Exchange& x, const std::optional<std::string>& fault);
    // Whether the request needs no more handlers (ended by a step, or every
    // step has run): then finish() answers it on the I/O thread.
    bool decided(const Exchange& x) const;
    // On a worker: the rest of the handler chain.
    void runChain(Exchange& x);
    // The answer, the request log line and the metrics.
    void finish(Exchange& x);
    void logRequest(int status, std::chrono::nanoseconds took, const std::string& ip, std::string_view method,
                    std::string_view target);
};

// The request log and crash reports (request_log.cpp).
std::string clockText(const char* fmt);
// A fault caught by the crash recovery, on standard error.
void logRecovered(std::string_view what);

// A bare 500: what a request that faulted gets.
Response internalError(unsigned version, bool keepAlive);

}  // namespace server
