/*
 * Builds a Redis client from environment settings, turns typed calls into command words and turns
 * the replies back into typed results. generateRedisOptions reads the variables, and newClient
 * chooses from them a client for one node, a cluster client, or one that answers with a stored
 * error. A typed call on a RespClient makes its words, passes them to the virtual exec and hands
 * the reply to a decoder such as getReply. Batches use the same decoders through batchWords and
 * batchValue, matching results to commands by position. The lock helpers at the end work on the
 * shared client from GetRedis.
 */
#include "redis/redis.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clients.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"

namespace redis {

using common::ErrorKind;
using detail::Reply;

namespace {

// A server error keeps its text unchanged, because FailedElsewhere later recognises replies such
// as "MOVED " by their first words. Only a reply of the wrong type gets a message made here.
common::Error unexpectedReply(std::string_view command, const Reply& r) {
    if (r.isError()) return common::Error(ErrorKind::Other, r.str);
    return common::Error(ErrorKind::Other, fmt::format("redis: unexpected reply to {}", command));
}

// Nil is tested before the type check, so a missing key becomes RedisNil while a key holding an
// empty string is a success.
Result<std::string> getReply(Result<Reply> r) {
    if (!r) return common::fail(r.error());
    if (r->type == Reply::Type::Nil) return common::fail(ErrorKind::RedisNil, "redis: nil");
    if (r->type != Reply::Type::String) return common::fail(unexpectedReply("GET", *r));
    return std::move(r->str);
}

// The server sends the new value as a string, for example "10.5", so it is parsed here. Text that
// is not a number fails with Parse, apart from server errors, which are Other.
Result<double> incrByFloatReply(Result<Reply> r) {
    if (!r) return common::fail(r.error());
    if (r->type != Reply::Type::String) return common::fail(unexpectedReply("INCRBYFLOAT", *r));
    auto v = common::parseDouble(r->str);
    if (!v) return common::fail(ErrorKind::Parse, fmt::format("redis: INCRBYFLOAT returned {}", common::quote(r->str)));
    return *v;
}

Result<bool> expireReply(Result<Reply> r) {
    if (!r) return common::fail(r.error());
    if (r->type != Reply::Type::Integer) return common::fail(unexpectedReply("EXPIRE", *r));
    // Redis answers 1 when the expiry was set and 0 when it was not, as for a missing key, so a
    // missing key gives false and not an error.
    return r->integer == 1;
}

Status setReply(Result<Reply> r) {
    if (!r) return common::fail(r.error());
    if (r->type != Reply::Type::Status) return common::fail(unexpectedReply("SET", *r));
    return {};
}

// SET ... NX: true when the key was set.
Result<bool> setNXReply(Result<Reply> r) {
    if (!r) return common::fail(r.error());
    // With NX, nil means the key already existed. That is a normal outcome here, unlike in
    // getReply, where nil is an error.
    if (r->type == Reply::Type::Nil) return false;
    if (r->type != Reply::Type::Status) return common::fail(unexpectedReply("SET", *r));
    return true;
}

// Lifts a typed result into the common batch type, passing an error through unchanged.
template <class T>
Result<BatchValue> asValue(Result<T> r) {
    if (!r) return common::fail(std::move(r.error()));
    return BatchValue(std::move(*r));
}

// Every command fails with the same error: no address was configured, or
// the client could not be set up.
class ErrorClient : public Client {
public:
    // Exec is not overridden, so a batch goes through Client::Exec and yields this error once per
    // command, keeping the result positions valid.
    explicit ErrorClient(common::Error e) : err_(std::move(e)) {}
    Result<std::string> Get(std::string_view) override { return common::fail(err_); }
    Status Set(std::string_view, std::string_view) override { return common::fail(err_); }
    Result<bool> SetNX(std::string_view, std::string_view, std::chrono::seconds) override { return common::fail(err_); }
    Result<double> IncrByFloat(std::string_view, double) override { return common::fail(err_); }
    Result<bool> Expire(std::string_view, std::chrono::seconds) override { return common::fail(err_); }
    Result<bool> DelIfEquals(std::string_view, std::string_view) override { return common::fail(err_); }
    Status Ping() override { return common::fail(err_); }

private:
    common::Error err_;
};

// Client for one node. All keys live there, so exec ignores its key argument and a whole batch
// travels in one round trip.
class SingleClient : public detail::RespClient {
public:
    SingleClient(std::string addr, std::shared_ptr<const detail::ConnectSettings> settings)
        : pool_(std::move(addr), std::move(settings)) {}

    BatchResults Exec(const Batch& batch) override {
        // kinds and words walk the batch in the same order, so reply i is decoded by kind i.
        return results(kinds(batch), pool_.runMany(words(batch)));
    }

