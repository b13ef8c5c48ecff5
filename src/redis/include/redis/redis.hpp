#pragma once
// The process's one Redis client (single server or cluster, TLS unless
// skipTLS), created on first use from the redis* variables, plus the lock
// primitive and the health check built on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/current.hpp"
#include "common/error.hpp"

namespace redis {

using common::Result;
using common::Status;

// Commands to be sent together: to a single server in one round trip.
class Batch {
public:
    enum class Kind { Get, IncrByFloat, Expire, Set, SetNX };
    struct Command {
        Kind kind;
        std::string key;
        double by = 0;                 // IncrByFloat
        std::chrono::seconds ttl{0};   // Expire, SetNX
        std::string value;             // Set, SetNX
    };
    // Each returns the position of the command's result.
    size_t Get(std::string_view key);
    size_t IncrByFloat(std::string_view key, double by);
    size_t Expire(std::string_view key, std::chrono::seconds ttl);
    size_t Set(std::string_view key, std::string_view value);
    size_t SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl);
    const std::vector<Command>& commands() const { return commands_; }

private:
    size_t add(Command c);
    std::vector<Command> commands_;
};

// What one command of a batch gave: the text of a GET, the new value of an
// INCRBYFLOAT, the flag of an EXPIRE or a SET NX (true for a plain SET); or the error the command alone would
// have given.
using BatchValue = std::variant<std::string, double, bool>;
using BatchResults = std::vector<Result<BatchValue>>;
using BatchCallback = std::function<void(BatchResults)>;

// The commands the service uses. Safe for concurrent use. A missing key is
// the error kind RedisNil with the text "redis: nil".
class Client {
public:
    virtual ~Client() = default;
    virtual Result<std::string> Get(std::string_view key) = 0;
    virtual Status Set(std::string_view key, std::string_view value) = 0;
    // SET key value NX EX seconds: true when the key was set.
    virtual Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) = 0;
    virtual Result<double> IncrByFloat(std::string_view key, double by) = 0;
    virtual Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) = 0;
    // Deletes key only while it holds value, in one step on the server (a
    // script): true when it was deleted.
    virtual Result<bool> DelIfEquals(std::string_view key, std::string_view value) = 0;
    virtual Status Ping() = 0;
    // Runs the batch's commands and returns one result per command, in
    // order. Without an override, one command after another.
    virtual BatchResults Exec(const Batch& batch);
    // Whether ExecAsync sends without blocking the calling thread.
    virtual bool HasAsyncExec() const { return false; }
    // Sends the batch and calls done with Exec's results. With
    // HasAsyncExec, the calling thread does not wait: done runs on the
    // Redis I/O thread (or at once, when the commands fail at once; or on a
    // thread of the client's own, when the batch needs a blocking step) and
    // must not block. Without it, this is Exec followed by done, for
    // threads that may block.
    virtual void ExecAsync(const Batch& batch, BatchCallback done) { done(Exec(batch)); }
};

// Whether a command failed for a reason that says nothing about the node that
// holds its key: a cluster that refuses every command while one of its
// masters is failed ("CLUSTERDOWN The cluster is down": the masters learn of
// a failure, and of its end, a few milliseconds apart, so one may refuse
// while another serves), or a redirect this client did not follow (too many
// waiting for it, or the nodes kept sending it on). The node that holds the
// key is up and serving it, or will be as soon as the cluster agrees.
bool FailedElsewhere(const common::Error& e);

// The client made from the environment (with the error counting), which
// GetRedis creates on first use unless another client is current.
struct DefaultClient {
    static std::shared_ptr<Client> make();
};
// The process's client (see common::Current).
using CurrentClient = common::Current<Client, DefaultClient>;

// The current client.
Client& GetRedis();

// SET lock value NX EX timeout, then GET lock: true when this call set the
// key and the value read back is value.
Result<bool> GetRedisLockWithValue(std::string_view lock, std::chrono::seconds lockTimeout, std::string_view value);
// Lets go of a lock taken with value; one held by another value is left
// alone. true when it was this value's.
Result<bool> ReleaseRedisLock(std::string_view lock, std::string_view value);

// Empty when the server or cluster answers PING.
Status CheckRedisConnection();

// Builds a client from the current environment (what GetRedis does once).
// For tests that need a fresh client.
std::unique_ptr<Client> newClientFromEnv();

// How the client connects, as worked out from the environment.
enum class Mode { None, Single, Cluster };
struct Options {
    Mode mode = Mode::None;
    std::vector<std::string> addrs;  // one address unless Cluster
    std::string user;
    std::string password;
    int64_t db = 0;  // Single only
    bool tls = true;
    std::string tlsCA;  // REDIS_TLS_CA: CA certificates that verify the server; empty: system roots
    // REDIS_COMMAND_TIMEOUT: how long one command may take.
    std::chrono::milliseconds commandTimeout{1000};
};

// Reads the redis*, skipTLS, REDIS_TLS_CA and REDIS_COMMAND_TIMEOUT variables
// and writes the creation log lines.
Options generateRedisOptions();

// A client for the options; nothing is connected until the first command.
std::unique_ptr<Client> newClient(const Options& opts);

// The cluster hash slot of a key (CRC16 of the key or of its {hash tag}).
uint16_t keySlot(std::string_view key);

}  // namespace redis
