#include "ratelimiter/client_records.hpp"

namespace ratelimiter {

ClientRecords::Shard& ClientRecords::shardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % shardCount];
}

ClientRecords::Held ClientRecords::hold(Shard& s, std::list<Node>::iterator it, TimePoint now) {
    it->lastUsed = now;
    s.lru.splice(s.lru.end(), s.lru, it);
    it->rec->users.fetch_add(1, std::memory_order_acquire);
    return Held(it->rec);
}

bool ClientRecords::dropFront(Shard& s, TimePoint now, std::chrono::nanoseconds idle, size_t max, size_t& dropped) {
    for (size_t n = 0; n < max; ++n) {
        if (s.lru.empty()) return true;
        auto it = s.lru.begin();
        if (now - it->lastUsed <= idle) return true;
        if (it->rec->users.load(std::memory_order_acquire) > 0) {
            // Held for longer than a record lives idle (a request stuck on
            // Redis): it counts as used now and stays, behind the others.
            it->lastUsed = now;
            s.lru.splice(s.lru.end(), s.lru, it);
            continue;
        }
        s.index.erase(it->key);
        s.lru.erase(it);
        ++dropped;
    }
    return false;
}

bool ClientRecords::contains(const std::string& key) {
    Shard& s = shardOf(key);
    std::lock_guard lk(s.mu);
    return s.index.contains(key);
}

void ClientRecords::insert(const std::string& key, RateLimitedKey record, TimePoint now) {
    Shard& s = shardOf(key);
    std::lock_guard lk(s.mu);
    if (s.index.contains(key)) return;
    s.lru.push_back(Node{key, std::make_shared<ClientRecord>(std::move(record)), now});
    auto it = std::prev(s.lru.end());
    s.index.emplace(it->key, it);
}

ClientRecords::Held ClientRecords::use(const std::string& key, TimePoint now) {
    Shard& s = shardOf(key);
    std::lock_guard lk(s.mu);
    // The key's own record is taken first: a client that comes back keeps
    // its record until a sweep has dropped it.
    auto found = s.index.find(key);
    Held h = found == s.index.end() ? Held() : hold(s, found->second, now);
    size_t dropped = 0;
    dropFront(s, now, idleLife, dropsPerUse, dropped);
    return h;
}

ClientRecords::Held ClientRecords::useOrInsert(const std::string& key, TimePoint now,
                                               const std::function<RateLimitedKey()>& make) {
    if (Held h = use(key, now)) return h;
    // The key names are built outside the shard's mutex.
    RateLimitedKey record = make();
    Shard& s = shardOf(key);
    std::lock_guard lk(s.mu);
    auto found = s.index.find(key);
    if (found == s.index.end()) {
        s.lru.push_back(Node{key, std::make_shared<ClientRecord>(std::move(record)), now});
        auto it = std::prev(s.lru.end());
        found = s.index.emplace(it->key, it).first;
    }
    return hold(s, found->second, now);
}

size_t ClientRecords::dropIdle(TimePoint now, std::chrono::nanoseconds idle) {
    size_t dropped = 0;
    for (Shard& s : shards_) {
        for (bool done = false; !done;) {
            std::lock_guard lk(s.mu);
            done = dropFront(s, now, idle, sweepChunk, dropped);
            // A table that shrank gives its buckets back.
            if (done && s.index.bucket_count() > 4 * (s.index.size() + 16)) s.index.rehash(0);
        }
    }
    return dropped;
}

size_t ClientRecords::size() {
    size_t n = 0;
    for (Shard& s : shards_) {
        std::lock_guard lk(s.mu);
        n += s.index.size();
    }
    return n;
}

}  // namespace ratelimiter
