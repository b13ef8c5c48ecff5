#include "redis/transport.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/event_loop.hpp"
#include "common/text.hpp"

namespace redis::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using common::ErrorKind;

class TlsContext {
public:
    ssl::context ctx{ssl::context::tls_client};
};

Result<std::shared_ptr<TlsContext>> makeTlsContext() {
    try {
        auto t = std::make_shared<TlsContext>();
        if (SSL_CTX_set_min_proto_version(t->ctx.native_handle(), TLS1_2_VERSION) != 1) {
            return common::fail(ErrorKind::Config, "redis: cannot require TLS 1.2");
        }
        error_code ec;
        t->ctx.set_default_verify_paths(ec);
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

namespace {

constexpr auto connectTimeout = std::chrono::seconds(5);

void appendCommand(std::string& out, std::span<const std::string_view> args) {
    out += fmt::format("*{}\r\n", args.size());
    for (auto a : args) {
        out += fmt::format("${}\r\n", a.size());
        out.append(a);
        out += "\r\n";
    }
}

Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
    case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; break;
    case REDIS_REPLY_STRING: out.type = Reply::Type::String; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::Array; break;
    default: out.type = Reply::Type::Nil; break;
    }
    if (out.type == Reply::Type::Integer) {
        out.integer = r->integer;
    } else if (out.type == Reply::Type::Array) {
        out.elements.reserve(r->elements);
        for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
    } else if (out.type != Reply::Type::Nil && r->str != nullptr) {
        out.str.assign(r->str, r->len);
    }
    return out;
}

}  // namespace

// TCP keepalive on a connection: a peer that vanished without closing (a
// failed host, a dropped route) is noticed on idle connections too.
void enableKeepalive(tcp::socket& sock) {
    error_code ec;  // best effort: every command has a deadline anyway
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    int idle = 30, interval = 10, count = 3;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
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

using Clock = std::chrono::steady_clock;

// One round trip: its bytes, how many replies it waits for and who is told.
struct Request {
    std::string payload;
    size_t replies = 0;
    std::vector<Reply> got;
    RepliesCallback done;
    Clock::time_point deadline = Clock::time_point::max();
    bool setup = false;        // AUTH/SELECT of a new connection
    bool retried = false;      // already sent once over a connection that broke
    bool reused = false;       // its connection had answered before it was sent
    uint64_t bytesAtSubmit = 0;
};

bool onIoThread() { return std::this_thread::get_id() == ioThread().id; }

void post(std::function<void()> f) { asio::post(ioThread().ioc, std::move(f)); }

}  // namespace

// What the connections of one address share; lives as long as its last
// connection or the Pool, whichever goes last.
struct Pool::State : std::enable_shared_from_this<Pool::State> {
    State(std::string a, std::shared_ptr<const ConnectSettings> s) : addr(std::move(a)), settings(std::move(s)) {}

    class Conn;
    // The connections that do their I/O on one event loop, used on that
    // loop's thread only: the Redis I/O thread's, and those of each event
    // loop that submitted from its own thread.
    struct Conns : std::enable_shared_from_this<Conns> {
        explicit Conns(asio::io_context& c) : ioc(c) {}
        asio::io_context& ioc;
        std::vector<std::shared_ptr<Conn>> list;
        bool closed = false;
    };

    // On the thread of on's loop.
    void submit(Conns& on, std::shared_ptr<Request> r);
    void broken(Conns& on, Conn* c, const common::Error& e, bool unreachable,
                std::vector<std::shared_ptr<Request>> retry);
    void closeAll(Conns& on);
    // The connections of the loop the calling thread runs, made on first use.
    std::shared_ptr<Conns> loopConns(common::EventLoop& loop);
    // The loop has ended: its connections close.
    void loopEnded(common::EventLoop* loop);

    const std::string addr;
    const std::shared_ptr<const ConnectSettings> settings;
    common::RetryGate gate{reconnectBackoff};
    const std::shared_ptr<Conns> shared = std::make_shared<Conns>(ioThread().ioc);
    std::mutex loopsMu;
    std::vector<std::pair<common::EventLoop*, std::shared_ptr<Conns>>> loops;
};

