// A Redis cluster master killed (SIGKILL) under a trickle of requests: a
// client whose keys, and whose limiter's settings, all live on the other
// masters is judged as ever, before, during and after the failover.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/event_loop.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rltest::Admin;

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        size_t semi = s.find(';', start);
        out.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) return out;
        start = semi + 1;
    }
}

template <class F>
bool waitUntil(F cond, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string role(Admin& a) {
    std::string info = a.run({"INFO", "replication"});
    if (info.find("role:master") != std::string::npos) return "master";
    if (info.find("role:slave") != std::string::npos) return "slave";
    return "";
}

// Requests of each client sent from an event loop, one every period per
// client (the clients staggered), each decision recorded with its time.
class Trickle {
public:
    struct Decision {
        size_t client;
        Clock::time_point sent;
        bool allowed;
    };

    Trickle(std::shared_ptr<ratelimiter::RateLimiter> limiter, std::vector<std::string> clients,
            std::chrono::milliseconds period)
        : limiter_(std::move(limiter)), clients_(std::move(clients)), period_(period) {
        runner_ = std::thread([this] {
            common::EventLoop::Running running(loop_);
            ioc_.run();
        });
        boost::asio::post(ioc_, [this] { tick(0); });
    }
    ~Trickle() { stop(); }

    void stop() {
        if (!runner_.joinable()) return;
        boost::asio::post(ioc_, [this] {
            std::lock_guard lk(mu_);
            stopping_ = true;
            changed_.notify_all();
        });
        {
            std::unique_lock lk(mu_);
            changed_.wait_for(lk, 30s, [this] { return stopping_ && outstanding_ == 0; });
        }
        work_.reset();
        ioc_.stop();
        runner_.join();
        loop_.end();
    }

    std::vector<Decision> decisions() {
        std::lock_guard lk(mu_);
        return decisions_;
    }

private:
    void tick(size_t round) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
        }
        // A tenth of the clients each tick: every client once per period.
        for (size_t i = round % 10; i < clients_.size(); i += 10) {
            auto sent = Clock::now();
            {
                std::lock_guard lk(mu_);
                ++outstanding_;
            }
            limiter_->HandleRequestAsync(
                clients_[i], [](std::function<void()> f) { std::thread(std::move(f)).detach(); },
                [this, i, sent](ratelimiter::RateLimiter::Decision d, std::exception_ptr fault) {
                    std::lock_guard lk(mu_);
                    decisions_.push_back({i, sent, d.first && !d.second && !fault});
                    --outstanding_;
                    changed_.notify_all();
                });
        }
        timer_.expires_after(period_ / 10);
        timer_.async_wait([this, round](boost::system::error_code ec) {
            if (!ec) tick(round + 1);
        });
    }

    std::shared_ptr<ratelimiter::RateLimiter> limiter_;
    const std::vector<std::string> clients_;
    const std::chrono::milliseconds period_;
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    boost::asio::steady_timer timer_{ioc_};
    common::EventLoop loop_{ioc_};
    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int outstanding_ = 0;
    std::vector<Decision> decisions_;
    std::thread runner_;
};

