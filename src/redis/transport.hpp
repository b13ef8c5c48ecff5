#pragma once
// Connections to one Redis node: RESP over TCP or TLS, pooled per address.
// Private to the redis package; keeps Asio out of every other header.
#include <chrono>
#include <cstdint>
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
// Minimum TLS 1.2, peer verified against the default trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR).
Result<std::shared_ptr<TlsContext>> makeTlsContext();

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

// Idle connections to one address, opened on demand. A connection that saw a
// transport failure is dropped; at most maxIdle are kept for reuse. Commands
// have the settings' deadline, and a failure to reach the address starts the
// reconnect back-off.
class Pool {
public:
    // As many as the worker threads that may each be waiting for a command,
    // so that a busy service reuses its connections instead of opening and
    // closing one per command.
    static constexpr size_t maxIdle = 64;

    Pool(std::string addr, std::shared_ptr<const ConnectSettings> settings);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Sends one command (after ASKING when asking) and returns its reply.
    Result<Reply> run(std::span<const std::string_view> args, bool asking = false);
    // Sends the commands together over one connection and returns their
    // replies in order.
    Result<std::vector<Reply>> runMany(std::span<const std::vector<std::string>> commands);

    const std::string& addr() const { return addr_; }

private:
    class Conn;
    // Writes the payload and reads that many replies, with the retry and
    // back-off rules of every command.
    Result<std::vector<Reply>> roundTrip(std::string_view payload, size_t replies);
    void release(std::unique_ptr<Conn> c);
    // Starts the back-off after a failure to reach the address.
    void unreachable(const common::Error& e);

    std::string addr_;
    std::shared_ptr<const ConnectSettings> settings_;
    common::RetryGate gate_{reconnectBackoff};
    std::mutex mu_;
    std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace redis::detail
