// Redis Cluster: the slot map is read with CLUSTER SLOTS on first use and
// again after a MOVED answer or a transport failure; every command goes to
// the master that owns its key's slot.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "redis/clients.hpp"

namespace redis {

namespace {

constexpr size_t slotCount = 16384;

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0.
constexpr std::array<uint16_t, 256> crcTable = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        t[i] = crc;
    }
    return t;
}();

uint16_t crc16(std::string_view s) {
    uint16_t crc = 0;
    for (unsigned char c : s) crc = static_cast<uint16_t>((crc << 8) ^ crcTable[((crc >> 8) ^ c) & 0xff]);
    return crc;
}

}  // namespace

uint16_t keySlot(std::string_view key) {
    // Only the part between the first '{' and the next '}' counts, when
    // that part is not empty.
    if (size_t open = key.find('{'); open != std::string_view::npos) {
        size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close != open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return crc16(key) & (slotCount - 1);
}

namespace detail {
namespace {

constexpr int maxRedirects = 5;
constexpr uint16_t noOwner = 0xffff;

struct SlotMap {
    uint64_t generation = 0;
    std::vector<std::shared_ptr<Pool>> masters;
    std::array<uint16_t, slotCount> owner;  // index into masters, or noOwner
};

std::string joinHostPort(std::string_view host, long long port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string hostOf(std::string_view addr) {
    auto hp = splitHostPort(addr);
    return hp ? hp->first : std::string();
}

// "MOVED 3999 127.0.0.1:6381" / "ASK ...": the address, with the host of the
// node that answered when the server left its own host out.
std::string redirectAddr(std::string_view text, std::string_view from) {
    size_t space = text.rfind(' ');
    std::string_view addr = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (!addr.empty() && addr.front() == ':') return hostOf(from) + std::string(addr);
    return std::string(addr);
}

class ClusterClient : public RespClient, public std::enable_shared_from_this<ClusterClient> {
public:
    ClusterClient(std::vector<std::string> seeds, std::shared_ptr<const ConnectSettings> settings)
        : seeds_(std::move(seeds)), settings_(std::move(settings)) {}

    Status Ping() override {
        auto m = loadedMap();
        if (!m) return common::fail(m.error());
        if ((*m)->masters.empty()) return common::fail(common::ErrorKind::Unavailable, "redis: no cluster master known");
        std::string_view ping[] = {"PING"};
        for (const auto& pool : (*m)->masters) {
            auto r = pool->run(ping);
            if (!r) {
                stale_ = true;
                return common::fail(r.error());
            }
            if (r->isError()) return common::fail(common::ErrorKind::Other, r->str);
        }
        return {};
    }

    // Each node involved gets its commands in one round trip, every node at
    // once. A command that meets a redirect (a slot on the move) goes again
    // on its own, the way a single command follows it.
    BatchResults Exec(const Batch& batch) override {
        auto m = loadedMap();
        if (!m) return BatchResults(batch.commands().size(), Result<BatchValue>(common::fail(m.error())));
        std::promise<CommandReplies> sent;
        auto answered = sent.get_future();
        // Through the Redis I/O thread even from an event loop's thread:
        // this thread waits, so it could not read the replies itself.
        send(**m, batch, false, [&sent](CommandReplies replies) { sent.set_value(std::move(replies)); });
        return finish(batch, answered.get());
    }

    // The same without a waiting thread while the slot map is known and no
    // reply is a redirect. Loading the map and following a redirect block,
    // so a batch that needs either finishes on a helper thread.
    bool HasAsyncExec() const override { return true; }
    void ExecAsync(const Batch& batch, BatchCallback done) override {
        auto m = current();
        if (!m || stale_) {
            return offload([self = shared_from_this(), batch, done = std::move(done)] { done(self->Exec(batch)); });
        }
        auto kept = std::make_shared<const Batch>(batch);
        send(*m, *kept, true, [self = shared_from_this(), kept, done = std::move(done)](CommandReplies replies) mutable {
            if (std::ranges::any_of(replies, redirected)) {
                return self->offload([self, kept, done = std::move(done), replies = std::move(replies)]() mutable {
                    done(self->finish(*kept, std::move(replies)));
                });
            }
            done(self->finish(*kept, std::move(replies)));
        });
    }

protected:
    Result<Reply> exec(std::string_view key, std::span<const std::string_view> args) override {
        auto m = loadedMap();
        if (!m) return common::fail(m.error());
        std::shared_ptr<Pool> target = ownerOf(**m, keySlot(key));
        bool asking = false;
        for (int redirects = 0;; ++redirects) {
            auto r = target->run(args, asking);
            if (!r) {
                stale_ = true;  // a node may have failed over: read the map again next time
                return r;
            }
            bool moved = r->isError() && r->str.starts_with("MOVED ");
            bool ask = r->isError() && r->str.starts_with("ASK ");
            if ((!moved && !ask) || redirects == maxRedirects) return r;
            std::string addr = redirectAddr(r->str, target->addr());
            if (moved) {
                // The map is out of date; a failed reload leaves the old one,
                // and the redirect itself still names the right node.
                (void)reload((*m)->generation);
                if (auto fresh = current()) m = fresh;
            }
            target = pool(addr);
            asking = ask;
        }
    }

private:
    // One reply per command of a batch, or the transport failure that cut
    // its round trip short.
    using CommandReplies = std::vector<Result<Reply>>;

    static bool redirected(const Result<Reply>& r) {
        return r && r->isError() && (r->str.starts_with("MOVED ") || r->str.starts_with("ASK "));
    }

    // Sends every node involved its commands of the batch in one round trip,
    // all nodes at once; answered runs once every node has answered (on the
    // Redis I/O thread, or at once during a back-off), with the replies in
    // the batch's order.
    // onCallersLoop: see Pool::submit.
    void send(const SlotMap& m, const Batch& batch, bool onCallersLoop, std::function<void(CommandReplies)> answered) {
        const auto& commands = batch.commands();
        struct Node {
            std::shared_ptr<Pool> pool;
            std::vector<size_t> indices;
            std::vector<std::vector<std::string>> words;
        };
        std::vector<Node> nodes;
        for (size_t i = 0; i < commands.size(); ++i) {
            auto owner = ownerOf(m, keySlot(commands[i].key));
            auto node = std::ranges::find(nodes, owner, &Node::pool);
            if (node == nodes.end()) node = nodes.insert(node, Node{std::move(owner), {}, {}});
            node->indices.push_back(i);
            node->words.push_back(batchWords(commands[i]));
        }
        if (nodes.empty()) return answered({});

        struct Round {
            CommandReplies replies;
            std::atomic<size_t> waiting;
            std::function<void(CommandReplies)> answered;
        };
        auto round = std::make_shared<Round>();
        round->replies.resize(commands.size());
        round->waiting = nodes.size();
        round->answered = std::move(answered);
        for (auto& node : nodes) {
            node.pool->submit(node.words, onCallersLoop, [self = shared_from_this(), round, indices = std::move(node.indices)](Replies replies) {
                if (!replies) self->stale_ = true;  // a node may have failed over: read the map again next time
                for (size_t j = 0; j < indices.size(); ++j) {
                    round->replies[indices[j]] = replies ? Result<Reply>(std::move((*replies)[j])) : common::fail(replies.error());
                }
                if (round->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) round->answered(std::move(round->replies));
            });
        }
    }

    // The batch's results from its replies; blocks only to follow redirects.
    BatchResults finish(const Batch& batch, CommandReplies replies) {
        const auto& commands = batch.commands();
        BatchResults out;
        out.reserve(commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            Result<Reply>& r = replies[i];
            if (redirected(r)) {
                auto words = batchWords(commands[i]);
                std::vector<std::string_view> args(words.begin(), words.end());
                r = exec(commands[i].key, args);
            }
            out.push_back(batchValue(commands[i].kind, std::move(r)));
        }
        return out;
    }

    // Runs job on one of a few helper threads of the client's own, where
    // blocking is allowed. They start when work comes and end when there is
    // none; each keeps the client alive while it runs.
    void offload(std::function<void()> job) {
        std::unique_lock lk(helperMu_);
        jobs_.push_back(std::move(job));
        if (helpers_ == maxHelpers) return;  // a running helper takes it
        ++helpers_;
        lk.unlock();
        std::thread([self = shared_from_this()] { self->help(); }).detach();
    }

    void help() {
        std::unique_lock lk(helperMu_);
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            try {
                job();
            } catch (...) {
                // As on the I/O thread: a callback that threw does not stop
                // the others. Callbacks are written not to throw.
            }
            job = nullptr;
            lk.lock();
        }
        --helpers_;
    }

    std::shared_ptr<Pool> pool(const std::string& addr) {
        std::lock_guard lk(mu_);
        auto& p = pools_[addr];
        if (!p) p = std::make_shared<Pool>(addr, settings_);
        return p;
    }

    std::shared_ptr<const SlotMap> current() {
        std::lock_guard lk(mu_);
        return map_;
    }

    std::shared_ptr<Pool> ownerOf(const SlotMap& m, uint16_t slot) {
        if (m.owner[slot] != noOwner) return m.masters[m.owner[slot]];
        // An uncovered slot: any node answers with a redirect or an error.
        if (!m.masters.empty()) return m.masters.front();
        return pool(seeds_.front());
    }

    Result<std::shared_ptr<const SlotMap>> loadedMap() {
        auto m = current();
        if (m && !stale_) return m;
        auto st = reload(m ? m->generation : 0);
        if (!st && !m) return common::fail(st.error());
        return current();
    }

    // Reads the slot map from the first node that answers, unless another
    // thread has replaced map `seen` in the meantime. After a failed reload,
    // reloads within the back-off fail at once, and one that meets a node
    // past its deadline tries no further node: callers waiting for the lock
    // wait for at most one command's deadline.
    Status reload(uint64_t seen) {
        std::lock_guard reloadLock(reloadMu_);
        auto m = current();
        if ((m ? m->generation : 0) != seen) return {};
        if (auto blocked = reloadGate_.check()) return common::fail(std::move(*blocked));
        stale_ = false;

        std::vector<std::string> candidates;
        if (m) {
            for (const auto& p : m->masters) candidates.push_back(p->addr());
        }
        for (const auto& s : seeds_) {
            if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
        }
        common::Error last(common::ErrorKind::Unavailable, "redis: no cluster node address");
        std::string_view slots[] = {"CLUSTER", "SLOTS"};
        for (const auto& addr : candidates) {
            auto r = pool(addr)->run(slots);
            if (!r) {
                last = r.error();
                if (last.is(common::ErrorKind::Timeout)) break;
                continue;
            }
            if (r->type != Reply::Type::Array) {
                last = common::Error(common::ErrorKind::Other,
                                     r->isError() ? r->str : "redis: unexpected reply to CLUSTER SLOTS");
                continue;
            }
            auto fresh = parseSlots(*r, addr, (m ? m->generation : 0) + 1);
            reloadGate_.succeeded();
            std::lock_guard lk(mu_);
            map_ = std::move(fresh);
            return {};
        }
        stale_ = true;
        reloadGate_.failed(last);
        return common::fail(last);
    }

    // CLUSTER SLOTS: [start, end, [host, port, id, ...], replicas...] per range.
    std::shared_ptr<const SlotMap> parseSlots(const Reply& r, const std::string& from, uint64_t generation) {
        auto m = std::make_shared<SlotMap>();
        m->generation = generation;
        m->owner.fill(noOwner);
        std::map<std::string, uint16_t> index;
        for (const auto& range : r.elements) {
            if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
            const Reply& master = range.elements[2];
            if (master.type != Reply::Type::Array || master.elements.size() < 2) continue;
            std::string host = master.elements[0].str;
            if (host.empty() || host == "?") host = hostOf(from);
            std::string addr = joinHostPort(host, master.elements[1].integer);
            auto [it, added] = index.try_emplace(addr, static_cast<uint16_t>(m->masters.size()));
            if (added) m->masters.push_back(pool(addr));
            long long start = range.elements[0].integer, end = range.elements[1].integer;
            for (long long s = std::max(0LL, start); s <= end && s < static_cast<long long>(slotCount); ++s) m->owner[s] = it->second;
        }
        return m;
    }

    std::vector<std::string> seeds_;
    std::shared_ptr<const ConnectSettings> settings_;
    std::mutex mu_;  // guards pools_ and map_
    std::map<std::string, std::shared_ptr<Pool>> pools_;
    std::shared_ptr<const SlotMap> map_;
    std::mutex reloadMu_;  // one reload at a time
    common::RetryGate reloadGate_{reconnectBackoff};
    std::atomic<bool> stale_{false};

    static constexpr size_t maxHelpers = 4;
    std::mutex helperMu_;  // guards jobs_ and helpers_
    std::deque<std::function<void()>> jobs_;
    size_t helpers_ = 0;
};

// The handle its owner holds: batches in flight and helper threads share the
// cluster client, so it lives until the last of them is done.
class ClusterHandle final : public Client {
public:
    explicit ClusterHandle(std::shared_ptr<ClusterClient> c) : c_(std::move(c)) {}
    Result<std::string> Get(std::string_view key) override { return c_->Get(key); }
    Status Set(std::string_view key, std::string_view value) override { return c_->Set(key, value); }
    Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) override {
        return c_->SetNX(key, value, ttl);
    }
    Result<double> IncrByFloat(std::string_view key, double by) override { return c_->IncrByFloat(key, by); }
    Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override { return c_->Expire(key, ttl); }
    Status Ping() override { return c_->Ping(); }
    BatchResults Exec(const Batch& batch) override { return c_->Exec(batch); }
    bool HasAsyncExec() const override { return c_->HasAsyncExec(); }
    void ExecAsync(const Batch& batch, BatchCallback done) override { c_->ExecAsync(batch, std::move(done)); }

private:
    std::shared_ptr<ClusterClient> c_;
};

}  // namespace

std::unique_ptr<Client> makeClusterClient(std::vector<std::string> seeds, std::shared_ptr<const ConnectSettings> settings) {
    return std::make_unique<ClusterHandle>(std::make_shared<ClusterClient>(std::move(seeds), std::move(settings)));
}

}  // namespace detail
}  // namespace redis
