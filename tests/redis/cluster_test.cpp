// Cluster routing: keys reach the master that owns their slot, and the client
// follows the cluster when a slot moves (ASK while it moves, MOVED after).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/event_loop.hpp"
#include "support.hpp"
#include "support/http_client.hpp"
#include "support/silent_server.hpp"

namespace {

using namespace std::chrono_literals;
using redistest::Admin;
using redistest::EnvGuard;

// ExecAsync's call, seen from the caller: done's calls and its results.
struct AsyncCall {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    redis::BatchResults results;

    static std::shared_ptr<AsyncCall> start(redis::Client& c, const redis::Batch& b) {
        auto call = std::make_shared<AsyncCall>();
        c.ExecAsync(b, [call](redis::BatchResults r) {
            std::lock_guard lk(call->mu);
            if (++call->calls == 1) call->results = std::move(r);
            call->cv.notify_all();
        });
        return call;
    }
    int callsSoFar() {
        std::lock_guard lk(mu);
        return calls;
    }
    // The results, once done has run; a test fails unless it runs exactly once.
    redis::BatchResults wait() {
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return calls > 0; })) << "done never ran";
        lk.unlock();
        std::this_thread::sleep_for(50ms);
        lk.lock();
        EXPECT_EQ(calls, 1);
        return results;
    }
};

redis::BatchResults execAsync(redis::Client& c, const redis::Batch& b) { return AsyncCall::start(c, b)->wait(); }

// A result as text, errors with their kind, so that results compare whole.
std::string show(const common::Result<redis::BatchValue>& r) {
    if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().what();
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return "text " + v;
            else if constexpr (std::is_same_v<T, double>) return "number " + std::to_string(v);
            else return v ? "flag true" : "flag false";
        },
        *r);
}
std::vector<std::string> show(const redis::BatchResults& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(show(r));
    return out;
}

class RedisCluster : public ::testing::Test {
protected:
    void SetUp() override {
        addrs_ = redistest::testEnv("VELKARO_TEST_REDIS_CLUSTER_ADDRS");
        if (addrs_.empty()) GTEST_SKIP() << "VELKARO_TEST_REDIS_CLUSTER_ADDRS is not set: run the tests through scripts/test.sh";
        for (const auto& a : redistest::splitList(addrs_)) {
            nodes_.push_back(std::make_unique<Admin>(a));
            ASSERT_TRUE(nodes_.back()->ok()) << a;
        }
        ASSERT_EQ(nodes_.size(), 3u);
        env_.set("redisClusterAddrs", addrs_);
        env_.set("skipTLS", "1");
        client_ = redis::newClientFromEnv();
    }

    // A client of the cluster whose commands have this deadline.
    std::unique_ptr<redis::Client> clientWithTimeout(EnvGuard& env, const std::string& commandTimeout) {
        env.set("redisClusterAddrs", addrs_);
        env.set("skipTLS", "1");
        env.set("REDIS_COMMAND_TIMEOUT", commandTimeout);
        return redis::newClientFromEnv();
    }

