// Redis Cluster: the slot map is read with CLUSTER SLOTS on first use and
// again, in the background, after a MOVED answer or a transport failure;
// every command goes to the master that owns its key's slot.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clients.hpp"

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
// Reloads of the slot map start at most this often: every command that
// fails asks for one, and during a failover many fail.
constexpr std::chrono::milliseconds minReloadInterval{250};

struct SlotMap {
    std::vector<std::shared_ptr<Pool>> masters;
    std::vector<std::string> replicas;  // asked for the map too
    std::array<uint16_t, slotCount> owner;  // index into masters, or noOwner
};
using MapResult = Result<std::shared_ptr<const SlotMap>>;
using MapCallback = std::function<void(MapResult)>;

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

// The address of a node entry of CLUSTER SLOTS ([host, port, id, ...]), or
// empty.
std::string nodeAddr(const Reply& node, const std::string& from) {
    if (node.type != Reply::Type::Array || node.elements.size() < 2) return {};
    std::string host = node.elements[0].str;
    if (host.empty() || host == "?") host = hostOf(from);
    return joinHostPort(host, node.elements[1].integer);
}

class ClusterClient : public RespClient, public std::enable_shared_from_this<ClusterClient> {
public:
    ClusterClient(std::vector<std::string> seeds, std::shared_ptr<const ConnectSettings> settings)
        : seeds_(std::move(seeds)), settings_(std::move(settings)) {}

