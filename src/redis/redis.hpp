#pragma once
// The process's one Redis client (single server or cluster, TLS unless
// skipTLS), created on first use from the redis* variables, plus the lock
// primitive and the health check built on it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace redis {

using common::Result;
using common::Status;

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
    virtual Status Ping() = 0;
};

// The shared client, created on the first call.
Client& GetRedis();

// SET lock value NX EX timeout, then GET lock: true when this call set the
// key and the value read back is value.
Result<bool> GetRedisLockWithValue(std::string_view lock, std::chrono::seconds lockTimeout, std::string_view value);

// Empty when the server or cluster answers PING.
Status CheckRedisConnection();

// Builds a client from the current environment (what GetRedis does once).
// For tests that need a fresh client.
std::unique_ptr<Client> newClientFromEnv();

// Replaces the shared client (tests only); returns the previous one.
std::unique_ptr<Client> replaceClientForTesting(std::unique_ptr<Client> c);

}  // namespace redis