// One connection: written to whenever commands are waiting and no write is
// under way, read from all the time; replies complete requests in the order
// they were written.
class Pool::State::Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<State> pool, std::shared_ptr<Conns> home)
        : pool_(std::move(pool)), home_(std::move(home)), reader_(redisReaderCreate()), timer_(home_->ioc) {}
    ~Conn() {
        if (reader_) redisReaderFree(reader_);
    }

    size_t load() const { return inflight_.size(); }
    bool dead() const { return dead_; }

    void start() {
        const ConnectSettings& s = *pool_->settings;
        connectDeadline_ = Clock::now() + connectTimeout;
        if (!reader_) return fail(common::Error(ErrorKind::Other, "redis: out of memory"), true);
        auto hp = splitHostPort(pool_->addr);
        if (!hp) return fail(hp.error(), true);
        host_ = hp->first;
        if (s.tls) tls_.emplace(home_->ioc, s.tls->ctx);

        // AUTH and SELECT go first, as one round trip of their own.
        auto setup = std::make_shared<Request>();
        setup->setup = true;
        setup->deadline = connectDeadline_;
        if (!s.password.empty()) {
            std::vector<std::string_view> auth{"AUTH"};
            if (!s.user.empty()) auth.push_back(s.user);
            auth.push_back(s.password);
            appendCommand(setup->payload, auth);
            ++setup->replies;
        }
        if (s.db != 0) {
            std::string db = std::to_string(s.db);
            std::string_view select[] = {"SELECT", db};
            appendCommand(setup->payload, select);
            ++setup->replies;
        }
        if (setup->replies > 0) {
            outbuf_.insert(0, setup->payload);
            inflight_.push_front(std::move(setup));
        }
        armTimer(connectDeadline_);

        resolver_.emplace(home_->ioc);
        resolver_->async_resolve(host_, hp->second, [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
            if (self->dead_) return;
            if (ec) return self->dialFailed(ec);
            asio::async_connect(self->socket(), r, [self](error_code ec, const tcp::endpoint&) {
                if (self->dead_) return;
                if (ec) return self->dialFailed(ec);
                self->connected();
            });
        });
    }

    void submit(std::shared_ptr<Request> r) {
        r->reused = answered_;
        r->bytesAtSubmit = bytesSeen_;
        if (ready_) r->deadline = Clock::now() + pool_->settings->commandTimeout;
        outbuf_ += r->payload;
        inflight_.push_back(std::move(r));
        if (ready_) {
            queueFlush();
            if (!timerArmed_) armTimer(inflight_.front()->deadline);
        }
    }

    // Commands submitted now go out in the write already queued.
    bool collecting() const { return flushQueued_; }

    // The connection is given up (the pool closes).
    void close(const common::Error& e) { fail(e, false); }