    bool HasAsyncExec() const override { return true; }
    void ExecAsync(const Batch& batch, BatchCallback done) override {
        // The callback owns its copy of the kinds, since the caller's batch may be gone when the
        // replies arrive. The words need no such care, as submit turns them into a payload before
        // it returns. done may run before ExecAsync returns, for an empty batch or during a
        // back-off.
        pool_.submit(words(batch), true, [kinds = kinds(batch), done = std::move(done)](detail::Replies replies) {
            done(results(kinds, std::move(replies)));
        });
    }

protected:
    // Blocks the calling thread until the reply or a failure arrives, and fails at once on the
    // Redis I/O thread.
    Result<Reply> exec(std::string_view, std::span<const std::string_view> args) override { return pool_.run(args); }

private:
    static std::vector<std::vector<std::string>> words(const Batch& batch) {
        std::vector<std::vector<std::string>> commands;
        commands.reserve(batch.commands().size());
        for (const auto& c : batch.commands()) commands.push_back(detail::batchWords(c));
        return commands;
    }
    static std::vector<Batch::Kind> kinds(const Batch& batch) {
        std::vector<Batch::Kind> out;
        out.reserve(batch.commands().size());
        for (const auto& c : batch.commands()) out.push_back(c.kind);
        return out;
    }
    static BatchResults results(const std::vector<Batch::Kind>& kinds, detail::Replies replies) {
        BatchResults out;
        out.reserve(kinds.size());
        for (size_t i = 0; i < kinds.size(); ++i) {
            // A transport failure has no separate replies, so its error is copied to each command:
            // three commands give three equal errors. An error reply from the server affects only
            // its own entry.
            Result<Reply> r = replies ? Result<Reply>(std::move((*replies)[i])) : common::fail(replies.error());
            out.push_back(detail::batchValue(kinds[i], std::move(r)));
        }
        return out;
    }

    detail::Pool pool_;
};


std::vector<std::string> splitAddrs(std::string_view list) {
    std::vector<std::string> out;
    // Each piece is copied, so the result does not depend on the storage behind list.
    for (std::string_view addr : common::split(list, ';')) out.emplace_back(addr);
    return out;
}


}  // namespace

// Returns the command's position, which is also the index of its result after Exec. The first
// command gets 0, the second 1.
size_t Batch::add(Command c) {
    commands_.push_back(std::move(c));
    return commands_.size() - 1;
}
size_t Batch::Get(std::string_view key) { return add({Kind::Get, std::string(key)}); }
size_t Batch::IncrByFloat(std::string_view key, double by) { return add({Kind::IncrByFloat, std::string(key), by}); }
size_t Batch::Expire(std::string_view key, std::chrono::seconds ttl) {
    return add({Kind::Expire, std::string(key), 0, ttl});
}
size_t Batch::Set(std::string_view key, std::string_view value) {
    // The 0 and {} fill the increment and ttl, which come before the value in Command and are not
    // read for a plain SET.
    return add({Kind::Set, std::string(key), 0, {}, std::string(value)});
}
size_t Batch::SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
    return add({Kind::SetNX, std::string(key), 0, ttl, std::string(value)});
}

// Fallback that runs the commands one after another through the virtual methods. A failed command
// does not stop the later ones, and each adds exactly one result, so the indexes from Batch::add
// stay valid.
BatchResults Client::Exec(const Batch& batch) {
    BatchResults out;
    out.reserve(batch.commands().size());
    for (const auto& c : batch.commands()) {
        switch (c.kind) {
            case Batch::Kind::Get: out.push_back(asValue(Get(c.key))); break;
            case Batch::Kind::IncrByFloat: out.push_back(asValue(IncrByFloat(c.key, c.by))); break;
            case Batch::Kind::Expire: out.push_back(asValue(Expire(c.key, c.ttl))); break;
            case Batch::Kind::Set: {
                auto st = Set(c.key, c.value);
                // A Status carries no value, so success is recorded as true, as batchValue does.
                out.push_back(st ? Result<BatchValue>(true) : common::fail(st.error()));
                break;
            }
            case Batch::Kind::SetNX: out.push_back(asValue(SetNX(c.key, c.value, c.ttl))); break;
        }
    }
    return out;
}