    Status Ping() override {
        auto m = loadedMap();
        if (!m) return common::fail(m.error());
        std::string_view ping[] = {"PING"};
        for (const auto& pool : (*m)->masters) {
            auto r = pool->run(ping);
            if (!r) {
                requestReload();  // a node may have failed over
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
        if (!m) return failAll(batch, m.error());
        std::promise<CommandReplies> sent;
        auto answered = sent.get_future();
        // Through the Redis I/O thread even from an event loop's thread:
        // this thread waits, so it could not read the replies itself.
        send(**m, batch, false, [&sent](CommandReplies replies) { sent.set_value(std::move(replies)); });
        return finish(batch, answered.get());
    }

    // The same without a waiting thread: the batch goes out with the slot
    // map as it is (a reload runs meanwhile when one is due), or once the
    // first map has been read. Only following a redirect blocks, so a batch
    // that meets one finishes on a helper thread, or fails those commands
    // at once when too many wait for one.
    bool HasAsyncExec() const override { return true; }
    void ExecAsync(const Batch& batch, BatchCallback done) override {
        auto kept = std::make_shared<const Batch>(batch);
        auto go = [self = shared_from_this(), kept, done = std::move(done)](MapResult m) mutable {
            if (!m) return done(failAll(*kept, m.error()));
            self->send(**m, *kept, true, [self, kept, done = std::move(done)](CommandReplies replies) mutable {
                if (!std::ranges::any_of(replies, redirected)) return done(self->finish(*kept, std::move(replies)));
                auto replied = std::make_shared<CommandReplies>(std::move(replies));
                std::function<void()> job = [self, kept, done, replied] {
                    done(self->finish(*kept, std::move(*replied)));
                };
                if (self->offload(job)) return;
                const common::Error full(common::ErrorKind::Unavailable, std::string(redirectNotFollowed));
                for (auto& r : *replied) {
                    if (redirected(r)) r = common::fail(full);
                }
                done(self->finish(*kept, std::move(*replied)));
            });
        };
        if (auto m = current()) return go(std::move(m));
        whenLoaded(std::move(go));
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
                requestReload();  // a node may have failed over
                return r;
            }
            bool moved = r->isError() && r->str.starts_with("MOVED ");
            bool ask = r->isError() && r->str.starts_with("ASK ");
            if ((!moved && !ask) || redirects == maxRedirects) return r;
            // The map is out of date; the redirect itself names the right
            // node meanwhile.
            if (moved) requestReload();
            target = pool(redirectAddr(r->str, target->addr()));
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

    static BatchResults failAll(const Batch& batch, const common::Error& e) {
        return BatchResults(batch.commands().size(), Result<BatchValue>(common::fail(e)));
    }

    // Sends every node involved its commands of the batch in one round trip,
    // all nodes at once; answered runs once every node has answered (on the
    // Redis I/O thread, or at once during a back-off), with the replies in
    // the batch's order. A node that cannot be reached makes the map due
    // for a reload.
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
                if (!replies) self->requestReload();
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
    // blocking is allowed, and takes it from the caller; false (job left as
    // it was) when too many jobs wait already. The threads start when work
    // comes and end when there is none; each keeps the client alive while
    // it runs.
    bool offload(std::function<void()>& job) {
        std::unique_lock lk(helperMu_);
        if (jobs_.size() >= maxWaitingJobs) return false;
        jobs_.push_back(std::move(job));
        if (helpers_ == maxHelpers) return true;  // a running helper takes it
        ++helpers_;
        lk.unlock();
        std::thread([self = shared_from_this()] { self->help(); }).detach();
        return true;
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
        return m.masters.front();
    }

    // The map, waiting for the first one to be read. Not on the Redis I/O
    // thread, which reads it.
    MapResult loadedMap() {
        if (auto m = current()) return m;
        if (onIoThread()) return common::fail(common::ErrorKind::Other, "redis: blocking command on the Redis I/O thread");
        std::promise<MapResult> loaded;
        auto ready = loaded.get_future();
        whenLoaded([&loaded](MapResult m) { loaded.set_value(std::move(m)); });
        return ready.get();
    }

    // Calls then with the map: at once when there is one; else once a
    // reload has read it (on the Redis I/O thread), or at once with the
    // error of the last failed reload during its back-off.
    void whenLoaded(MapCallback then) {
        std::unique_lock lk(mu_);
        if (auto m = map_) {
            lk.unlock();
            return then(std::move(m));
        }
        if (reload_ == ReloadState::Idle) {
            if (auto blocked = loadGate_.check()) {
                lk.unlock();
                return then(common::fail(std::move(*blocked)));
            }
        }
        waiters_.push_back(std::move(then));
        lk.unlock();
        requestReload();
    }

    // Marks the map due for a reload, which runs in the background, one at
    // a time and at most every minReloadInterval; callers go on with the
    // map they have.
    void requestReload() {
        if (reloadDue_.exchange(true, std::memory_order_acq_rel)) return;  // due already
        std::unique_lock lk(mu_);
        if (reload_ == ReloadState::Idle) scheduleReload(lk);
        // Else the reload that runs now starts the next one when it ends.
    }

    // With mu_ held and no reload under way: starts the due reload, now or
    // when minReloadInterval has passed since the last one began.
    void scheduleReload(std::unique_lock<std::mutex>& lk) {
        reload_ = ReloadState::Scheduled;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(lastReloadStart_ + minReloadInterval - Clock::now());
        lk.unlock();
        if (wait.count() > 0) return runOnIoThreadAfter(wait, [self = shared_from_this()] { self->reload(); });
        reload();
    }

    // Reads the slot map with CLUSTER SLOTS from the first node that
    // answers: the one that answered last time first, then the masters and
    // replicas of the map, then the seeds.
    void reload() {
        std::vector<std::string> candidates;
        {
            std::lock_guard lk(mu_);
            reload_ = ReloadState::Running;
            reloadDue_.store(false, std::memory_order_release);
            lastReloadStart_ = Clock::now();
            auto add = [&](const std::string& addr) {
                if (!addr.empty() && std::ranges::find(candidates, addr) == candidates.end()) candidates.push_back(addr);
            };
            add(lastSource_);
            if (map_) {
                for (const auto& p : map_->masters) add(p->addr());
                for (const auto& r : map_->replicas) add(r);
            }
            for (const auto& s : seeds_) add(s);
        }
        askForSlots(std::make_shared<const std::vector<std::string>>(std::move(candidates)), 0,
                    common::Error(common::ErrorKind::Unavailable, "redis: no cluster node address"));
    }

    // Asks candidate i, and the next one when it fails (a node past its
    // deadline costs one command deadline; the reload has no caller waiting
    // behind it unless there is no map yet).
    void askForSlots(std::shared_ptr<const std::vector<std::string>> candidates, size_t i, common::Error last) {
        if (i == candidates->size()) return reloaded(common::fail(std::move(last)), {});
        // Built here, not kept in a static: a reload may run on the I/O
        // thread while the process exits and destroys its statics.
        const std::vector<std::vector<std::string>> slots{{"CLUSTER", "SLOTS"}};
        const std::string& addr = (*candidates)[i];
        pool(addr)->submit(slots, false, [self = shared_from_this(), candidates, i](Replies r) {
            const std::string& from = (*candidates)[i];
            if (!r) return self->askForSlots(candidates, i + 1, r.error());
            const Reply& reply = r->front();
            if (reply.type != Reply::Type::Array) {
                std::string text = reply.isError() ? reply.str : "redis: unexpected reply to CLUSTER SLOTS";
                return self->askForSlots(candidates, i + 1, common::Error(common::ErrorKind::Other, std::move(text)));
            }
            auto m = self->parseSlots(reply, from);
            // A node that knows no slot (one that has just lost its cluster
            // configuration) has nothing to say about the others.
            if (m->masters.empty()) {
                std::string text = fmt::format("redis: CLUSTER SLOTS from {} names no master", from);
                return self->askForSlots(candidates, i + 1, common::Error(common::ErrorKind::Unavailable, std::move(text)));
            }
            self->reloaded(std::move(m), from);
        });
    }

    // A failed reload keeps the map there was.
    void reloaded(Result<std::shared_ptr<const SlotMap>> fresh, const std::string& from) {
        std::unique_lock lk(mu_);
        if (fresh) {
            map_ = *fresh;
            lastSource_ = from;
            loadGate_.succeeded();
        } else {
            loadGate_.failed(fresh.error());
        }
        MapResult outcome = map_ ? MapResult(map_) : common::fail(fresh.error());
        auto waiters = std::move(waiters_);
        waiters_.clear();
        reload_ = ReloadState::Idle;
        if (reloadDue_.load(std::memory_order_acquire)) scheduleReload(lk);
        else lk.unlock();
        for (auto& w : waiters) w(outcome);
    }

    // CLUSTER SLOTS: [start, end, [host, port, id, ...], replicas...] per range.
    std::shared_ptr<const SlotMap> parseSlots(const Reply& r, const std::string& from) {
        auto m = std::make_shared<SlotMap>();
        m->owner.fill(noOwner);
        std::map<std::string, uint16_t> index;
        for (const auto& range : r.elements) {
            if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
            std::string addr = nodeAddr(range.elements[2], from);
            if (addr.empty()) continue;
            auto [it, added] = index.try_emplace(addr, static_cast<uint16_t>(m->masters.size()));
            if (added) m->masters.push_back(pool(addr));
            long long start = range.elements[0].integer, end = range.elements[1].integer;
            for (long long s = std::max(0LL, start); s <= end && s < static_cast<long long>(slotCount); ++s) m->owner[s] = it->second;
            for (size_t k = 3; k < range.elements.size(); ++k) {
                std::string replica = nodeAddr(range.elements[k], from);
                if (!replica.empty()) m->replicas.push_back(std::move(replica));
            }
        }
        return m;
    }

    using Clock = std::chrono::steady_clock;
    enum class ReloadState { Idle, Scheduled, Running };

    const std::vector<std::string> seeds_;
    const std::shared_ptr<const ConnectSettings> settings_;
    std::mutex mu_;  // guards what follows, up to the helpers
    std::map<std::string, std::shared_ptr<Pool>> pools_;
    std::shared_ptr<const SlotMap> map_;
    ReloadState reload_ = ReloadState::Idle;
    Clock::time_point lastReloadStart_{};
    std::string lastSource_;  // the node that gave the map
    std::vector<MapCallback> waiters_;  // for the first map
    // Without a map, callers fail at once for a while after a failed reload.
    common::RetryGate loadGate_{reconnectBackoff};
    std::atomic<bool> reloadDue_{false};

    static constexpr size_t maxHelpers = 4;
    // Redirects waiting for a helper; past this they are not followed. A
    // redirect is rare (a slot on the move), a queue of them a sign of
    // trouble that callers should not wait behind.
    static constexpr size_t maxWaitingJobs = 16;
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
    Result<bool> DelIfEquals(std::string_view key, std::string_view value) override {
        return c_->DelIfEquals(key, value);
    }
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
