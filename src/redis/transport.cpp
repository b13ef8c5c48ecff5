// The pools of connections to one address: the Redis I/O thread, the
// connections of each event loop, submitting, and the blocking forms.
#include "transport.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/event_loop.hpp"
#include "common/text.hpp"
#include "connection.hpp"

namespace redis::detail {

using common::ErrorKind;

Result<std::shared_ptr<TlsContext>> makeTlsContext(const std::string& caFile) {
    try {
        auto t = std::make_shared<TlsContext>();
        if (SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION) != 1) {
            return common::fail(ErrorKind::Config, "redis: cannot require TLS 1.2");
        }
        error_code ec;
        if (caFile.empty()) t->ctx.set_default_verify_paths(ec);
        else t->ctx.load_verify_file(caFile, ec);
        if (ec) return common::fail(ErrorKind::Config, "redis: loading trusted certificates: " + ec.message());
        t->ctx.set_verify_mode(ssl::verify_peer, ec);
        if (ec) return common::fail(ErrorKind::Config, "redis: TLS verify mode: " + ec.message());
        return t;
    } catch (const std::exception& e) {
        return common::fail(ErrorKind::Config, std::string("redis: TLS set-up: ") + e.what());
    }
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    auto hp = common::splitHostPort(addr);
    if (!hp) return common::fail(ErrorKind::Config, fmt::format("redis: address {}: missing port", addr));
    return std::pair{std::string(hp->host), std::string(hp->port)};
}

void appendCommand(std::string& out, std::span<const std::string_view> args) {
    out += fmt::format("*{}\r\n", args.size());
    for (auto a : args) {
        out += fmt::format("${}\r\n", a.size());
        out.append(a);
        out += "\r\n";
    }
}

// ---------------------------------------------------------------- I/O thread

namespace {

// The thread every Redis connection of the process does its I/O on. Never
// destroyed: background tasks may use Redis while the process exits.
struct IoThread {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread::id id;
    std::thread thread;

    IoThread() {
        std::promise<std::thread::id> started;
        auto ready = started.get_future();
        thread = std::thread([this, &started] {
            started.set_value(std::this_thread::get_id());
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (...) {
                    // A callback that threw: the thread goes on serving the
                    // other connections. Callbacks are written not to throw.
                }
            }
        });
        id = ready.get();
        thread.detach();
    }
};

IoThread& ioThread() {
    static IoThread* t = new IoThread();
    return *t;
}

void post(std::function<void()> f) { asio::post(ioThread().ioc, std::move(f)); }

}  // namespace

bool onIoThread() { return std::this_thread::get_id() == ioThread().id; }

asio::io_context& ioThreadContext() { return ioThread().ioc; }

void runOnIoThreadAfter(std::chrono::milliseconds delay, std::function<void()> f) {
    auto timer = std::make_shared<asio::steady_timer>(ioThread().ioc, delay);
    timer->async_wait([timer, f = std::move(f)](error_code) { f(); });  // never cancelled
}

void Pool::State::submit(Conns& on, std::shared_ptr<Request> r) {
    if (on.closed) return r->done(common::fail(ErrorKind::Unavailable, "redis: client closed"));
    auto& conns = on.list;
    std::erase_if(conns, [](const auto& c) { return c->dead(); });
    // The connection whose write is being collected; else the least busy
    // one, or a new one while all are busy and there is room for one.
    for (const auto& c : conns) {
        if (c->collecting()) return c->submit(std::move(r));
    }
    Conn* best = nullptr;
    for (const auto& c : conns) {
        if (!best || c->load() < best->load()) best = c.get();
    }
    if (!best || (best->load() > 0 && conns.size() < maxConnections)) {
        auto c = std::make_shared<Conn>(shared_from_this(), on.shared_from_this());
        conns.push_back(c);
        // Queued first, so that a connection that fails at once fails it
        // with its own error.
        c->submit(std::move(r));
        c->start();
        return;
    }
    best->submit(std::move(r));
}

void Pool::State::broken(Conns& on, Conn* c, const common::Error& e, bool unreachable,
                         std::vector<std::shared_ptr<Request>> retry) {
    std::erase_if(on.list, [c](const auto& x) { return x.get() == c; });
    if (unreachable) gate.failed(e);
    for (auto& r : retry) submit(on, std::move(r));
}

void Pool::State::closeAll(Conns& on) {
    on.closed = true;
    auto all = std::move(on.list);
    on.list.clear();
    for (auto& c : all) c->close(common::Error(ErrorKind::Unavailable, "redis: client closed"));
}

