#include "redis/transport.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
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

// One connection: its own io_context, run by the calling thread until the
// step at hand is done or its deadline has passed, and a RESP reader.
class Pool::Conn {
public:
    Conn() : reader_(redisReaderCreate()) {}
    ~Conn() {
        if (reader_) redisReaderFree(reader_);
    }

    bool broken = false;    // a transport failure happened: do not reuse
    bool received = false;  // some byte of the current exchange arrived

    Status connect(const std::string& addr, const ConnectSettings& s) {
        addr_ = addr;
        if (!reader_) return common::fail(ErrorKind::Other, "redis: out of memory");
        auto hp = splitHostPort(addr);
        if (!hp) return common::fail(hp.error());
        const auto& [host, port] = *hp;
        auto deadline = std::chrono::steady_clock::now() + connectTimeout;

        if (s.tls) tls_.emplace(io_, s.tls->ctx);
        tcp::socket& sock = tls_ ? tls_->next_layer() : plain_;

        tcp::resolver resolver(io_);
        tcp::resolver::results_type endpoints;
        error_code ec = wait(
            deadline,
            [&](auto done) {
                resolver.async_resolve(host, port, [&, done](error_code e, tcp::resolver::results_type r) {
                    endpoints = std::move(r);
                    done(e);
                });
            },
            [&] { resolver.cancel(); });
        if (ec) return dialError(addr, ec);

        ec = wait(
            deadline,
            [&](auto done) {
                asio::async_connect(sock, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
            },
            [&] {
                error_code ignored;  // closing only cancels the pending connect
                sock.close(ignored);
            });
        if (ec) return dialError(addr, ec);
        sock.set_option(tcp::no_delay(true), ec);  // best effort: only latency depends on it
        enableKeepalive(sock);

        if (tls_) {
            if (auto st = handshake(addr, host, deadline); !st) return st;
        }

        if (!s.password.empty()) {
            std::vector<std::string_view> auth{"AUTH"};
            if (!s.user.empty()) auth.push_back(s.user);
            auth.push_back(s.password);
            if (auto st = setupCommand(auth, deadline); !st) return st;
        }
        if (s.db != 0) {
            std::string db = std::to_string(s.db);
            std::string_view select[] = {"SELECT", db};
            if (auto st = setupCommand(select, deadline); !st) return st;
        }
        return {};
    }

    // Writes the payload and reads `replies` replies before the deadline.
    Result<std::vector<Reply>> exchange(std::string_view payload, size_t replies,
                                        std::chrono::steady_clock::time_point deadline) {
        received = false;
        error_code ec = wait(
            deadline,
            [&](auto done) {
                auto written = [done](error_code e, size_t) { done(e); };
                if (tls_) asio::async_write(*tls_, asio::buffer(payload), written);
                else asio::async_write(plain_, asio::buffer(payload), written);
            },
            [&] { abandon(); });
        if (ec) return ioError("write to", ec);
        std::vector<Reply> out;
        out.reserve(replies);
        for (size_t i = 0; i < replies; ++i) {
            auto r = readReply(deadline);
            if (!r) return common::fail(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }

private:
    template <class Start, class Cancel>
    error_code wait(std::chrono::steady_clock::time_point deadline, Start start, Cancel cancel) {
        bool done = false;
        error_code result;
        start([&](error_code e) {
            done = true;
            result = e;
        });
        io_.restart();
        io_.run_until(deadline);
        if (!done) {
            cancel();
            io_.restart();
            io_.run();  // lets the cancelled operation complete
            return asio::error::timed_out;
        }
        return result;
    }

    Status handshake(const std::string& addr, const std::string& host, std::chrono::steady_clock::time_point deadline) {
        SSL* ssl = tls_->native_handle();
        error_code ec;
        asio::ip::make_address(host, ec);
        if (ec) {
            // A host name: send it as SNI and require it in the certificate.
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        }
        ec = wait(
            deadline,
            [&](auto done) { tls_->async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); }); },
            [&] {
                error_code ignored;  // closing only cancels the pending handshake
                tls_->next_layer().close(ignored);
            });
        if (!ec) return {};
        broken = true;
        std::string text = fmt::format("redis: TLS handshake with {}: {}", addr, ec.message());
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
        return common::fail(ec == asio::error::timed_out ? ErrorKind::Timeout : ErrorKind::Unavailable, std::move(text));
    }

    Status setupCommand(std::span<const std::string_view> args, std::chrono::steady_clock::time_point deadline) {
        std::string payload;
        appendCommand(payload, args);
        auto r = exchange(payload, 1, deadline);
        if (!r) return common::fail(r.error());
        if (const Reply& reply = r->front(); reply.isError()) {
            broken = true;
            return common::fail(ErrorKind::Other, reply.str);
        }
        return {};
    }