namespace detail {

// Gives the same words as the RespClient methods for the same command. A change to one form has to
// be made in the other too, or batched and single calls will differ.
std::vector<std::string> batchWords(const Batch::Command& c) {
    switch (c.kind) {
        case Batch::Kind::Get: return {"GET", c.key};
        case Batch::Kind::IncrByFloat: return {"INCRBYFLOAT", c.key, common::formatDecimal(c.by)};
        case Batch::Kind::Expire: return {"EXPIRE", c.key, std::to_string(c.ttl.count())};
        case Batch::Kind::Set: return {"SET", c.key, c.value};
        case Batch::Kind::SetNX:
            // Redis rejects an EX of zero, so a ttl of zero or less leaves EX out and the key does
            // not expire. A ttl of 30 gives SET key value NX EX 30; a ttl of 0 gives SET key value
            // NX.
            if (c.ttl.count() > 0) return {"SET", c.key, c.value, "NX", "EX", std::to_string(c.ttl.count())};
            return {"SET", c.key, c.value, "NX"};
    }
    return {};
}

// Counterpart of batchWords: the kind that produced the words must be the one used to decode the
// reply, since a reply does not say which command it answers.
Result<BatchValue> batchValue(Batch::Kind kind, Result<Reply> reply) {
    switch (kind) {
        case Batch::Kind::Get: return asValue(getReply(std::move(reply)));
        case Batch::Kind::IncrByFloat: return asValue(incrByFloatReply(std::move(reply)));
        case Batch::Kind::Expire: return asValue(expireReply(std::move(reply)));
        case Batch::Kind::Set: {
            auto st = setReply(std::move(reply));
            if (!st) return common::fail(st.error());
            return BatchValue(true);
        }
        case Batch::Kind::SetNX: return asValue(setNXReply(std::move(reply)));
    }
    return common::fail("redis: unknown batch command");
}

// The key goes to exec twice: once on its own, for implementations that need to know which key is
// concerned, and once among the words sent.
Result<std::string> RespClient::Get(std::string_view key) { return getReply(exec(key, {"GET", key})); }

Status RespClient::Set(std::string_view key, std::string_view value) { return setReply(exec(key, {"SET", key, value})); }

Result<bool> RespClient::SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
    // Kept in a named string because the words are only views, and the text must live until exec
    // returns.
    std::string seconds = std::to_string(ttl.count());
    return setNXReply(ttl.count() > 0 ? exec(key, {"SET", key, value, "NX", "EX", seconds})
                                      : exec(key, {"SET", key, value, "NX"}));
}

Result<double> RespClient::IncrByFloat(std::string_view key, double by) {
    std::string amount = common::formatDecimal(by);
    return incrByFloatReply(exec(key, {"INCRBYFLOAT", key, amount}));
}

Result<bool> RespClient::Expire(std::string_view key, std::chrono::seconds ttl) {
    std::string seconds = std::to_string(ttl.count());
    return expireReply(exec(key, {"EXPIRE", key, seconds}));
}

Result<bool> RespClient::DelIfEquals(std::string_view key, std::string_view value) {
    // GET and DEL in one script, so that a key that lapsed and was taken by
    // another holder between the two is never deleted.
    static constexpr std::string_view kScript =
        "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
    // The "1" is the number of keys, which makes key KEYS[1] and value ARGV[1] in the script.
    auto r = exec(key, {"EVAL", kScript, "1", key, value});
    if (!r) return common::fail(r.error());
    if (r->type != Reply::Type::Integer) return common::fail(unexpectedReply("EVAL", *r));
    // DEL returns 1 when it removed the key. A missing key or a different value gives 0, hence
    // false without an error.
    return r->integer == 1;
}

Status RespClient::Ping() {
    // PING concerns no key, so the key is empty. Any status reply counts as healthy; an error
    // reply fails with the server's text.
    auto r = exec("", {"PING"});
    if (!r) return common::fail(r.error());
    if (r->type != Reply::Type::Status) return common::fail(unexpectedReply("PING", *r));
    return {};
}

}  // namespace detail

bool FailedElsewhere(const common::Error& e) {
    // Unavailable also covers cases such as a closed client or no configured address, so the text
    // has to match as well.
    if (e.is(ErrorKind::Unavailable)) return e.what() == detail::redirectNotFollowed;
    if (!e.is(ErrorKind::Other)) return false;
    // Error replies come as their text. Not "CLUSTERDOWN Hash slot not
    // served": that slot has no master at all.
    const std::string& t = e.what();
    // The trailing space matches the whole word, as in "MOVED 3999 host:port". This relies on
    // unexpectedReply passing on the server's text unchanged.
    return t.starts_with("CLUSTERDOWN The cluster is down") || t.starts_with("MOVED ") || t.starts_with("ASK ");
}