private:
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

    void connected() {
        tcpUp_ = true;
        error_code ec;
        socket().set_option(tcp::no_delay(true), ec);  // best effort: only latency depends on it
        enableKeepalive(socket());
        if (!tls_) return becomeReady();
        SSL* ssl = tls_->native_handle();
        asio::ip::make_address(host_, ec);
        if (ec) {
            // A host name: send it as SNI and require it in the certificate.
            SSL_set_tlsext_host_name(ssl, host_.c_str());
            SSL_set1_host(ssl, host_.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
        }
        tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
            if (self->dead_) return;
            if (!ec) return self->becomeReady();
            std::string text = fmt::format("redis: TLS handshake with {}: {}", self->pool_->addr, ec.message());
            long verify = SSL_get_verify_result(self->tls_->native_handle());
            if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
            self->fail(common::Error(ErrorKind::Unavailable, std::move(text)), true);
        });
    }

    void becomeReady() {
        ready_ = true;
        // The commands' deadlines run from now: the connection's set-up had
        // its own.
        auto deadline = Clock::now() + pool_->settings->commandTimeout;
        for (auto& r : inflight_) {
            if (!r->setup) r->deadline = deadline;
        }
        if (!inflight_.empty()) armTimer(inflight_.front()->deadline);
        else cancelTimer();
        read();
        flush();
    }

    // The write goes out once the loop has run what is ready now, so that
    // the commands of every request it serves meanwhile share it.
    void queueFlush() {
        if (flushQueued_ || dead_) return;
        flushQueued_ = true;
        asio::post(home_->ioc, [self = shared_from_this()] {
            self->flushQueued_ = false;
            self->flush();
        });
    }

    void flush() {
        if (writing_ || outbuf_.empty() || dead_) return;
        writing_ = true;
        sending_.swap(outbuf_);
        outbuf_.clear();
        auto written = [self = shared_from_this()](error_code ec, size_t) {
            self->writing_ = false;
            self->sending_.clear();
            if (self->dead_) return;
            if (ec) return self->ioFailed("write to", ec);
            self->flush();
        };
        if (tls_) asio::async_write(*tls_, asio::buffer(sending_), written);
        else asio::async_write(plain_, asio::buffer(sending_), written);
    }

    void read() {
        auto got = [self = shared_from_this()](error_code ec, size_t n) {
            if (self->dead_) return;
            if (ec) return self->ioFailed("read from", ec);
            self->bytesSeen_ += n;
            if (redisReaderFeed(self->reader_, self->buf_.data(), n) != REDIS_OK) return self->protocolError();
            if (!self->deliver()) return;
            self->read();
        };
        if (tls_) tls_->async_read_some(asio::buffer(buf_), got);
        else plain_.async_read_some(asio::buffer(buf_), got);
    }

    // Hands every complete reply to its request; false when the connection
    // failed meanwhile.
    bool deliver() {
        for (;;) {
            void* out = nullptr;
            if (redisReaderGetReply(reader_, &out) != REDIS_OK) {
                protocolError();
                return false;
            }
            if (out == nullptr) return true;
            Reply reply = convert(static_cast<redisReply*>(out));
            freeReplyObject(out);
            if (inflight_.empty()) {
                fail(common::Error(ErrorKind::Other, fmt::format("redis: protocol error from {}: reply without a command", pool_->addr)), false);
                return false;
            }
            Request& r = *inflight_.front();
            r.got.push_back(std::move(reply));
            if (r.got.size() < r.replies) continue;
            auto done = std::move(inflight_.front());
            inflight_.pop_front();
            if (done->setup) {
                for (const Reply& rep : done->got) {
                    if (rep.isError()) {
                        fail(common::Error(ErrorKind::Other, rep.str), true);
                        return false;
                    }
                }
                continue;
            }
            answered_ = true;
            pool_->gate.succeeded();
            done->done(std::move(done->got));
        }
    }

    // One timer per connection, set to the deadline of the oldest request
    // (the others' come later); when it fires it looks at the oldest
    // request then, so a reply does not have to move it.
    void armTimer(Clock::time_point deadline) {
        timerArmed_ = true;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->dead_) return;  // re-armed or cancelled
            self->timerArmed_ = false;
            if (self->inflight_.empty() && self->ready_) return;
            if (!self->ready_) {
                // Still connecting at the connection's deadline.
                return self->fail(common::Error(ErrorKind::Timeout, self->connectStepText(asio::error::timed_out)), true);
            }
            if (Clock::now() < self->inflight_.front()->deadline) return self->armTimer(self->inflight_.front()->deadline);
            const char* what = self->writing_ ? "write to" : "read from";
            self->fail(common::Error(ErrorKind::Timeout, fmt::format("redis: {} {}: i/o timeout", what, self->pool_->addr)), true);
        });
    }

    void cancelTimer() {
        timerArmed_ = false;
        timer_.cancel();
    }

    std::string connectStepText(error_code ec) {
        if (tcpUp_) return fmt::format("redis: TLS handshake with {}: {}", pool_->addr, ec.message());
        return fmt::format("redis: dial {}: {}", pool_->addr, ec.message());
    }

    void dialFailed(error_code ec) {
        fail(common::Error(ErrorKind::Unavailable, fmt::format("redis: dial {}: {}", pool_->addr, ec.message())), true);
    }

    void ioFailed(std::string_view what, error_code ec) {
        // A connection that had answered and fails before this request saw a
        // byte was most likely closed by the server while idle: not a sign
        // that the address is unreachable.
        fail(common::Error(ErrorKind::Unavailable, fmt::format("redis: {} {}: {}", what, pool_->addr, ec.message())),
             !answered_);
    }

    void protocolError() {
        fail(common::Error(ErrorKind::Other, fmt::format("redis: protocol error from {}: {}", pool_->addr, reader_->errstr)),
             false);
    }

    // Ends the connection: every request waiting on it fails with e, except
    // those that may go once more over another connection.
    void fail(const common::Error& e, bool unreachable) {
        if (dead_) return;
        dead_ = true;
        error_code ignored;  // closing only cancels what is pending
        cancelTimer();
        if (resolver_) resolver_->cancel();
        socket().close(ignored);
        bool timedOut = e.is(ErrorKind::Timeout);
        std::vector<std::shared_ptr<Request>> retry, failed;
        for (auto& r : inflight_) {
            // Requests past their deadline are not sent again: the server
            // may be frozen, and the caller has waited long enough.
            if (!timedOut && !r->setup && r->reused && !r->retried && r->bytesAtSubmit == bytesSeen_ && r->got.empty()) {
                r->retried = true;
                retry.push_back(std::move(r));
            } else if (!r->setup) {
                failed.push_back(std::move(r));
            }
        }
        inflight_.clear();
        pool_->broken(*home_, this, e, unreachable || timedOut, std::move(retry));
        for (auto& r : failed) r->done(common::fail(e));
    }

    std::shared_ptr<State> pool_;
    std::shared_ptr<Conns> home_;
    std::string host_;
    redisReader* reader_;
    asio::steady_timer timer_;
    std::optional<tcp::resolver> resolver_;
    tcp::socket plain_{home_->ioc};
    std::optional<ssl::stream<tcp::socket>> tls_;
    std::array<char, 16 * 1024> buf_;
    std::deque<std::shared_ptr<Request>> inflight_;
    std::string outbuf_, sending_;
    Clock::time_point connectDeadline_;
    uint64_t bytesSeen_ = 0;
    bool tcpUp_ = false, ready_ = false, writing_ = false, dead_ = false, answered_ = false, timerArmed_ = false,
         flushQueued_ = false;
};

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
    if (auto blocked = state_->gate.check()) return done(common::fail(std::move(*blocked)));
    auto r = std::make_shared<Request>();
    r->payload = std::move(payload);
    r->replies = replies;
    r->done = std::move(done);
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
