#pragma once
// Connections to one Redis node: RESP over TCP or TLS, pooled per address.
// Private to the redis package; keeps Asio out of every other header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/retry_gate.hpp"

namespace redis::detail {

using common::Result;
using common::Status;

// One RESP2 reply. Error replies are values here (the cluster layer reads
// MOVED and ASK from them); only transport failures are errors.
struct Reply {
    enum class Type { Status, Error, Integer, String, Nil, Array };
    Type type = Type::Nil;
    std::string str;  // Status, Error, String
    long long integer = 0;
    std::vector<Reply> elements;

    bool isError() const { return type == Type::Error; }
};

// The TLS settings shared by all connections of a client.
class TlsContext;
// Minimum TLS 1.2, peer verified against the CA certificates in caFile, or
// when it is empty the default trust store (which honours SSL_CERT_FILE and
// SSL_CERT_DIR).
Result<std::shared_ptr<TlsContext>> makeTlsContext(const std::string& caFile = "");

// What every new connection does before it is used, and how long a command
// may take.
struct ConnectSettings {
    std::string user;
    std::string password;  // AUTH when not empty; never printed
    int64_t db = 0;        // SELECT when not 0
    std::shared_ptr<TlsContext> tls;  // null: plain TCP
    // Writing a command and reading its reply; past it the command fails
    // like a lost connection (error kind Timeout).
    std::chrono::milliseconds commandTimeout{1000};
};

// After a connection could not be made or a command timed out, further
// commands to that address fail at once for this long.
inline constexpr std::chrono::milliseconds reconnectBackoff{1000};

// "host:port" (or "[v6]:port") split in two.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// The replies to the commands of one round trip, or the transport failure
// that ended it.
using Replies = Result<std::vector<Reply>>;
using RepliesCallback = std::function<void(Replies)>;

// A few connections to one address, opened on demand, on the process's Redis
// I/O thread, and a few more on each event loop (common::EventLoop) whose
// thread submits commands without waiting for them. Commands that callers
// issue at the same time are written together on one connection and their
// replies handed back in order (pipelining). Commands have the settings' deadline; a connection that
// misses one, or cannot be made, starts the reconnect back-off, within which
// commands fail at once.
class Pool {
public:
    // Connections per address: enough that one slow reply does not hold up
    // everything, few enough that commands issued together share a write.
    static constexpr size_t maxConnections = 2;

    Pool(std::string addr, std::shared_ptr<const ConnectSettings> settings);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Sends the commands together and calls done with their replies in
    // order: on the calling thread's event loop when it runs one and
    // onCallersLoop (pass false when the caller will wait for done), else on
    // the Redis I/O thread; at once on the calling thread during a
    // back-off. done must not block.
    void submit(std::span<const std::vector<std::string>> commands, bool onCallersLoop, RepliesCallback done);

    // Blocking forms for worker threads; never call them on the Redis I/O
    // thread.
    // Sends one command (after ASKING when asking) and returns its reply.
    Result<Reply> run(std::span<const std::string_view> args, bool asking = false);
    // Sends the commands together and returns their replies in order.
    Result<std::vector<Reply>> runMany(std::span<const std::vector<std::string>> commands);

    const std::string& addr() const { return addr_; }

    struct State;

private:
    void submitPayload(std::string payload, size_t replies, RepliesCallback done, bool onCallersLoop);
    Replies wait(std::string payload, size_t replies);

    std::string addr_;
    std::shared_ptr<State> state_;
};

// Runs f on the Redis I/O thread once delay has passed; f must not block.
void runOnIoThreadAfter(std::chrono::milliseconds delay, std::function<void()> f);
// Whether the calling thread is the Redis I/O thread, where nothing may wait
// for a reply.
bool onIoThread();

}  // namespace redis::detail