Options generateRedisOptions() {
    Options o;
    std::string dbText = common::getEnv("redisDB");
    // Text that does not parse is only logged, and o.db keeps its initial value.
    if (auto db = common::parseInt64(dbText)) {
        o.db = *db;
    } else {
        logging::Printf("Error parsing redis db. defaulting to 0. Error {}\n", common::atoiError(dbText));
    }
    std::string skipTLS = common::toLower(common::trimSpace(common::getEnv("skipTLS")));
    // TLS stays on unless it is switched off explicitly: " TRUE " and "1" turn it off, while
    // "yes", "0" or nothing leave it on.
    o.tls = !(skipTLS == "true" || skipTLS == "1");
    o.tlsCA = common::getEnv("REDIS_TLS_CA");
    o.user = common::getEnv("redisUser");
    o.password = common::getEnv("redisPass");
    if (std::string timeout = common::getEnv("REDIS_COMMAND_TIMEOUT"); !timeout.empty()) {
        auto d = common::parseDuration(common::trimSpace(timeout));
        // Less than a millisecond is refused because the cast below cuts off fractions: 500
        // microseconds would become 0 and leave commands no time at all. 1500 microseconds becomes
        // 1ms.
        if (d && *d >= std::chrono::milliseconds(1)) {
            o.commandTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
        } else {
            logging::Printf("Warning: REDIS_COMMAND_TIMEOUT {} is not a duration such as 1s or 500ms, using {}ms\n",
                            common::quote(timeout), o.commandTimeout.count());
        }
    }
    if (o.tls) logging::Printf("\n-----REDIS-INIT: Using SSL\n\n");

    std::string clusterAddrs(common::trimSpace(common::getEnv("redisClusterAddrs")));
    std::string addr(common::trimSpace(common::getEnv("redisAddr")));
    // The cluster list wins when both address variables are set.
    if (!clusterAddrs.empty()) {
        o.addrs = splitAddrs(clusterAddrs);
        logging::Printf("\n-----REDIS-INIT: Creating clustered instance\n");
        logging::Printf("Cluster Addrs: [{}]\n\n", fmt::join(o.addrs, " "));
        // One address is served by a plain connection to that node.
        o.mode = o.addrs.size() == 1 ? Mode::Single : Mode::Cluster;
        // Cluster nodes offer only database 0. The reset matters for a single listed address too,
        // since Single mode passes db on to the connection, which would then send SELECT.
        o.db = 0;
    } else if (!addr.empty()) {
        logging::Printf("\n-----REDIS-INIT: Creating standalone instance\n");
        logging::Printf("Standalone Addr: {}\n\n", addr);
        o.addrs = {addr};
        o.mode = Mode::Single;
    } else {
        logging::Printf("\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n\n");
        // Not fatal: newClient answers this mode with an ErrorClient, so the process runs and its
        // Redis commands fail with Unavailable.
        o.mode = Mode::None;
        o.db = 0;
    }
    return o;
}

// A missing address or failed TLS set-up is not reported here. The caller gets a usable object
// whose commands return the reason.
std::unique_ptr<Client> newClient(const Options& opts) {
    // The check for an empty list also protects the call to front() below, whatever the mode says.
    if (opts.mode == Mode::None || opts.addrs.empty()) {
        return std::make_unique<ErrorClient>(common::Error(ErrorKind::Unavailable, "redis: no address configured"));
    }
    auto settings = std::make_shared<detail::ConnectSettings>();
    settings->user = opts.user;
    settings->password = opts.password;
    settings->commandTimeout = opts.commandTimeout;
    // In cluster mode db stays 0, so connections send no SELECT.
    if (opts.mode == Mode::Single) settings->db = opts.db;
    if (opts.tls) {
        auto tls = detail::makeTlsContext(opts.tlsCA);
        if (!tls) return std::make_unique<ErrorClient>(tls.error());
        // Left null when TLS is off, which the connections take to mean plain TCP.
        settings->tls = std::move(*tls);
    }
    if (opts.mode == Mode::Cluster) return detail::makeClusterClient(opts.addrs, std::move(settings));
    return std::make_unique<SingleClient>(opts.addrs.front(), std::move(settings));
}

std::unique_ptr<Client> newClientFromEnv() { return newClient(generateRedisOptions()); }

// Adds the countingErrors wrapper, which clients taken directly from newClientFromEnv do not have.
std::shared_ptr<Client> DefaultClient::make() { return detail::countingErrors(newClientFromEnv()); }

Client& GetRedis() { return CurrentClient::ref(); }

// A lockTimeout of zero or less takes a lock that does not expire, since SetNX then sends no EX.
Result<bool> GetRedisLockWithValue(std::string_view lock, std::chrono::seconds lockTimeout, std::string_view value) {
    Client& c = GetRedis();
    auto set = c.SetNX(lock, value, lockTimeout);
    if (!set) return common::fail(set.error());
    auto got = c.Get(lock);
    if (!got) return common::fail(got.error());
    // Both tests are needed. A lock already held gives false even if it holds the same value, so
    // taking it twice fails. If the key lapsed and another holder took it before the GET, the
    // value differs and the result is false too.
    return *set && *got == value;
}

// value must be the one the lock was taken with. If the lock has lapsed or belongs to another
// holder, nothing is deleted and the result is false.
Result<bool> ReleaseRedisLock(std::string_view lock, std::string_view value) {
    return GetRedis().DelIfEquals(lock, value);
}

Status CheckRedisConnection() { return GetRedis().Ping(); }

}  // namespace redis
