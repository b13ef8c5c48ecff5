// Cluster routing: keys reach the master that owns their slot, and the client
// follows the cluster when a slot moves (ASK while it moves, MOVED after).
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/http_client.hpp"

namespace {

using redistest::Admin;
using redistest::EnvGuard;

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

// A seed list whose first entry is broken still finds the cluster.
TEST_F(RedisCluster, SkipsBrokenSeeds) {
    EnvGuard env;
    env.set("redisClusterAddrs", "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + ";" + addrs_);
    env.set("skipTLS", "1");
    auto c = redis::newClientFromEnv();
    EXPECT_TRUE(c->Ping());
    EXPECT_TRUE(c->Set(redistest::uniquePrefix() + "seed", "x"));
}

}  // namespace