    // The node that owns key's slot.
    // Its place in nodes_; -1 for none.
    int nodeIndex(const Admin* a) const {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].get() == a) return static_cast<int>(i);
        }
        return -1;
    }

    Admin* owner(const std::string& key) {
        for (auto& n : nodes_) {
            if (!n->text({"EXISTS", key}).starts_with("MOVED")) return n.get();
        }
        return nullptr;
    }

    // One key under prefix per master, in the order of nodes_.
    std::vector<std::string> keyPerNode(const std::string& prefix) {
        std::vector<std::string> keys(nodes_.size());
        size_t found = 0;
        for (int i = 0; found < keys.size() && i < 1000; ++i) {
            std::string key = prefix + std::to_string(i);
            Admin* n = owner(key);
            for (size_t j = 0; j < nodes_.size(); ++j) {
                if (nodes_[j].get() == n && keys[j].empty()) {
                    keys[j] = key;
                    ++found;
                }
            }
        }
        EXPECT_EQ(found, keys.size());
        return keys;
    }

    // The node that holds key, or null.
    Admin* holder(const std::string& key) {
        for (auto& n : nodes_) {
            if (n->text({"EXISTS", key}) == "1") return n.get();
        }
        return nullptr;
    }

    // The steps of a resharding: startMove marks the slot "migrating" on
    // `from` and "importing" on `to` and moves every key of the slot (keys of
    // other tests may share it); finishMove gives the slot to `to` on every
    // node.
    void startMove(int slot, Admin& from, Admin& to) {
        std::string s = std::to_string(slot);
        ASSERT_EQ(to.text({"CLUSTER", "SETSLOT", s, "IMPORTING", from.text({"CLUSTER", "MYID"})}), "OK");
        ASSERT_EQ(from.text({"CLUSTER", "SETSLOT", s, "MIGRATING", to.text({"CLUSTER", "MYID"})}), "OK");
        std::vector<std::string> keys = from.list({"CLUSTER", "GETKEYSINSLOT", s, "100000"});
        if (keys.empty()) return;
        std::vector<std::string> migrate{"MIGRATE", to.host(), std::to_string(to.port()), "", "0", "5000", "KEYS"};
        migrate.insert(migrate.end(), keys.begin(), keys.end());
        ASSERT_EQ(from.text(migrate), "OK");
    }
    void finishMove(int slot, Admin& from, Admin& to) {
        std::string s = std::to_string(slot), id = to.text({"CLUSTER", "MYID"});
        ASSERT_EQ(to.text({"CLUSTER", "SETSLOT", s, "NODE", id}), "OK");
        ASSERT_EQ(from.text({"CLUSTER", "SETSLOT", s, "NODE", id}), "OK");
        for (auto& n : nodes_) {
            if (n.get() != &to && n.get() != &from) {
                ASSERT_EQ(n->text({"CLUSTER", "SETSLOT", s, "NODE", id}), "OK");
            }
        }
    }

    std::string addrs_;
    std::vector<std::unique_ptr<Admin>> nodes_;
    EnvGuard env_;
    std::unique_ptr<redis::Client> client_;
};