    Result<Reply> readReply(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            void* out = nullptr;
            if (redisReaderGetReply(reader_, &out) != REDIS_OK) {
                broken = true;
                return common::fail(ErrorKind::Other, fmt::format("redis: protocol error from {}: {}", addr_, reader_->errstr));
            }
            if (out != nullptr) {
                Reply r = convert(static_cast<redisReply*>(out));
                freeReplyObject(out);
                return r;
            }
            size_t n = 0;
            error_code ec = wait(
                deadline,
                [&](auto done) {
                    auto got = [&n, done](error_code e, size_t k) {
                        n = k;
                        done(e);
                    };
                    if (tls_) tls_->async_read_some(asio::buffer(buf_), got);
                    else plain_.async_read_some(asio::buffer(buf_), got);
                },
                [&] { abandon(); });
            if (ec) return ioError("read from", ec);
            received = true;
            if (redisReaderFeed(reader_, buf_.data(), n) != REDIS_OK) {
                broken = true;
                return common::fail(ErrorKind::Other, fmt::format("redis: protocol error from {}: {}", addr_, reader_->errstr));
            }
        }
    }

    // A step past its deadline: the connection cannot be used any more, so
    // closing it is what cancels the step.
    void abandon() {
        error_code ignored;
        (tls_ ? tls_->next_layer() : plain_).close(ignored);
    }

    std::unexpected<common::Error> ioError(std::string_view what, error_code ec) {
        broken = true;
        if (ec == asio::error::timed_out) {
            return common::fail(ErrorKind::Timeout, fmt::format("redis: {} {}: i/o timeout", what, addr_));
        }
        return common::fail(ErrorKind::Unavailable, fmt::format("redis: {} {}: {}", what, addr_, ec.message()));
    }

    std::unexpected<common::Error> dialError(const std::string& addr, error_code ec) {
        broken = true;
        ErrorKind kind = ec == asio::error::timed_out ? ErrorKind::Timeout : ErrorKind::Unavailable;
        return common::fail(kind, fmt::format("redis: dial {}: {}", addr, ec.message()));
    }

    std::string addr_;
    asio::io_context io_{1};
    tcp::socket plain_{io_};
    std::optional<ssl::stream<tcp::socket>> tls_;
    redisReader* reader_;
    std::array<char, 16 * 1024> buf_;
};

Pool::Pool(std::string addr, std::shared_ptr<const ConnectSettings> settings)
    : addr_(std::move(addr)), settings_(std::move(settings)) {}

Pool::~Pool() = default;

Result<Reply> Pool::run(std::span<const std::string_view> args, bool asking) {
    std::string payload;
    if (asking) {
        std::string_view askingCmd[] = {"ASKING"};
        appendCommand(payload, askingCmd);
    }
    appendCommand(payload, args);
    auto replies = roundTrip(payload, asking ? 2 : 1);
    if (!replies) return common::fail(std::move(replies.error()));
    // After ASKING, its own error reply (if any) is the answer.
    if (replies->front().isError()) return std::move(replies->front());
    return std::move(replies->back());
}

Result<std::vector<Reply>> Pool::runMany(std::span<const std::vector<std::string>> commands) {
    std::string payload;
    std::vector<std::string_view> args;
    for (const auto& cmd : commands) {
        args.assign(cmd.begin(), cmd.end());
        appendCommand(payload, args);
    }
    return roundTrip(payload, commands.size());
}

Result<std::vector<Reply>> Pool::roundTrip(std::string_view payload, size_t replies) {
    if (auto blocked = gate_.check()) return common::fail(std::move(*blocked));
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Conn> c;
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                c = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        bool reused = c != nullptr;
        if (!c) {
            c = std::make_unique<Conn>();
            if (auto st = c->connect(addr_, *settings_); !st) {
                unreachable(st.error());
                return common::fail(st.error());
            }
        }
        auto r = c->exchange(payload, replies, std::chrono::steady_clock::now() + settings_->commandTimeout);
        if (r) {
            gate_.succeeded();
            release(std::move(c));
            return r;
        }
        // An idle connection that fails at once, before any answer arrives,
        // was most likely closed by the server while it waited (a restart,
        // an idle time-out): the commands go once more over a new
        // connection. Commands past their deadline are not sent again: the
        // server may be frozen, and the caller has waited long enough.
        bool timedOut = r.error().is(ErrorKind::Timeout);
        if (reused && !c->received && attempt == 0 && !timedOut) continue;
        if (timedOut || !reused) unreachable(r.error());
        return r;
    }
}

void Pool::unreachable(const common::Error& e) {
    gate_.failed(e);
    // Connections that waited beside the failed one are most likely no
    // better; the next attempt starts afresh.
    std::vector<std::unique_ptr<Conn>> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(idle_);
}

void Pool::release(std::unique_ptr<Conn> c) {
    std::lock_guard lk(mu_);
    if (idle_.size() < maxIdle) idle_.push_back(std::move(c));
    // Otherwise the connection closes here; closing a socket never blocks.
}

}  // namespace redis::detail
