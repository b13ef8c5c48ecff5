// One connection to a Redis node: connecting (TCP, TLS, AUTH and SELECT),
// pipelined writes, replies matched to their requests in order, deadlines,
// and the failure that ends it.
#include "connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace redis::detail {

using common::ErrorKind;

namespace {

constexpr auto connectTimeout = std::chrono::seconds(5);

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

}  // namespace

Pool::State::Conn::~Conn() {
    if (reader_) redisReaderFree(reader_);
}

void Pool::State::Conn::start() {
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
    armTimerBy(connectDeadline_);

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

void Pool::State::Conn::submit(std::shared_ptr<Request> r) {
    r->reused = answered_;
    r->bytesAtSubmit = bytesSeen_;
    armTimerBy(r->deadline);
    outbuf_ += r->payload;
    inflight_.push_back(std::move(r));
    if (ready_) queueFlush();
}

void Pool::State::Conn::connected() {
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

void Pool::State::Conn::becomeReady() {
    ready_ = true;
    // AUTH and SELECT are commands like the others from here: they have the
    // command deadline, and the commands behind them keep their own.
    if (!inflight_.empty() && inflight_.front()->setup) {
        inflight_.front()->deadline = Clock::now() + pool_->settings->commandTimeout;
    }
    cancelTimer();
    if (!inflight_.empty()) armTimerBy(earliestDeadline());
    read();
    flush();
}

void Pool::State::Conn::queueFlush() {
    if (flushQueued_ || dead_) return;
    flushQueued_ = true;
    asio::post(home_->ioc, [self = shared_from_this()] {
        self->flushQueued_ = false;
        self->flush();
    });
}

void Pool::State::Conn::flush() {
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

void Pool::State::Conn::read() {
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

bool Pool::State::Conn::deliver() {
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

Clock::time_point Pool::State::Conn::earliestDeadline() const {
    auto earliest = ready_ ? Clock::time_point::max() : connectDeadline_;
    for (const auto& r : inflight_) earliest = std::min(earliest, r->deadline);
    return earliest;
}

void Pool::State::Conn::armTimerBy(Clock::time_point deadline) {
    if (deadline >= timerAt_) return;
    timerAt_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->dead_) return;  // re-armed or cancelled
        self->timerAt_ = Clock::time_point::max();
        self->deadlineCheck();
    });
}

void Pool::State::Conn::deadlineCheck() {
    auto now = Clock::now();
    if (!ready_ && now >= connectDeadline_) {
        return fail(common::Error(ErrorKind::Timeout, connectStepText(asio::error::timed_out)), true);
    }
    if (!ready_) {
        // Still connecting: nothing has been written yet, so the commands
        // past their deadline fail alone and the connection goes on.
        std::vector<std::shared_ptr<Request>> expired;
        std::deque<std::shared_ptr<Request>> waiting;
        outbuf_.clear();
        for (auto& r : inflight_) {
            if (!r->setup && now >= r->deadline) {
                expired.push_back(std::move(r));
            } else {
                outbuf_ += r->payload;
                waiting.push_back(std::move(r));
            }
        }
        inflight_.swap(waiting);
        armTimerBy(earliestDeadline());
        common::Error e(ErrorKind::Timeout, connectStepText(asio::error::timed_out));
        for (auto& r : expired) r->done(common::fail(e));
        return;
    }
    if (inflight_.empty()) return;
    auto earliest = earliestDeadline();
    if (now < earliest) return armTimerBy(earliest);
    // Its reply may still come, behind the others': the connection goes, so
    // that no late reply is taken for another command's.
    const char* what = writing_ ? "write to" : "read from";
    fail(common::Error(ErrorKind::Timeout, fmt::format("redis: {} {}: i/o timeout", what, pool_->addr)), true);
}

void Pool::State::Conn::cancelTimer() {
    timerAt_ = Clock::time_point::max();
    timer_.cancel();
}

std::string Pool::State::Conn::connectStepText(error_code ec) {
    if (tcpUp_) return fmt::format("redis: TLS handshake with {}: {}", pool_->addr, ec.message());
    return fmt::format("redis: dial {}: {}", pool_->addr, ec.message());
}

void Pool::State::Conn::dialFailed(error_code ec) {
    fail(common::Error(ErrorKind::Unavailable, fmt::format("redis: dial {}: {}", pool_->addr, ec.message())), true);
}

void Pool::State::Conn::ioFailed(std::string_view what, error_code ec) {
    // A connection that had answered and fails before this request saw a
    // byte was most likely closed by the server while idle: not a sign
    // that the address is unreachable.
    fail(common::Error(ErrorKind::Unavailable, fmt::format("redis: {} {}: {}", what, pool_->addr, ec.message())),
         !answered_);
}

void Pool::State::Conn::protocolError() {
    fail(common::Error(ErrorKind::Other, fmt::format("redis: protocol error from {}: {}", pool_->addr, reader_->errstr)),
         false);
}

void Pool::State::Conn::fail(const common::Error& e, bool unreachable) {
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

}  // namespace redis::detail
