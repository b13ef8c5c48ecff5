#pragma once
// Private to the HTTP layer: the server's shared state, and what its
// listener, sessions, request handling and request log share.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/http_server.hpp"
#include "server/request_text.hpp"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(const Router& r, ServerOptions o)
        : router(r), opt(std::move(o)), workers(static_cast<size_t>(opt.workerThreads)), acceptor(ioc), acceptRetry(ioc) {}

    const Router& router;
    ServerOptions opt;
    net::io_context ioc;
    // Keeps the I/O threads running while requests are with the workers and
    // no socket operation is pending.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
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
    std::unique_ptr<net::signal_set> signals;

    void accept();
    void onAccepted(beast::error_code ec, tcp::socket socket);
    void sessionEnded(Session* s);
    void runIo();
    Response handle(const Request& req, const std::string& remoteHost);
    Response route(const Request& req, const std::string& remoteHost, const RequestTarget& target,
                   std::chrono::steady_clock::time_point started);
    void logRequest(int status, std::chrono::nanoseconds took, const std::string& ip, std::string_view method,
                    std::string_view target);
};

// The request log and crash reports (request_log.cpp).
std::string clockText(const char* fmt);
void writeConsole(FILE* f, const std::string& line);
// A fault caught by the crash recovery, on standard error.
void logRecovered(std::string_view what);

// A bare 500: what a request that faulted gets.
Response internalError(unsigned version, bool keepAlive);

}  // namespace server