std::shared_ptr<Pool::State::Conns> Pool::State::loopConns(common::EventLoop& loop) {
    {
        std::lock_guard lk(loopsMu);
        for (auto& [l, conns] : loops) {
            if (l == &loop) return conns;
        }
    }
    auto conns = std::make_shared<Conns>(loop.context());
    {
        std::lock_guard lk(loopsMu);
        loops.emplace_back(&loop, conns);
    }
    // Outside the lock: a loop that has ended already calls back at once.
    loop.atEnd([w = weak_from_this(), l = &loop] {
        if (auto s = w.lock()) s->loopEnded(l);
    });
    return conns;
}

void Pool::State::loopEnded(common::EventLoop* loop) {
    std::shared_ptr<Conns> ended;
    {
        std::lock_guard lk(loopsMu);
        auto it = std::find_if(loops.begin(), loops.end(), [loop](const auto& e) { return e.first == loop; });
        if (it == loops.end()) return;
        ended = std::move(it->second);
        loops.erase(it);
    }
    // No thread runs the loop any more: its connections may be closed from
    // here.
    closeAll(*ended);
}

Pool::Pool(std::string addr, std::shared_ptr<const ConnectSettings> settings)
    : addr_(addr), state_(std::make_shared<State>(std::move(addr), std::move(settings))) {}

Pool::~Pool() {
    post([s = state_] { s->closeAll(*s->shared); });
    // A loop still listed has not ended: its io_context is there to take
    // the close (or, once stopped, its end closes them).
    std::lock_guard lk(state_->loopsMu);
    for (auto& [loop, conns] : state_->loops) {
        asio::post(loop->context(), [s = state_, c = conns] { s->closeAll(*c); });
    }
}

void Pool::submitPayload(std::string payload, size_t replies, RepliesCallback done, bool onCallersLoop) {
    // Nothing to send, nothing to wait for: queued, it would take the next
    // request's reply for its own.
    if (replies == 0) return done(std::vector<Reply>{});
    if (auto blocked = state_->gate.check()) return done(common::fail(std::move(*blocked)));
    auto r = std::make_shared<Request>();
    r->payload = std::move(payload);
    r->replies = replies;
    r->done = std::move(done);
    r->deadline = Clock::now() + state_->settings->commandTimeout;
    // A caller on an event loop has its commands written from its own
    // thread, and their replies read there: no other thread is woken.
    if (auto* loop = common::EventLoop::current(); loop && onCallersLoop) {
        state_->submit(*state_->loopConns(*loop), std::move(r));
        return;
    }
    post([s = state_, r = std::move(r)]() mutable { s->submit(*s->shared, std::move(r)); });
}

namespace {

std::string payloadOf(std::span<const std::vector<std::string>> commands) {
    std::string payload;
    std::vector<std::string_view> args;
    for (const auto& cmd : commands) {
        args.assign(cmd.begin(), cmd.end());
        appendCommand(payload, args);
    }
    return payload;
}

}  // namespace

void Pool::submit(std::span<const std::vector<std::string>> commands, bool onCallersLoop, RepliesCallback done) {
    submitPayload(payloadOf(commands), commands.size(), std::move(done), onCallersLoop);
}

Replies Pool::wait(std::string payload, size_t replies) {
    // The replies could never arrive: the thread that would read them waits.
    if (onIoThread()) return common::fail(ErrorKind::Other, "redis: blocking command on the Redis I/O thread");
    std::promise<Replies> result;
    auto ready = result.get_future();
    // On the Redis I/O thread, never on the caller's loop: the caller's
    // thread waits, so it could not read the replies.
    submitPayload(std::move(payload), replies, [&result](Replies r) { result.set_value(std::move(r)); }, false);
    return ready.get();
}

Result<Reply> Pool::run(std::span<const std::string_view> args, bool asking) {
    std::string payload;
    if (asking) {
        std::string_view askingCmd[] = {"ASKING"};
        appendCommand(payload, askingCmd);
    }
    appendCommand(payload, args);
    auto replies = wait(std::move(payload), asking ? 2 : 1);
    if (!replies) return common::fail(std::move(replies.error()));
    // After ASKING, its own error reply (if any) is the answer.
    if (replies->front().isError()) return std::move(replies->front());
    return std::move(replies->back());
}

Result<std::vector<Reply>> Pool::runMany(std::span<const std::vector<std::string>> commands) {
    return wait(payloadOf(commands), commands.size());
}

}  // namespace redis::detail
