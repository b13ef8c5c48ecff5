#pragma once
// Private to the HTTP layer: one client connection, from reading requests
// (with the header and body limits and time-outs) to writing the answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "logging/logger.hpp"
#include "request_context.hpp"
#include "server_impl.hpp"

namespace server {

inline constexpr size_t kHeaderLimit = 16 * 1024;

// Obsolete line folding (a header line that starts with a blank) within the
// header bytes received so far. Such requests are refused: intermediaries
// disagree about what they mean.
inline bool hasObsoleteFolding(std::string_view received) {
    size_t end = received.find("\r\n\r\n");
    std::string_view header = received.substr(0, end == std::string_view::npos ? received.size() : end + 2);
    for (size_t pos = header.find("\r\n"); pos != std::string_view::npos; pos = header.find("\r\n", pos + 2)) {
        if (pos + 2 < header.size() && (header[pos + 2] == ' ' || header[pos + 2] == '\t')) return true;
    }
    return false;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> srv) : stream_(std::move(socket)), srv_(std::move(srv)) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remoteHost_ = ep.address().to_string();
    }
    ~Session() { srv_->sessionEnded(this); }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }

    // Shutdown: closes the connection unless a request of it is being
    // handled or answered. A client that is still sending (or sends
    // nothing) does not hold up the exit.
    void closeUnlessHandling() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Receiving) self->close();
        });
    }

private:
    enum class State { Receiving, Handling, Answering };

    void readRequest() {
        if (srv_->stopping) return close();
        state_ = State::Receiving;
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(srv_->opt.bodyLimit);
        stream_.expires_after(srv_->opt.headerTimeout);
        parseHeader();
    }

    // The header is read here rather than by http::async_read_header so
    // that its bytes can be looked at as sent before the parser takes them:
    // the parser takes a header line only once it has seen the byte after
    // the line's CRLF, so a fold (CRLF and a blank) is always still in the
    // buffer when it is checked.
    void parseHeader() {
        std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (hasObsoleteFolding(received)) return sendError(http::status::bad_request);
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && parser_->is_header_done()) return onHeader();
        if (ec && ec != http::error::need_more) return onReadError(ec);
        if (buffer_.size() > kHeaderLimit) return sendError(http::status::request_header_fields_too_large);
        stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code rec, size_t n) {
            if (rec) {
                // The client closed before sending a request: nothing to answer.
                if (rec == net::error::eof && self->buffer_.size() == 0) return self->close();
                return self->onReadError(rec == net::error::eof ? http::error::partial_message : rec);
            }
            self->buffer_.commit(n);
            self->parseHeader();
        });
    }

    void onHeader() {
        auto& req = parser_->get();
        // HTTP/1.1 requests name exactly one Host; no request names two.
        size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return sendError(http::status::bad_request);
        auto len = parser_->content_length();
        if (len && *len > srv_->opt.bodyLimit) return sendError(http::status::payload_too_large);
        stream_.expires_after(srv_->opt.bodyTimeout);
        if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                if (wec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->onReadError(ec);
            self->dispatchRequest();
        });
    }

    void onReadError(beast::error_code ec) {
        if (ec == http::error::body_limit) return sendError(http::status::payload_too_large);
        if (ec == http::error::header_limit) return sendError(http::status::request_header_fields_too_large);
        // The client went away, was too slow, or the server is stopping:
        // nothing to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::bad_descriptor ||
            ec == http::error::partial_message) {
            return close();
        }
        sendError(http::status::bad_request);
    }

    void sendError(http::status status) {
        state_ = State::Answering;
        auto res = std::make_shared<Response>(status, 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set(http::field::connection, "close");
        res->body() = std::string(http::obsolete_reason(status));
        res->keep_alive(false);
        res->prepare_payload();
        stream_.expires_after(srv_->opt.bodyTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->lingeringClose();
        });
    }

    // After an error answer the client may still be sending (a body over the
    // limit): closing with unread data would reset the connection and could
    // destroy the answer in flight. So stop sending, read and drop what
    // arrives for a short while, then close.
    void lingeringClose() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);  // already gone: the read below ends at once
        stream_.expires_after(std::chrono::seconds(2));
        drain(0);
    }

    void drain(size_t dropped) {
        if (dropped > kMaxDrain) return close();
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
            if (ec) return self->close();
            self->drain(dropped + n);
        });
    }

    // The request goes through its steps on this connection's I/O loop as
    // long as nothing in them blocks: the steps with a starting form (the
    // rate limits, which wait for Redis by callback, and the steps that do
    // not block) run here and continue here; a request they end (refused)
    // or complete is answered from here. From the first step without such
    // a form, the rest of the chain runs on a worker.
    void dispatchRequest() {
        state_ = State::Handling;
        stream_.expires_never();
        request_ = parser_->release();
        ++srv_->inflight;
        exchange_.emplace(request_, remoteHost_);
        srv_->begin(*exchange_);
        advance();
    }

    void advance() {
        Exchange& x = *exchange_;
        if (srv_->waitPending(x)) {
            srv_->startWaiting(x, [self = shared_from_this()](std::optional<std::string> fault) {
                net::post(self->stream_.get_executor(), [self, fault = std::move(fault)] {
                    self->srv_->waited(*self->exchange_, fault);
                    self->advance();
                });
            });
            return;
        }
        if (srv_->decided(x)) {
            finishExchange();
            return answerExchange();
        }
        net::post(srv_->workers, [self = shared_from_this()] {
            self->srv_->runChain(*self->exchange_);
            self->finishExchange();
            net::post(self->stream_.get_executor(), [self] { self->answerExchange(); });
        });
    }

    void finishExchange() {
        try {
            srv_->finish(*exchange_);
        } catch (...) {
            // finish() contains its own faults; this is only reached when
            // not even a bare answer could be built. The connection goes.
            logRecovered("answer could not be built");
        }
    }

    void answerExchange() {
        std::optional<Response> answer = std::move(exchange_->answer);
        exchange_.reset();
        if (answer) return write(std::make_shared<Response>(std::move(*answer)));
        finishRequest();
        close();
    }

    void finishRequest() {
        if (--srv_->inflight == 0) {
            std::lock_guard lk(srv_->mu);
            srv_->cv.notify_all();
        }
    }

    void write(std::shared_ptr<Response> res) {
        state_ = State::Answering;
        if (srv_->stopping) res->keep_alive(false);
        stream_.expires_after(srv_->opt.bodyTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            self->finishRequest();
            if (ec || !res->keep_alive()) return self->close();
            self->readRequest();
        });
    }

    void close() {
        beast::error_code ec;
        // Errors here mean the socket is already gone; nothing to do.
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    static constexpr size_t kMaxDrain = 4 << 20;

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::array<char, 16384> scratch_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::optional<Exchange> exchange_;  // the request being handled
    std::string remoteHost_;
    std::shared_ptr<HttpServer::Impl> srv_;
    State state_ = State::Receiving;
};

}  // namespace server
