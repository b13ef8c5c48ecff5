// Placeholder until the client lands: every command fails.
#include "redis/redis.hpp"

namespace redis {
namespace {
struct NoClient : Client {
    static common::Error err() { return common::Error(common::ErrorKind::Unavailable, "redis: client not configured"); }
    Result<std::string> Get(std::string_view) override { return common::fail(err()); }
    Status Set(std::string_view, std::string_view) override { return common::fail(err()); }
    Result<bool> SetNX(std::string_view, std::string_view, std::chrono::seconds) override { return common::fail(err()); }
    Result<double> IncrByFloat(std::string_view, double) override { return common::fail(err()); }
    Result<bool> Expire(std::string_view, std::chrono::seconds) override { return common::fail(err()); }
    Status Ping() override { return common::fail(err()); }
};
}  // namespace
Client& GetRedis() {
    static NoClient c;
    return c;
}
Result<bool> GetRedisLockWithValue(std::string_view, std::chrono::seconds, std::string_view) { return common::fail(NoClient::err()); }
Status CheckRedisConnection() { return GetRedis().Ping(); }
std::unique_ptr<Client> newClientFromEnv() { return std::make_unique<NoClient>(); }
std::unique_ptr<Client> replaceClientForTesting(std::unique_ptr<Client>) { return nullptr; }
}  // namespace redis