TEST_F(RedisCluster, KeySlotsMatchTheServer) {
    for (std::string key : {"", "foo", "123456789", "velkaro:client:ratelimiter:global:10.0.0.1", "{user1000}.following",
                            "{user1000}.followers", "foo{}{bar}", "foo{{bar}}zap", "foo{bar}{zap}", "{}", "a{b", "a}b{c}",
                            "ключ-😀"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(std::to_string(redis::keySlot(key)), nodes_[0]->text({"CLUSTER", "KEYSLOT", key}));
    }
}

TEST_F(RedisCluster, KeysSpreadOverAllMasters) {
    const std::string prefix = redistest::uniquePrefix() + "spread:";
    std::map<Admin*, int> perNode;
    for (int i = 0; i < 60; ++i) {
        std::string key = prefix + std::to_string(i);
        ASSERT_TRUE(client_->Set(key, "v" + std::to_string(i))) << key;
        EXPECT_EQ(client_->IncrByFloat(key + ":n", i).value_or(-1), i);
        ++perNode[holder(key)];
    }
    for (auto& n : nodes_) EXPECT_GE(perNode[n.get()], 1) << n->addr();
    EXPECT_EQ(perNode.count(nullptr), 0u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(client_->Get(prefix + std::to_string(i)).value_or("?"), "v" + std::to_string(i));
    }
    EXPECT_TRUE(client_->Ping());
}

TEST_F(RedisCluster, FollowsASlotThatMoves) {
    const std::string tag = "{" + redistest::uniquePrefix() + "moving}";
    const std::string a = tag + "a", b = tag + "b";
    const int slot = redis::keySlot(a);
    ASSERT_TRUE(client_->Set(a, "value a"));  // the client now knows the slot map
    Admin* from = holder(a);
    ASSERT_NE(from, nullptr);
    Admin* to = from == nodes_[0].get() ? nodes_[1].get() : nodes_[0].get();

    // Half-way: the key lives on the new node, the slot still on the old one,
    // which answers ASK; a new key of the slot goes to the new node as well.
    startMove(slot, *from, *to);
    EXPECT_EQ(client_->Get(a).value_or("?"), "value a");
    ASSERT_TRUE(client_->Set(b, "value b"));
    EXPECT_EQ(to->text({"ASKING"}), "OK");
    EXPECT_EQ(to->text({"GET", b}), "value b");

    // Done: the old node answers MOVED.
    finishMove(slot, *from, *to);
    EXPECT_EQ(client_->Get(a).value_or("?"), "value a");
    EXPECT_EQ(client_->IncrByFloat(tag + "n", 1).value_or(-1), 1);
    EXPECT_EQ(holder(tag + "n"), to);

    // And back, so the cluster is as the other tests expect it.
    startMove(slot, *to, *from);
    finishMove(slot, *to, *from);
    EXPECT_EQ(client_->Get(b).value_or("?"), "value b");
    EXPECT_EQ(holder(b), from);
}

// The blocking and the asynchronous form give the same results for a batch
// over every master, the latter whether or not the slot map is known yet.
TEST_F(RedisCluster, AsyncBatchGivesExecsResults) {
    ASSERT_TRUE(client_->HasAsyncExec());
    ASSERT_TRUE(client_->Ping());  // the slot map is known
    auto fresh = redis::newClientFromEnv();
    struct Run {
        const char* name;
        std::function<redis::BatchResults(const redis::Batch&)> exec;
    };
    const Run runs[] = {
        {"Exec", [&](const redis::Batch& b) { return client_->Exec(b); }},
        {"ExecAsync", [&](const redis::Batch& b) { return execAsync(*client_, b); }},
        {"ExecAsync, slot map not loaded yet", [&](const redis::Batch& b) { return execAsync(*fresh, b); }},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        auto k = keyPerNode(redistest::uniquePrefix() + "batch:" + run.name + ":");
        redis::Batch b;
        b.Set(k[0], "v0");
        b.Get(k[0]);
        b.IncrByFloat(k[1], 1.5);
        b.Expire(k[1], 60s);
        b.Get(k[2]);
        b.SetNX(k[2], "x", 60s);
        b.SetNX(k[2], "y", 60s);
        b.IncrByFloat(k[0], 1);
        b.Expire(k[2] + ":missing", 60s);
        b.Get(k[1]);
        const std::vector<std::string> want = {
            "flag true",
            "text v0",
            "number 1.500000",
            "flag true",
            "error " + std::to_string(static_cast<int>(common::ErrorKind::RedisNil)) + ": redis: nil",
            "flag true",
            "flag false",
            "error 0: ERR value is not a valid float",
            "flag false",
            "text 1.5",
        };
        EXPECT_EQ(show(run.exec(b)), want);
        for (size_t i = 0; i < nodes_.size(); ++i) EXPECT_EQ(holder(k[i]), nodes_[i].get()) << k[i];
    }
}

// The calling thread sends and goes on; done runs when the last node answers.
TEST_F(RedisCluster, AsyncBatchDoesNotWaitForASlowNode) {
    EnvGuard env;
    auto c = clientWithTimeout(env, "5s");
    ASSERT_TRUE(c->Ping());
    auto k = keyPerNode(redistest::uniquePrefix() + "slow:");
    redis::Batch b;
    for (const auto& key : k) b.IncrByFloat(key, 2);

    ASSERT_EQ(nodes_[2]->text({"CLIENT", "PAUSE", "1000", "ALL"}), "OK");
    auto sent = std::chrono::steady_clock::now();
    auto call = AsyncCall::start(*c, b);
    EXPECT_EQ(call->callsSoFar(), 0) << "ExecAsync waited for the replies";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(show(call->wait()), std::vector<std::string>(3, "number 2.000000"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
}

// Redirects met by an asynchronous batch are followed, and only the commands
// that met one go again: an increment is applied exactly once.
TEST_F(RedisCluster, AsyncBatchFollowsASlotThatMoves) {
    const std::string tag = "{" + redistest::uniquePrefix() + "async-moving}";
    const std::string a = tag + "a", b = tag + "b", n = tag + "n";
    const int slot = redis::keySlot(a);
    ASSERT_TRUE(client_->Set(a, "value a"));  // the client now knows the slot map
    Admin* from = holder(a);
    ASSERT_NE(from, nullptr);
    Admin* to = from == nodes_[0].get() ? nodes_[1].get() : nodes_[0].get();
    // A counter on a node that takes no part in the move.
    std::string other;
    for (const auto& key : keyPerNode(redistest::uniquePrefix() + "async-still:")) {
        if (owner(key) != from && owner(key) != to) other = key;
    }
    ASSERT_FALSE(other.empty());

    startMove(slot, *from, *to);
    redis::Batch asked;
    asked.Get(a);
    asked.Set(b, "value b");
    asked.IncrByFloat(other, 1);
    EXPECT_EQ(show(execAsync(*client_, asked)), (std::vector<std::string>{"text value a", "flag true", "number 1.000000"}));
    EXPECT_EQ(to->text({"ASKING"}), "OK");
    EXPECT_EQ(to->text({"GET", b}), "value b");

    finishMove(slot, *from, *to);
    redis::Batch moved;
    moved.IncrByFloat(n, 1);
    moved.Get(a);
    moved.IncrByFloat(other, 1);
    moved.IncrByFloat(n, 1);
    EXPECT_EQ(show(execAsync(*client_, moved)),
              (std::vector<std::string>{"number 1.000000", "text value a", "number 2.000000", "number 2.000000"}));
    EXPECT_EQ(holder(n), to);

    startMove(slot, *to, *from);
    finishMove(slot, *to, *from);
    EXPECT_EQ(show(execAsync(*client_, asked)).front(), "text value a");
}

TEST_F(RedisCluster, UnreachableSeedsFail) {
    EnvGuard env;
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    env.set("redisClusterAddrs", closed + ";" + closed);
    env.set("skipTLS", "1");
    auto c = redis::newClientFromEnv();
    auto st = c->Ping();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(common::ErrorKind::Unavailable)) << st.error().what();
    EXPECT_FALSE(c->Get("k"));
}

TEST_F(RedisCluster, UnreachableSeedsFailAsyncBatchesPromptly) {
    EnvGuard env;
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    env.set("redisClusterAddrs", closed + ";" + closed);
    env.set("skipTLS", "1");
    redis::Batch b;
    b.Get("k");
    b.IncrByFloat("other", 1);
    auto blocking = redis::newClientFromEnv()->Exec(b);
    auto started = std::chrono::steady_clock::now();
    auto c = redis::newClientFromEnv();
    auto async = execAsync(*c, b);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_EQ(async.size(), 2u);
    ASSERT_FALSE(async[0]);
    EXPECT_TRUE(async[0].error().is(common::ErrorKind::Unavailable)) << async[0].error().what();
    EXPECT_EQ(show(async), show(blocking));
}

// A seed list whose first entry is broken still finds the cluster.
TEST_F(RedisCluster, SkipsBrokenSeeds) {
    EnvGuard env;
    env.set("redisClusterAddrs", "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + ";" + addrs_);
    env.set("skipTLS", "1");
    auto c = redis::newClientFromEnv();
    EXPECT_TRUE(c->Ping());
    EXPECT_TRUE(c->Set(redistest::uniquePrefix() + "seed", "x"));
}

// Until cond holds or timeout passes; whether it held.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Batches sent from an event loop every few milliseconds, one per key, each
// timed from its submission to its results.
class SteadyLoad {
public:
    struct Sample {
        size_t key;
        std::chrono::steady_clock::time_point sent;
        std::chrono::steady_clock::duration took;
        bool ok;
        bool answered;      // by the server, if with an error
        std::string error;  // the first failure's
    };

    SteadyLoad(redis::Client& c, std::vector<std::string> keys) : c_(c), keys_(std::move(keys)) {
        runner_ = std::thread([this] {
            common::EventLoop::Running running(loop_);
            ioc_.run();
        });
        boost::asio::post(ioc_, [this] { tick(); });
    }
    ~SteadyLoad() {
        boost::asio::post(ioc_, [this] {
            stopping_ = true;
            std::lock_guard lk(mu_);
            stopped_ = true;
            answered_.notify_all();
        });
        work_.reset();
        // Every batch sent is answered (within a command deadline, or after a
        // redirect on a helper thread) before what its answer writes goes.
        {
            std::unique_lock lk(mu_);
            answered_.wait_for(lk, 30s, [this] { return stopped_ && outstanding_ == 0; });
        }
        ioc_.stop();
        runner_.join();
        loop_.end();
    }

    std::vector<Sample> samples() {
        std::lock_guard lk(mu_);
        return samples_;
    }

private:
    void tick() {
        if (stopping_) return;
        for (size_t i = 0; i < keys_.size(); ++i) {
            redis::Batch b;
            b.IncrByFloat(keys_[i], 1);
            b.Expire(keys_[i], 300s);
            auto sent = std::chrono::steady_clock::now();
            {
                std::lock_guard lk(mu_);
                ++outstanding_;
            }
            c_.ExecAsync(b, [this, i, sent](redis::BatchResults r) {
                bool ok = r.size() == 2 && r[0] && r[1], answered = true;
                std::string error;
                for (const auto& x : r) {
                    if (x) continue;
                    answered = answered && !x.error().is(common::ErrorKind::Timeout) &&
                               !x.error().is(common::ErrorKind::Unavailable);
                    if (error.empty()) error = x.error().what();
                }
                std::lock_guard lk(mu_);
                samples_.push_back({i, sent, std::chrono::steady_clock::now() - sent, ok, answered, std::move(error)});
                --outstanding_;
                answered_.notify_all();
            });
        }
        timer_.expires_after(10ms);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) tick();
        });
    }

    redis::Client& c_;
    const std::vector<std::string> keys_;
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    boost::asio::steady_timer timer_{ioc_};
    common::EventLoop loop_{ioc_};
    bool stopping_ = false;
    std::mutex mu_;
    std::condition_variable answered_;
    bool stopped_ = false;  // no batch is sent any more
    int outstanding_ = 0;   // batches sent and not yet answered
    std::vector<Sample> samples_;
    std::thread runner_;
};