TEST(ClusterFailover, ClientsOnTheOtherMastersAreJudgedAsEver) {
    const char* addrsEnv = std::getenv("VELKARO_TEST_REDIS_CLUSTER_ADDRS");
    const char* replicaEnv = std::getenv("VELKARO_TEST_REDIS_CLUSTER_REPLICA_ADDR");
    const char* pidFileEnv = std::getenv("VELKARO_TEST_REDIS_CLUSTER_PIDFILE");
    if (!addrsEnv || !*addrsEnv || !replicaEnv || !*replicaEnv || !pidFileEnv || !*pidFileEnv)
        GTEST_SKIP() << "the test cluster and its replica are set up by scripts/test.sh";
    const std::string pidFile = pidFileEnv;
    const std::string conf = std::filesystem::path(pidFile).parent_path() / "redis.conf";
    ASSERT_TRUE(std::filesystem::exists(conf)) << conf;

    std::vector<std::unique_ptr<Admin>> nodes;
    for (const auto& a : splitList(addrsEnv)) {
        nodes.push_back(std::make_unique<Admin>(a));
        ASSERT_TRUE(nodes.back()->ok()) << a;
    }
    ASSERT_EQ(nodes.size(), 3u);
    Admin& victim = *nodes[0];  // the master with the replica
    Admin replica(replicaEnv);
    ASSERT_TRUE(replica.ok());
    ASSERT_EQ(role(replica), "slave");
    auto onVictim = [&](const std::string& key) { return !victim.run({"EXISTS", key}).starts_with("(error) MOVED"); };
    const auto nodeTimeout = 5000ms;  // cluster-node-timeout of the test cluster (scripts/lib/redis-servers.sh)

    // A limiter whose settings live on the other masters, and clients whose
    // keys all live there too ("far"), or whose bucket lives on the victim
    // ("near", for contrast: those are let through while it is gone).
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
    std::string name;
    for (int i = 0; name.empty(); ++i) {
        std::string n = "failover" + tag + "-" + std::to_string(i);
        if (!onVictim(rltest::limitKey(n)) && !onVictim(rltest::rpsKey(n))) name = n;
    }
    std::vector<std::string> clients;
    size_t far = 0;
    // The masters disagree about the cluster's state for a few milliseconds
    // at a time: 200 decisions a second meet that now and then.
    for (int i = 0; clients.size() < 100; ++i) {
        std::string c = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        rltest::Keys k(name, c);
        bool isFar = !onVictim(k.content) && !onVictim(k.lastLeak) && !onVictim(k.lock);
        if (isFar && far < 90) {
            clients.insert(clients.begin() + static_cast<long>(far++), c);
        } else if (!isFar && onVictim(k.content) && clients.size() - far < 10) {
            clients.push_back(c);
        }
    }

    testsupport::EnvGuard env;
    env.set("redisClusterAddrs", addrsEnv).set("skipTLS", "true").unset("redisAddr").unset("REDIS_COMMAND_TIMEOUT");
    redis::CurrentClient::Use client(redis::newClientFromEnv());
    ratelimiter::CurrentRegistry::Use registry(std::make_shared<ratelimiter::Registry>());
    testsupport::LogCapture log;
    auto limiter = ratelimiter::GetRateLimiter(name, 2, 20);
    ASSERT_TRUE(limiter) << limiter.error().what();

    std::vector<Trickle::Decision> decisions;
    Clock::time_point killedAt, promotedAt = Clock::time_point::max();
    {
        // Two requests a second per client: what the bucket leaks.
        Trickle trickle(*limiter, clients, 500ms);
        std::this_thread::sleep_for(3s);
        std::ifstream in(pidFile);
        pid_t pid = 0;
        in >> pid;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        killedAt = Clock::now();
        ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 5s));
        bool promoted = waitUntil([&] { return role(replica) == "master"; }, 4 * nodeTimeout + 10s);
        promotedAt = Clock::now();
        std::this_thread::sleep_for(4s);
        trickle.stop();
        decisions = trickle.decisions();
        EXPECT_TRUE(promoted) << "the replica was not promoted";
    }

    std::map<size_t, std::vector<double>> refusedAt;  // far client -> seconds after the kill
    size_t farAfter = 0;
    for (const auto& d : decisions) {
        if (d.client >= far) continue;
        if (d.sent > killedAt) ++farAfter;
        if (!d.allowed)
            refusedAt[d.client].push_back(std::chrono::duration<double>(d.sent - killedAt).count());
    }
    std::set<std::string> details;
    for (const auto& line : log.lines()) {
        if (line.find("Error getting rate limiting details") != std::string::npos) details.insert(line);
    }
    std::string shown;
    for (const auto& [c, times] : refusedAt) {
        shown += clients[c] + ":";
        for (double t : times) shown += " " + std::to_string(t);
        shown += "\n";
    }
    for (const auto& l : details) shown += l;
    // Each decision by the settings read earlier is one whose settings read
    // the cluster refused (or left unfollowed) for a reason of its own.
    std::cout << "[failover] promoted " << std::chrono::duration<double>(promotedAt - killedAt).count()
              << " s after the kill; " << farAfter << " decisions of far clients after the kill, "
              << refusedAt.size() << " far clients refused; "
              << log.count("Warning: using the rate limiting details read earlier") << " decisions by the settings read earlier; "
              << log.count("Error getting rate limiting details") << " refused as unreadable\n";
    EXPECT_GT(farAfter, 1000u);
    EXPECT_TRUE(refusedAt.empty()) << "promoted "
                                   << std::chrono::duration<double>(promotedAt - killedAt).count()
                                   << " s after the kill; refused far clients (seconds after the kill):\n"
                                   << shown;

    // The killed master comes back as a replica and takes its slots back, as
    // the other cluster tests expect them.
    ASSERT_EQ(std::system(("redis-server " + conf + " >/dev/null 2>&1").c_str()), 0);
    Admin* old = nullptr;
    std::unique_ptr<Admin> back;
    ASSERT_TRUE(waitUntil([&] {
        back = std::make_unique<Admin>(splitList(addrsEnv)[0]);
        return back->ok() && role(*back) == "slave" && back->run({"CLUSTER", "FAILOVER"}) == "OK";
    }, 30s)) << "the old master did not rejoin as a replica";
    old = back.get();
    auto askedAt = Clock::now();
    ASSERT_TRUE(waitUntil([&] {
        if (role(*old) == "slave" && Clock::now() - askedAt > 10s) {
            (void)old->run({"CLUSTER", "FAILOVER"});
            askedAt = Clock::now();
        }
        for (size_t i = 1; i < nodes.size(); ++i) {
            if (nodes[i]->run({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
        }
        return role(*old) == "master" && role(replica) == "slave";
    }, 60s)) << "the first master did not take its slots back";
    // The replica stands for election again only four node time-outs after
    // its last one: the next failover test finds it ready.
    auto ready = promotedAt + 4 * nodeTimeout + 1s;
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
}

}  // namespace
