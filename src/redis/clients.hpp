#pragma once
// The Client implementations: the commands are written once over `exec`,
// which the single-server and cluster clients route their own way.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/redis.hpp"
#include "transport.hpp"

namespace redis::detail {

class RespClient : public Client {
public:
    Result<std::string> Get(std::string_view key) override;
    Status Set(std::string_view key, std::string_view value) override;
    Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) override;
    Result<double> IncrByFloat(std::string_view key, double by) override;
    Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override;
    Result<bool> DelIfEquals(std::string_view key, std::string_view value) override;
    Status Ping() override;

protected:
    // Sends the command that concerns key; an error reply is a Reply, not an
    // error, so that callers can read it.
    virtual Result<Reply> exec(std::string_view key, std::span<const std::string_view> args) = 0;
    Result<Reply> exec(std::string_view key, std::initializer_list<std::string_view> args) {
        return exec(key, std::span<const std::string_view>(args.begin(), args.size()));
    }
};

// A batch command as the words sent to the server.
std::vector<std::string> batchWords(const Batch::Command& c);
// The result of a batch command from its reply, as the single command gives it.
Result<BatchValue> batchValue(Batch::Kind kind, Result<Reply> reply);

// The failure of a command whose redirect was not followed because too many
// waited for a helper thread.
inline constexpr std::string_view redirectNotFollowed = "redis: redirect not followed: too many wait for a helper thread";

std::unique_ptr<Client> makeClusterClient(std::vector<std::string> seeds, std::shared_ptr<const ConnectSettings> settings);

// c, with every failed command counted in the metrics.
std::unique_ptr<Client> countingErrors(std::unique_ptr<Client> c);

}  // namespace redis::detail
