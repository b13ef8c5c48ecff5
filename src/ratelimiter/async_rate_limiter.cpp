// The leaky bucket: counting a request, reading the settings, leaking.
#include "ratelimiter/async_rate_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/rand.h>

#include "common/text.hpp"
#include "logging/logger.hpp"
#include "redis/redis.hpp"

namespace ratelimiter {

using common::ErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr double unitsPerRequest = 1;
constexpr std::chrono::seconds contentLife = 300s;
// The last-leak time lives as long as a bucket content that saw no request
// since the leak; an older one would only ever be capped by the count.
constexpr std::chrono::seconds leakTimeLife = 300s;
// A record leaks only when more than this has passed since its local leak.
constexpr std::chrono::seconds leakInterval = 2s;
constexpr std::chrono::seconds leakLockLife = 1s;
constexpr double fallbackRateLimit = 20;
constexpr double fallbackRequestsPerSecond = 2;

constexpr std::string_view keyPrefix = "foodbank:client:ratelimiter:";

TimePoint systemNow() { return std::chrono::system_clock::now(); }


common::Error notANumber(std::string_view key, std::string_view text) {
    return common::Error(ErrorKind::Parse, fmt::format("{} holds {}, not a number", key, common::quote(text)));
}

// One setting: the number GET found under key, or the fallback (with its
// warning line) when the key is missing. A read that failed for a reason that
// says nothing about the node holding the key (see redis::FailedElsewhere)
// gives the value last read, when there is one: the setting is there, and
// the client's decision does not hang on a master that holds none of its
// keys.
common::Result<std::pair<double, bool>> readSetting(const common::Result<std::string>& text, const std::string& key,
                                                    double fallback, std::string_view warning,
                                                    std::optional<double> last) {
    if (!text) {
        if (text.error().is(ErrorKind::RedisNil)) {
            logging::Print(fmt::format(fmt::runtime(warning), common::formatFloat(fallback)));
            return std::pair{fallback, false};
        }
        if (last && redis::FailedElsewhere(text.error())) return std::pair{*last, true};
        return common::fail(text.error());
    }
    auto value = common::parseDouble(*text);
    if (!value) return common::fail(notANumber(key, *text));
    return std::pair{*value, true};
}

// The two settings a decision is judged by, from what GET found under them
// (or, where the read failed elsewhere, the values last read).
common::Result<RateLimitingDetails> detailsFrom(const std::string& limitKey, const common::Result<std::string>& limit,
                                                const std::string& rpsKey, const common::Result<std::string>& rps,
                                                std::optional<double> lastLimit = std::nullopt,
                                                std::optional<double> lastRps = std::nullopt) {
    auto l = readSetting(limit, limitKey, fallbackRateLimit, "Warning default value used for rate limit. Value {}\n",
                         lastLimit);
    if (!l) return common::fail(l.error());
    auto r = readSetting(rps, rpsKey, fallbackRequestsPerSecond,
                         "Warning default value used for requests per second . Value {}\n", lastRps);
    if (!r) return common::fail(r.error());
    return RateLimitingDetails{l->first, r->first, l->second, r->second};
}

common::Result<std::string> text(const common::Result<redis::BatchValue>& r) {
    if (!r) return common::fail(r.error());
    return std::get<std::string>(*r);
}

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

TimePoint now() { return CurrentRegistry::ref().now(); }

Registry::Registry(TimeSource clock, IdleSweep sweep)
    : clock_(clock ? clock : &systemNow), idleAge_(sweep.idleAge) {
    if (sweep.period.count() > 0) sweeper_ = std::thread([this, period = sweep.period] { sweepEvery(period); });
}

Registry::~Registry() {
    {
        std::lock_guard lk(sweepMu_);
        stopping_ = true;
    }
    sweepWake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

void Registry::sweepEvery(std::chrono::milliseconds period) {
    std::unique_lock lk(sweepMu_);
    while (!sweepWake_.wait_for(lk, period, [this] { return stopping_; })) {
        lk.unlock();
        try {
            dropIdleClients();
        } catch (...) {
            // Only an allocation can fail here; the next sweep tries again.
        }
        lk.lock();
    }
}

size_t Registry::dropIdleClients() {
    // After a sweep that freed this many records (some hundred bytes each),
    // the memory goes back to the system: allocators keep freed memory for
    // reuse, and a flood of addresses that never come back would otherwise
    // stay in the resident size.
    constexpr size_t trimAfter = 10'000;
    std::vector<std::shared_ptr<AsyncRateLimiter>> limiters;
    {
        std::shared_lock lk(mu_);
        for (const auto& [name, limiter] : savedRateLimiters_) limiters.push_back(limiter);
    }
    size_t dropped = 0;
    for (const auto& l : limiters) dropped += l->dropIdleClients(now(), idleAge_);
    if (dropped >= trimAfter) malloc_trim(0);
    return dropped;
}

common::Result<std::string> newUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return common::fail("could not read random bytes for a UUID");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 8-4-4-4-12 hexadecimal digits.
    std::string h = common::hexEncode(b, sizeof b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

AsyncRateLimiter::AsyncRateLimiter(std::string limiterName)
    : name(std::move(limiterName)),
      limitKey(fmt::format("{}limit:{}", keyPrefix, name)),
      requestsPerSecondKey(fmt::format("{}requestsPerSecond:{}", keyPrefix, name)),
      decisions(name) {}

common::Result<RateLimitingDetails> AsyncRateLimiter::getRatelimitingDetails() {
    redis::Client& client = redis::GetRedis();
    auto limit = client.Get(limitKey);
    if (!limit && !limit.error().is(ErrorKind::RedisNil)) return common::fail(limit.error());
    auto details = detailsFrom(limitKey, limit, requestsPerSecondKey, client.Get(requestsPerSecondKey));
    if (details) rememberDetails(*details);
    return details;
}

std::optional<double> AsyncRateLimiter::lastLimit() const {
    double v = lastLimit_.load(std::memory_order_relaxed);
    return std::isnan(v) ? std::nullopt : std::optional(v);
}

std::optional<double> AsyncRateLimiter::lastRequestsPerSecond() const {
    double v = lastRequestsPerSecond_.load(std::memory_order_relaxed);
    return std::isnan(v) ? std::nullopt : std::optional(v);
}

void AsyncRateLimiter::rememberDetails(const RateLimitingDetails& d) {
    // The two are read apart: a decision may pair a limit with the rate of
    // an earlier read, both values that the settings held.
    lastLimit_.store(d.rateLimit, std::memory_order_relaxed);
    lastRequestsPerSecond_.store(d.requestsPerSecond, std::memory_order_relaxed);
}

common::Status AsyncRateLimiter::setRateLimitInRDS(double rateLimit) {
    return redis::GetRedis().Set(limitKey, common::formatDecimal(rateLimit));
}

common::Status AsyncRateLimiter::setRequestsPerSecondInRDS(double rps) {
    return redis::GetRedis().Set(requestsPerSecondKey, common::formatDecimal(rps));
}

std::pair<std::shared_ptr<AsyncRateLimiter>, std::optional<common::Error>> createRateLimiter(
    const std::string& name, double defaultRequestPerSecond, double defaultBucketSize) {
    auto limiter = std::make_shared<AsyncRateLimiter>(name);
    auto details = limiter->getRatelimitingDetails();
    if (!details) return {limiter, details.error()};
    // Settings already in Redis are never overwritten: the first creation
    // anywhere seeds them, then operators own them.
    if (!details->limitFromRedis) {
        if (auto st = limiter->setRateLimitInRDS(defaultBucketSize); !st) {
            logging::Printf("WARNING: Error setting rate limit in redis, using default. Error {}\n", st.error());
        }
    }
    if (!details->rpsFromRedis) {
        if (auto st = limiter->setRequestsPerSecondInRDS(defaultRequestPerSecond); !st) {
            logging::Printf("WARNING: Error setting requests per second in redis, using default. Error {}\n",
                            st.error());
        }
    }
    return {limiter, std::nullopt};
}

std::pair<bool, std::optional<common::Error>> AsyncRateLimiter::HandleRequest(const std::string& key) {
    // Looking the record up and making it are one step: a record dropped
    // as idle in between would otherwise leave the request without one.
    return decide(keys.useOrInsert(key, now(), [&] { return makeRecord(key); }));
}

bool AsyncRateLimiter::keyExistsLocally(const std::string& key) { return keys.contains(key); }

RateLimitedKey AsyncRateLimiter::makeRecord(const std::string& key) const {
    return RateLimitedKey{
        fmt::format("{}{}:{}", keyPrefix, name, key),
        fmt::format("{}lastLeal:{}:{}", keyPrefix, name, key),
        fmt::format("{}lock:{}:{}", keyPrefix, name, key),
        now(),
    };
}

void AsyncRateLimiter::createKeyLocally(const std::string& key) { keys.insert(key, makeRecord(key), now()); }

size_t AsyncRateLimiter::dropIdleClients(TimePoint t, std::chrono::nanoseconds idle) { return keys.dropIdle(t, idle); }

std::pair<bool, std::optional<common::Error>> AsyncRateLimiter::processRequest(const std::string& key) {
    auto record = keys.use(key, now());
    if (!record) return {false, common::Error(fmt::format("rate limiter {} has no record for {}", name, key))};
    return decide(std::move(record));
}

redis::Batch AsyncRateLimiter::requestBatch(const RateLimitedKey& rk) const {
    // The increment, its renewal and the two settings go out together.
    redis::Batch batch;
    batch.IncrByFloat(rk.redisKey, unitsPerRequest);
    batch.Expire(rk.redisKey, contentLife);  // a failed renewal only shortens the bucket's life
    batch.Get(limitKey);
    batch.Get(requestsPerSecondKey);
    return batch;
}

AsyncRateLimiter::Counted AsyncRateLimiter::judge(const redis::BatchResults& results, const RateLimitedKey& rk) {
    // The positions of requestBatch's commands.
    constexpr size_t incr = 0, limit = 2, rps = 3;
    Counted out;
    if (!results[incr]) {
        logging::Printf("Error incrementing request count, allowing request. Error {}\n", results[incr].error());
        decisions.count(metrics::Decision::AllowedOnError);
        out.decided = Decision{true, std::nullopt};
        return out;
    }
    out.count = std::get<double>(*results[incr]);

    auto limitText = text(results[limit]), rpsText = text(results[rps]);
    auto details = detailsFrom(limitKey, limitText, requestsPerSecondKey, rpsText, lastLimit(), lastRequestsPerSecond());
    if (!details) {
        logging::Printf("Error getting rate limiting details. Error {}\n", details.error());
        decisions.count(metrics::Decision::Refused);
        out.decided = Decision{false, std::nullopt};
        return out;
    }
    auto missed = [](const common::Result<std::string>& t) { return !t && !t.error().is(ErrorKind::RedisNil); };
    if (missed(limitText) || missed(rpsText)) {
        logging::Printf("Warning: using the rate limiting details read earlier. Error {}\n",
                        (missed(limitText) ? limitText : rpsText).error());
    } else {
        rememberDetails(*details);
    }
    out.details = *details;
    if (now() - rk.localLeak > leakInterval) return out;  // judged after the leak
    out.decided = finalJudgement(out.count, out.details);
    return out;
}

AsyncRateLimiter::Decision AsyncRateLimiter::judgeLeak(const Counted& counted, const common::Result<double>& leaked) {
    double decided = counted.count;
    if (leaked) {
        decided = *leaked;
    } else {
        // Logged on the request's path, often many times a second when one
        // client's requests meet at a leak: the line is formatted and
        // written by the log's writer thread.
        logging::PrintfLater("Error leaking bucket. Error {}\n", leaked.error());
    }
    return finalJudgement(decided, counted.details);
}

AsyncRateLimiter::Decision AsyncRateLimiter::finalJudgement(double decided, const RateLimitingDetails& details) {
    // NaN on either side refuses.
    bool allowed = decided <= details.rateLimit;
    decisions.count(allowed ? metrics::Decision::Allowed : metrics::Decision::Refused);
    return {allowed, std::nullopt};
}

namespace {

// How a decision waits, for its client's lock and for Redis's replies: by
// callback, so that no thread waits (the lock is granted on the thread that
// releases it, the replies come where redis::Client::ExecAsync answers), or
// on the calling thread, each step done before the call that asks for it
// returns.
struct Waits {
    void (*take)(ClientLock& lock, ClientLock::Mode mode, ClientLock::Granted granted);
    void (*exec)(const redis::Batch& batch, redis::BatchCallback answered);
};

void takeByCallback(ClientLock& lock, ClientLock::Mode mode, ClientLock::Granted granted) {
    if (mode == ClientLock::Mode::exclusive) lock.lockExclusive(std::move(granted));
    else lock.lockShared(std::move(granted));
}

void execByCallback(const redis::Batch& batch, redis::BatchCallback answered) {
    redis::GetRedis().ExecAsync(batch, std::move(answered));
}

void takeBlocking(ClientLock& lock, ClientLock::Mode mode, ClientLock::Granted granted) {
    if (mode == ClientLock::Mode::exclusive) lock.lockExclusive();
    else lock.lockShared();
    granted();
}

void execBlocking(const redis::Batch& batch, redis::BatchCallback answered) {
    answered(redis::GetRedis().Exec(batch));
}

constexpr Waits byCallback{takeByCallback, execByCallback};
constexpr Waits blocking{takeBlocking, execBlocking};

}  // namespace

// One request decision under way: it holds the client's record, and the
// client's lock from the grant on, until the decision is handed on, so that
// the lock goes back however the decision ends.
struct AsyncRateLimiter::Pending {
    Pending(ClientRecords::Held r, const Waits& w, Decided d)
        : record(std::move(r)), waits(w), decided(std::move(d)) {}

    // The callback form keeps its limiter until the decision is handed on.
    std::shared_ptr<AsyncRateLimiter> limiter;
    ClientRecords::Held record;
    ClientLock::Hold hold;  // of the record's lock, so it goes before the record
    const Waits& waits;
    Decided decided;
    redis::Batch batch;
    Counted counted;

    // Waits for the client's lock, then holds it and goes on.
    template <class Then>
    void lock(ClientLock::Mode mode, Then then) {
        waits.take(record->lock, mode, [this, mode, then = std::move(then)] {
            hold = ClientLock::Hold(record->lock, mode);
            then();
        });
    }

    // The lock goes back before the decision is handed on, so that a
    // decided that at once asks for another decision of the client does not
    // wait for this one.
    void finish(Decision d, std::exception_ptr fault = nullptr) {
        hold.release();
        decided(std::move(d), fault);
    }
};

// The request decision, in both forms: the client's lock shared with its
// other requests, the request's batch and its judgement; when a leak is due,
// the lock alone instead, the leak and the judgement by what it left. A
// fault in a judgement ends the decision with it, the request refused.
void AsyncRateLimiter::decide(std::shared_ptr<Pending> p) {
    p->batch = requestBatch(p->record->key);
    p->lock(ClientLock::Mode::shared, [this, p] {
        p->waits.exec(p->batch, [this, p](redis::BatchResults results) {
            // By callback, this runs where the reply arrived (the caller's
            // event loop, or the Redis I/O thread): judging is quick, and the
            // leak waits by callback too.
            try {
                p->counted = judge(results, p->record->key);
            } catch (...) {
                return p->finish({false, std::nullopt}, std::current_exception());
            }
            if (p->counted.decided) return p->finish(std::move(*p->counted.decided));
            // No upgrade in place: the shared hold goes first, then the
            // request waits for the client's other requests in flight; new
            // ones of the client queue behind it. The time is not checked
            // again: requests that passed the check together each try to
            // leak in turn, and all but the first find the Redis lock taken.
            p->hold.release();
            p->lock(ClientLock::Mode::exclusive, [this, p] {
                double rps = p->counted.details.requestsPerSecond;
                p->record->key.leak(rps, p->waits.exec, [this, p](common::Result<double> leaked) {
                    try {
                        p->counted.decided = judgeLeak(p->counted, leaked);
                    } catch (...) {
                        return p->finish({false, std::nullopt}, std::current_exception());
                    }
                    p->finish(std::move(*p->counted.decided));
                });
            });
        });
    });
}

std::pair<bool, std::optional<common::Error>> AsyncRateLimiter::decide(ClientRecords::Held record) {
    // Every step waits on this thread, so the decision is made when decide
    // returns; a fault goes on to the caller.
    std::optional<Decision> out;
    std::exception_ptr fault;
    decide(std::make_shared<Pending>(std::move(record), blocking, [&out, &fault](Decision d, std::exception_ptr f) {
        out = std::move(d);
        fault = f;
    }));
    if (fault) std::rethrow_exception(fault);
    return std::move(*out);
}

void AsyncRateLimiter::HandleRequestAsync(const std::string& key, Offload offload, Decided decided) {
    // Without an asynchronous Redis form the blocking one runs where
    // blocking is allowed.
    if (!redis::GetRedis().HasAsyncExec()) {
        // The limiter lives until the decision is handed on.
        RateLimiter::HandleRequestAsync(key, std::move(offload),
                                        [self = shared_from_this(), decided = std::move(decided)](
                                            Decision d, std::exception_ptr fault) { decided(std::move(d), fault); });
        return;
    }
    auto p = std::make_shared<Pending>(keys.useOrInsert(key, now(), [&] { return makeRecord(key); }), byCallback,
                                       std::move(decided));
    p->limiter = shared_from_this();
    decide(std::move(p));
}

// Two round trips: the lock with the reads it guards, then the decrement
// with the new last-leak time.
void RateLimitedKey::leak(double rps, Exec exec, Leaked done) {
    auto lockValue = newUUID();
    if (!lockValue) return done(common::fail(lockValue.error()));
    redis::Batch reads;
    reads.SetNX(leakLockKey, *lockValue, leakLockLife);
    reads.Get(leakLockKey);
    reads.Get(leakTimeKey);
    reads.Get(redisKey);
    exec(reads, [this, rps, exec, done, lockValue = *lockValue](redis::BatchResults got) {
        // A fault in a step (a reply of an unexpected shape) fails the leak
        // like a Redis error: the step may run on an I/O thread, where
        // nothing above it would answer the request.
        Next next = common::fail(ErrorKind::Other, "leak step failed");
        try {
            next = afterReads(rps, lockValue, got);
        } catch (const std::exception& e) {
            next = common::fail(ErrorKind::Other, e.what());
        }
        if (auto* outcome = std::get_if<common::Result<double>>(&next)) return done(std::move(*outcome));
        auto [writes, t] = std::get<Writes>(std::move(next));
        exec(writes, [this, t, done](redis::BatchResults wrote) {
            common::Result<double> outcome = common::fail(ErrorKind::Other, "leak step failed");
            try {
                outcome = afterWrites(t, wrote);
            } catch (const std::exception& e) {
                outcome = common::fail(ErrorKind::Other, e.what());
            }
            done(std::move(outcome));
        });
    });
}

RateLimitedKey::Next RateLimitedKey::afterReads(double rps, const std::string& lockValue,
                                                const redis::BatchResults& got) {
    // The positions of the reads' commands.
    constexpr size_t setLock = 0, getLock = 1, getLastLeak = 2, getContent = 3;
    // The lock as GetRedisLockWithValue takes it: set by this call and
    // holding this call's value.
    if (!got[setLock]) return common::fail(got[setLock].error());
    if (!got[getLock]) return common::fail(got[getLock].error());
    if (!std::get<bool>(*got[setLock]) || std::get<std::string>(*got[getLock]) != lockValue) {
        return common::fail("failed to get lock. Someone else is leaking this bucket");
    }

    auto lastLeak = text(got[getLastLeak]);
    if (!lastLeak) {
        if (!lastLeak.error().is(ErrorKind::RedisNil)) return common::fail(lastLeak.error());
    } else if (auto ms = common::parseInt64(*lastLeak)) {
        localLeak = TimePoint(std::chrono::milliseconds(*ms));
    } else {
        logging::Printf("Failed to parse last leak time, using local leak time! Error {}\n",
                        fmt::format("{} holds {}, not a decimal integer", leakTimeKey, common::quote(*lastLeak)));
    }

    auto contentText = text(got[getContent]);
    if (!contentText) return common::fail(contentText.error());
    auto content = common::parseDouble(*contentText);
    if (!content) return common::fail(notANumber(redisKey, *contentText));
    double count = *content;

    TimePoint t = now();
    // A last leak in the future (clocks of the copies apart) counts as no
    // time passed.
    auto elapsed = std::max(t - localLeak, TimePoint::duration::zero());
    double amount = std::chrono::duration<double>(elapsed).count() * rps;
    if (amount > count) amount = count;
    if (amount == 0) return common::Result<double>(count);

    // The last-leak time goes out with the decrement. Should the decrement
    // alone fail, another copy leaks from that time: it leaks less, never more
    // than the count.
    Writes w{{}, t};
    w.batch.IncrByFloat(redisKey, -amount);
    w.batch.Set(leakTimeKey, std::to_string(unixMillis(t)));
    w.batch.Expire(leakTimeKey, leakTimeLife);  // a key left without expiry is harmless
    return w;
}

common::Result<double> RateLimitedKey::afterWrites(TimePoint t, const redis::BatchResults& wrote) {
    // The positions of the writes' commands.
    constexpr size_t decrement = 0, storeTime = 1;
    if (!wrote[decrement]) return common::fail(wrote[decrement].error());
    localLeak = t;
    // The leak has happened; a last-leak time that was not stored only lets
    // another copy leak from its own, older local time (still capped by the
    // count), so the failure is logged and the leak stands.
    if (!wrote[storeTime]) logging::Printf("Error storing last leak time. Error {}\n", wrote[storeTime].error());

    double result = std::get<double>(*wrote[decrement]);
    if (result < 0) {
        logging::Printf("Warning rate limiter key '{}' is less then 0. Value: {}\n", redisKey,
                        common::formatFloat(result));
        result = 0;
    }
    return result;
}

common::Result<double> RateLimitedKey::leak(double rps) {
    std::optional<common::Result<double>> out;
    leak(rps, execBlocking, [&out](common::Result<double> r) { out = std::move(r); });
    return std::move(*out);
}

}  // namespace ratelimiter
