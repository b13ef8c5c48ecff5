// The listener: binding, accepting (up to the connection limit), the I/O
// threads, signals and the graceful stop.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "common/text.hpp"
#include "logging/logger.hpp"
#include "server/open_files.hpp"
#include "server_impl.hpp"
#include "session.hpp"

namespace server {

namespace {
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

common::Result<std::pair<std::string, unsigned short>> parseListenAddress(std::string_view address) {
    if (address.empty()) return std::pair<std::string, unsigned short>{"", 80};
    auto hp = common::splitHostPort(address);
    if (!hp) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: missing port in address", address));
    }
    std::string host(hp->host);
    std::string_view portText = hp->port;
    if (!hp->bracketed && host.starts_with('[')) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: missing ']' in address", address));
    } else if (!hp->bracketed && host.find(':') != std::string::npos) {
        return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: address {}: too many colons in address", address));
    }
    unsigned short port = 0;
    if (portText == "http") {
        port = 80;
    } else {
        auto p = common::parseInt64(portText);
        if (!p || *p < 0 || *p > 65535 || portText.front() == '+' || portText.front() == '-') {
            return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: lookup tcp/{}: unknown port", portText));
        }
        port = static_cast<unsigned short>(*p);
    }
    return std::pair<std::string, unsigned short>{host, port};
}

void HttpServer::Impl::accept() {
    if (stopping) return;
    {
        std::lock_guard lk(mu);
        if (sessions.size() >= opt.maxConnections) {
            acceptPaused = true;
            return;
        }
    }
    // Handlers left pending in the io_context hold no reference to the
    // server: the io_context is part of it, so that would keep it alive.
    IoLoop& loop = *loops[nextLoop++ % loops.size()];
    acceptor.async_accept(loop.ioc, [this](beast::error_code ec, tcp::socket socket) {
        onAccepted(ec, std::move(socket));
    });
}

void HttpServer::Impl::onAccepted(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // Out of descriptors: retrying at once would spin a core. The
        // connections already open are served meanwhile, and every one that
        // ends gives a descriptor back.
        if (!acceptFailing) {
            logging::Printf("Error accepting connection, pausing new connections. Error {}\n", ec.message());
            acceptFailing = true;
        }
        acceptRetry.expires_after(kAcceptPause);
        acceptRetry.async_wait([this](beast::error_code tec) {
            if (!tec) accept();  // cancelled only at stop
        });
        return;
    }
    acceptFailing = false;
    if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
        {
            std::lock_guard lk(mu);
            sessions.emplace(session.get(), session);
        }
        session->start();
    }
    // Any other error concerns only the connection that failed.
    accept();
}

void HttpServer::Impl::sessionEnded(Session* s) {
    bool resume = false;
    {
        std::lock_guard lk(mu);
        sessions.erase(s);
        if (acceptPaused && sessions.size() < opt.maxConnections) {
            acceptPaused = false;
            resume = true;
        }
        cv.notify_all();
    }
    if (resume) net::post(ioc, [this] { accept(); });
}

void HttpServer::Impl::runIo(IoLoop& loop) {
    common::EventLoop::Running running(loop.events);
    for (;;) {
        try {
            loop.ioc.run();
            return;
        } catch (const std::exception& e) {
            // A fault in one connection's I/O step: that connection is gone
            // (its handler was dropped with it), the others go on.
            logRecovered(e.what());
        } catch (...) {
            logRecovered("unknown failure");
        }
    }
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
    stop(std::chrono::seconds(5));  // returns at once when stopped already
    if (auto& t = impl_->signalThread; t.joinable()) {
        // No signal came (or its handler has stopped the server already):
        // the waiting thread is woken with a signal of its own and ends.
        impl_->signalsEnding = true;
        pthread_kill(t.native_handle(), SIGTERM);
        t.join();
    }
    impl_->workers.join();
    // A handler that outlived the drain has posted the end of its exchange to
    // a loop that no longer runs; that queued ending holds its session, and
    // the session holds the server. Running the loops out lets the endings
    // finish (a stopping session closes instead of reading again), so that
    // nothing is kept.
    for (auto& loop : impl_->loops) {
        loop->ioc.restart();
        loop->ioc.run();
    }
}

