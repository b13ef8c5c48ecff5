#pragma once
// The client records of one limiter: sharded so that requests of different
// clients rarely meet on a mutex, each shard ordered by last use so that
// records unused for longer than the bucket content's life are dropped a few
// at a time as requests come and by a periodic sweep, never in one long
// pass.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/error.hpp"
#include "ratelimiter/client_lock.hpp"
#include "redis/redis.hpp"

namespace ratelimiter {

using TimePoint = std::chrono::system_clock::time_point;

// One client key of one limiter, as this process knows it.
struct RateLimitedKey {
    std::string redisKey;     // bucket content
    std::string leakTimeKey;  // time of the last leak
    std::string leakLockKey;  // leak lock
    // When this process believes the bucket last leaked. Written only while
    // the record's lock is held alone.
    TimePoint localLeak;

    // Takes the leak lock and pours out what leaked since the last leak at
    // rps units per second: the new count, never below 0.
    common::Result<double> leak(double rps);
    // The same in two steps, each sent with exec; done gets the outcome.
    // With an exec that answers before it returns, done is called before
    // leak returns. The record must outlive the leak.
    using Exec = std::function<void(const redis::Batch&, redis::BatchCallback)>;
    using Leaked = std::function<void(common::Result<double>)>;
    void leak(double rps, Exec exec, Leaked done);

private:
    // What a leak does after its reads: the decrement to send (made at t),
    // or its outcome already.
    struct Writes {
        redis::Batch batch;
        TimePoint t;
    };
    using Next = std::variant<common::Result<double>, Writes>;
    Next afterReads(double rps, const std::string& lockValue, const redis::BatchResults& got);
    common::Result<double> afterWrites(TimePoint t, const redis::BatchResults& wrote);
};

struct ClientRecord {
    explicit ClientRecord(RateLimitedKey k) : key(std::move(k)) {}
    RateLimitedKey key;
    // Requests of the client share it; a leak holds it alone.
    ClientLock lock;
    // Requests holding the record; a record in use is never dropped.
    std::atomic<int> users{0};
};

class ClientRecords {
public:
    // A record bucket content lives this long after a request; a record
    // unused for longer knows nothing Redis still holds, except its local
    // leak time, which a new record replaces by the creation time (as on a
    // copy that first sees the client).
    static constexpr std::chrono::seconds idleLife{300};

    // A record in use: it stays in the table while the handle lives.
    class Held {
    public:
        Held() = default;
        explicit Held(std::shared_ptr<ClientRecord> r) : rec_(std::move(r)) {}
        Held(Held&& o) noexcept = default;
        Held& operator=(Held&& o) noexcept {
            release();
            rec_ = std::move(o.rec_);
            return *this;
        }
        ~Held() { release(); }
        explicit operator bool() const { return rec_ != nullptr; }
        ClientRecord* operator->() const { return rec_.get(); }
        ClientRecord& operator*() const { return *rec_; }

    private:
        void release() {
            if (rec_) rec_->users.fetch_sub(1, std::memory_order_release);
            rec_.reset();
        }
        std::shared_ptr<ClientRecord> rec_;
    };

    bool contains(const std::string& key);
    // Inserts the record unless the key has one already (the first stays).
    void insert(const std::string& key, RateLimitedKey record, TimePoint now);
    // The key's record, marked as used at now; empty when there is none.
    Held use(const std::string& key, TimePoint now);
    // The key's record, made by make when there is none.
    Held useOrInsert(const std::string& key, TimePoint now, const std::function<RateLimitedKey()>& make);
    // Drops every record unused since before now - idle; returns how many.
    // Each shard is locked for a bounded number of records at a time.
    size_t dropIdle(TimePoint now, std::chrono::nanoseconds idle = idleLife);
    size_t size();

private:
    static constexpr size_t shardCount = 64;
    // Records dropped per request at most, from the front of its shard.
    static constexpr size_t dropsPerUse = 4;
    // Records looked at per lock hold of a full sweep.
    static constexpr size_t sweepChunk = 1024;

    struct Node {
        std::string key;
        std::shared_ptr<ClientRecord> rec;
        TimePoint lastUsed;
    };
    struct Shard {
        std::mutex mu;
        std::list<Node> lru;  // least recently used first
        std::unordered_map<std::string_view, std::list<Node>::iterator> index;
    };

    Shard& shardOf(std::string_view key);
    static Held hold(Shard& s, std::list<Node>::iterator it, TimePoint now);
    // Drops up to max records idle for longer than idle from the front of s
    // (s.mu held); whether the front is now a record that is not idle (or
    // the shard is empty).
    static bool dropFront(Shard& s, TimePoint now, std::chrono::nanoseconds idle, size_t max, size_t& dropped);

    std::array<Shard, shardCount> shards_;
};

}  // namespace ratelimiter
