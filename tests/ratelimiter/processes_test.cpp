// Two copies of the service on one Redis cluster count one client together
// and leak its bucket once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using rltest::Admin;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One running copy of the service on the cluster, with no database, no
// single Redis, no trusted proxies and no .env (its working directory is
// empty); stopped when it goes.
class Service {
public:
    Service(const std::string& dir, const std::string& clusterAddrs)
        : process_(testsupport::serviceBinary(),
                   {{"port", "127.0.0.1:0"}, {"redisClusterAddrs", clusterAddrs}, {"skipTLS", "true"},
                    {"logToConsoleOnly", "true"}},
                   {"BRAMLOT_DB_PASS", "BRAMLOT_DB_USER", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA", "BRAMLOT_READ_DB_PASS",
                    "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA", "redisAddr", "redisUser",
                    "redisPass", "redisDB", "TRUSTED_PROXIES"},
                   dir) {}

    bool waitReady() { return (port_ = process_.port()) != 0; }
    // The status of GET path (0 when no answer came).
    int get(const std::string& path) { return testsupport::httpRequest(port_, "GET", path).status; }
    std::string log() const { return process_.output(); }

private:
    testsupport::ServiceProcess process_;
    unsigned short port_ = 0;
};

// Runs a command on the cluster node that owns its key.
std::string onCluster(const std::vector<std::string>& nodes, const std::vector<std::string>& args) {
    std::string last;
    for (const auto& n : nodes) {
        Admin a(n);
        if (!a.ok()) continue;
        last = a.run(args);
        if (!last.starts_with("(error) MOVED")) return last;
    }
    return last;
}

TEST(ServiceCopies, ShareTheGlobalBucketAndLeakItOnce) {
    const char* clusterEnv = std::getenv("VELKARO_TEST_REDIS_CLUSTER_ADDRS");
    const std::string cluster = clusterEnv ? clusterEnv : "";
    if (testsupport::serviceBinary().empty() || cluster.empty())
        GTEST_SKIP() << "VELKARO_TEST_BINARY and VELKARO_TEST_REDIS_CLUSTER_ADDRS are set by scripts/test.sh";
    std::vector<std::string> nodes;
    for (size_t start = 0;;) {
        size_t semi = cluster.find(';', start);
        nodes.push_back(cluster.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }

    // Requests come from 127.0.0.1; its bucket starts empty, the settings
    // are the defaults.
    rltest::Keys k("global", "127.0.0.1");
    for (const auto& key : {k.content, k.lastLeak, k.lock}) onCluster(nodes, {"DEL", key});
    onCluster(nodes, {"SET", rltest::limitKey("global"), "20"});
    onCluster(nodes, {"SET", rltest::rpsKey("global"), "2"});

    char dirTemplate[] = "/tmp/velkaro-rl-copies.XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    struct RemoveDir {
        std::string path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } removeDir{dir};
    Service a(dir, cluster);
    Service b(dir, cluster);
    ASSERT_TRUE(a.waitReady()) << a.log();
    ASSERT_TRUE(b.waitReady()) << b.log();

    // A burst of 25 alternating between the copies: 20 pass in total.
    int passed = 0, refused = 0;
    for (int i = 0; i < 25; ++i) {
        int status = (i % 2 == 0 ? a : b).get("/ratelimit-probe");
        if (status == 429) ++refused;
        else if (status == 404) ++passed;  // no such route: passed the limit
        else ADD_FAILURE() << "request " << i + 1 << " answered " << status;
    }
    EXPECT_EQ(passed, 20);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(onCluster(nodes, {"GET", k.content}), "25");

    // Over 2 seconds later both copies' records are due; of two requests in
    // the same second only one leaks, the other meets the lock.
    std::this_thread::sleep_for(2300ms);
    a.get("/ratelimit-probe");
    // The lock a took lasts one second; it is held for longer so that b's
    // request meets it however slowly the machine runs.
    EXPECT_EQ(onCluster(nodes, {"PEXPIRE", k.lock, "30000"}), "1") << "a took the leak lock";
    b.get("/ratelimit-probe");
    const std::string lockLine = "Error leaking bucket. Error failed to get lock. Someone else is leaking this bucket";
    size_t lockErrors = 0;
    for (int i = 0; i < 40; ++i) {  // the log lines may trail the answers a little
        lockErrors = occurrences(a.log(), lockLine) + occurrences(b.log(), lockLine);
        if (lockErrors > 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(lockErrors, 1u) << a.log() << b.log();
    EXPECT_NE(onCluster(nodes, {"GET", k.lastLeak}), "(nil)");
    double content = std::stod(onCluster(nodes, {"GET", k.content}));
    EXPECT_LT(content, 27 - 4.6);  // 2.3 s and more at 2 per second poured out
    EXPECT_GE(content, 0);
    EXPECT_EQ(occurrences(a.log() + b.log(), "less then 0"), 0u);
}

}  // namespace