common::Result<unsigned short> HttpServer::listen(std::string_view address) {
    auto parsed = parseListenAddress(address);
    if (!parsed) return common::fail(parsed.error());
    auto [host, port] = *parsed;
    beast::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(net::ip::address_v6::any(), port);
    } else {
        auto addr = net::ip::make_address(host, ec);
        if (ec) {
            tcp::resolver resolver(impl_->ioc);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) {
                return common::fail(common::ErrorKind::Config, fmt::format("listen tcp: lookup {}: no such host", host));
            }
            ep = results.begin()->endpoint();
        } else {
            ep = tcp::endpoint(addr, port);
        }
    }
    auto& a = impl_->acceptor;
    auto fail = [&](const char* what) {
        std::string msg = common::toLower(ec.message());
        beast::error_code ignored;
        a.close(ignored);
        return common::fail(common::ErrorKind::Config,
                            fmt::format("listen tcp {}: {}: {}", address.empty() ? std::string_view(":80") : address, what, msg));
    };
    a.open(ep.protocol(), ec);
    if (ec && host.empty()) {
        // No IPv6 on this machine: every IPv4 interface instead.
        ep = tcp::endpoint(net::ip::address_v4::any(), port);
        ec.clear();
        a.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket");
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return fail("bind");
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return a.local_endpoint().port();
}

void HttpServer::start() {
    // stop() takes the threads to join under this lock after it has set
    // `stopping`: threads started here either exist by then or are not
    // started at all, because a stop came first (a signal before run()).
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    if (impl_->opt.maxConnections == 0) impl_->opt.maxConnections = defaultMaxConnections(openFilesLimit());
    // Like everything else that touches the acceptor, on the first loop.
    net::post(impl_->ioc, [impl = impl_.get()] { impl->accept(); });
    for (auto& loop : impl_->loops) {
        impl_->threads.emplace_back([impl = impl_, l = loop.get()] { impl->runIo(*l); });
    }
}

void HttpServer::run() {
    start();
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->finished; });
}

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HttpServer::handleSignals(std::function<void()> onSignal, std::function<void()> onHangup) {
    // The signals are blocked in every thread and taken here with sigwait:
    // one arriving before the loops run, or while they are busy, is acted on
    // at once, and none can reach a thread that is not ready for it.
    // SIGHUP asks for a reload and the thread waits on; SIGINT and SIGTERM
    // end the wait.
    impl_->signalThread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal),
                                       onHangup = std::move(onHangup)] {
        sigset_t set = stopSignals();
        for (;;) {
            int sig = 0;
            sigwait(&set, &sig);  // fails only for a set of invalid signals
            if (impl->signalsEnding) return;
            if (sig != SIGHUP) break;
            if (onHangup) onHangup();
        }
        onSignal();
    });
}

void HttpServer::whenLoopsAnswer(std::function<void()> answered) {
    auto left = std::make_shared<std::atomic<size_t>>(impl_->loops.size());
    auto f = std::make_shared<std::function<void()>>(std::move(answered));
    for (auto& loop : impl_->loops) {
        net::post(loop->ioc, [left, f] {
            if (left->fetch_sub(1) == 1) (*f)();
        });
    }
}

void HttpServer::stop(std::chrono::steady_clock::duration drainLimit) {
    auto impl = impl_;
    if (impl->stopping.exchange(true)) {
        std::unique_lock lk(impl->mu);
        impl->cv.wait(lk, [&] { return impl->finished; });
        return;
    }
    net::post(impl->ioc, [impl = impl.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);  // already closed is fine
        impl->acceptRetry.cancel();
    });
    auto deadline = std::chrono::steady_clock::now() + drainLimit;
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lk(impl->mu);
        for (auto& [ptr, weak] : impl->sessions) {
            if (auto s = weak.lock()) open.push_back(std::move(s));
        }
    }
    for (auto& s : open) s->closeUnlessHandling();
    open.clear();  // outside the lock: a session's destructor takes it
    {
        std::unique_lock lk(impl->mu);
        impl->cv.wait_until(lk, deadline, [&] { return impl->inflight == 0 && impl->sessions.empty(); });
    }
    for (auto& loop : impl->loops) {
        loop->work.reset();
        loop->ioc.stop();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl->mu);
        threads.swap(impl->threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // stop() called on an I/O thread
        else if (t.joinable()) t.join();
    }
    // What other packages hung onto the loops (Redis connections) is given
    // up while the loops still exist.
    for (auto& loop : impl->loops) loop->events.end();
    // The I/O threads are gone; the posted close may not have run.
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lk(impl->mu);
    impl->finished = true;
    impl->cv.notify_all();
}

}  // namespace server