// A master frozen (SIGSTOP) until its replica takes over: batches for the
// other masters keep their latency throughout, and those for the frozen
// master's slots are counted on the new master soon after its promotion,
// which Redis makes within about 1.5 node time-outs plus its election delay.
// Last of the cluster tests: it hands the slots back to the first master
// when done. (Run again within four node time-outs, it finds the replica
// waiting before it stands for election again, as Redis makes it.)
TEST_F(RedisCluster, FrozenMasterIsReplacedByItsReplica) {
    const std::string replicaAddr = redistest::testEnv("VELKARO_TEST_REDIS_CLUSTER_REPLICA_ADDR");
    if (replicaAddr.empty()) GTEST_SKIP() << "VELKARO_TEST_REDIS_CLUSTER_REPLICA_ADDR is set by scripts/test.sh";
    Admin replica(replicaAddr);
    ASSERT_TRUE(replica.ok());
    auto role = [](Admin& n) {
        auto r = n.list({"ROLE"});
        return r.empty() ? std::string() : r.front();
    };
    ASSERT_EQ(role(replica), "slave");
    const auto commandTimeout = 500ms;
    const auto nodeTimeout =
        std::chrono::milliseconds(std::stoi(nodes_[1]->list({"CONFIG", "GET", "cluster-node-timeout"}).at(1)));

    EnvGuard env;
    auto c = clientWithTimeout(env, "500ms");
    ASSERT_TRUE(c->Ping());
    // keys[0] lives on the master that is frozen.
    const auto keys = keyPerNode(redistest::uniquePrefix() + "failover:");

    std::vector<SteadyLoad::Sample> samples;
    using Clock = std::chrono::steady_clock;
    Clock::time_point frozenAt, promotedAt = Clock::time_point::max();
    {
        SteadyLoad load(*c, keys);
        std::this_thread::sleep_for(300ms);
        testsupport::FrozenProcess frozen("VELKARO_TEST_REDIS_CLUSTER_PIDFILE");
        ASSERT_TRUE(frozen.ok());
        frozenAt = Clock::now();
        auto countedAgain = [&] {
            if (promotedAt == Clock::time_point::max() && role(replica) == "master") promotedAt = Clock::now();
            for (const auto& s : load.samples()) {
                if (s.key == 0 && s.ok && s.sent > frozenAt) return true;
            }
            return false;
        };
        bool replaced = waitUntil(countedAgain, 2 * nodeTimeout + 10s);
        samples = load.samples();
        frozen.thaw();
        ASSERT_TRUE(replaced) << "the frozen master's slots were never served again";
    }

    // Served again by the new master, in time.
    std::chrono::steady_clock::time_point servedAgain = std::chrono::steady_clock::time_point::max();
    std::vector<std::chrono::steady_clock::duration> others;
    for (const auto& s : samples) {
        if (s.sent <= frozenAt) continue;
        if (s.key == 0 && s.ok) servedAgain = std::min(servedAgain, s.sent + s.took);
        if (s.key != 0) {
            // While the frozen master's slots have no owner the others
            // answer CLUSTERDOWN, unless the cluster is told otherwise.
            EXPECT_TRUE(s.answered) << "a batch for a master that kept running failed: " << s.error;
            others.push_back(s.took);
        }
    }
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    ASSERT_NE(promotedAt, Clock::time_point::max());
    EXPECT_LE(servedAgain, promotedAt + 3s) << "promoted after " << ms(promotedAt - frozenAt) << " ms, served again after "
                                            << ms(servedAgain - frozenAt) << " ms";
    EXPECT_EQ(role(replica), "master");
    EXPECT_NE(replica.text({"GET", keys[0]}), "(nil)");
    ASSERT_GT(others.size(), 100u);
    std::sort(others.begin(), others.end());
    auto p99 = others[others.size() * 99 / 100];
    EXPECT_LT(p99, 2 * commandTimeout) << ms(p99) << " ms";

    // The old master comes back as a replica and takes its slots back. A
    // manual failover that times out (the replica not yet caught up) is
    // asked for again.
    Admin& old = *nodes_[0];
    ASSERT_TRUE(waitUntil([&] { return role(old) == "slave" && old.text({"CLUSTER", "FAILOVER"}) == "OK"; }, 20s))
        << "the old master did not rejoin as a replica";
    auto askedAt = Clock::now();
    ASSERT_TRUE(waitUntil([&] {
        if (role(old) == "slave" && Clock::now() - askedAt > 10s) {
            (void)old.text({"CLUSTER", "FAILOVER"});
            askedAt = Clock::now();
        }
        for (auto& n : nodes_) {
            if (n->text({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
        }
        return role(old) == "master" && role(replica) == "slave" && owner(keys[0]) == &old;
    }, 60s)) << "the first master did not take its slots back: old " << role(old) << ", replica " << role(replica)
             << ", key served by node " << nodeIndex(owner(keys[0]));
}

}  // namespace
