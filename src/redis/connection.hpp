#pragma once
// Private to the redis package: one connection to a Redis node
// (connection.cpp), and what the connections of one address share, which
// the pool builds on (transport.cpp).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <hiredis/hiredis.h>

#include "common/event_loop.hpp"
#include "transport.hpp"

namespace redis::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class TlsContext {
public:
    ssl::context ctx{ssl::context::tls_client};
};

using Clock = std::chrono::steady_clock;

// One round trip: its bytes, how many replies it waits for and who is told.
struct Request {
    std::string payload;
    size_t replies = 0;
    std::vector<Reply> got;
    RepliesCallback done;
    // Counted from the submission; a request sent again keeps it.
    Clock::time_point deadline = Clock::time_point::max();
    bool setup = false;        // AUTH/SELECT of a new connection
    bool retried = false;      // already sent once over a connection that broke
    bool reused = false;       // its connection had answered before it was sent
    uint64_t bytesAtSubmit = 0;
};

// The Redis I/O thread's io_context (transport.cpp).
asio::io_context& ioThreadContext();

// RESP: one command, appended to out.
void appendCommand(std::string& out, std::span<const std::string_view> args);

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
    const std::shared_ptr<Conns> shared = std::make_shared<Conns>(ioThreadContext());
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
    ~Conn();

    size_t load() const { return inflight_.size(); }
    bool dead() const { return dead_; }

    void start();
    void submit(std::shared_ptr<Request> r);

    // Commands submitted now go out in the write already queued.
    bool collecting() const { return flushQueued_; }

    // The connection is given up (the pool closes).
    void close(const common::Error& e) { fail(e, false); }

private:
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

    void connected();
    void becomeReady();

    // The write goes out once the loop has run what is ready now, so that
    // the commands of every request it serves meanwhile share it.
    void queueFlush();
    void flush();
    void read();

    // Hands every complete reply to its request; false when the connection
    // failed meanwhile.
    bool deliver();

    // One timer per connection, set to the earliest deadline it has seen
    // (a command's, counted from its submission, or the connect deadline
    // while connecting); when it fires it looks at the requests then, so a
    // reply does not have to move it.
    void armTimerBy(Clock::time_point deadline);
    void cancelTimer();
    void deadlineCheck();
    Clock::time_point earliestDeadline() const;
    std::string connectStepText(error_code ec);
    void dialFailed(error_code ec);
    void ioFailed(std::string_view what, error_code ec);
    void protocolError();

    // Ends the connection: every request waiting on it fails with e, except
    // those that may go once more over another connection.
    void fail(const common::Error& e, bool unreachable);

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
    Clock::time_point timerAt_ = Clock::time_point::max();
    uint64_t bytesSeen_ = 0;
    bool tcpUp_ = false, ready_ = false, writing_ = false, dead_ = false, answered_ = false,
         flushQueued_ = false;
};

}  // namespace redis::detail
