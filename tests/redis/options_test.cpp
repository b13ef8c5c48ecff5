// How the client is set up from the environment: mode, addresses, database,
// TLS, and the log lines written on the way.
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace {

using redis::Mode;
using redistest::EnvGuard;

// Each constant is one whole log message, blank lines included. The tests compare them exactly, so
// one newline more or less in the client's output fails a case.
const std::string sslLine = "\n-----REDIS-INIT: Using SSL\n\n";
const std::string clusterLine = "\n-----REDIS-INIT: Creating clustered instance\n";
const std::string standaloneLine = "\n-----REDIS-INIT: Creating standalone instance\n";
const std::string noAddrLine = "\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n\n";
// An unset redisDB is reported like an empty one: the quoted input in the message is "".
const std::string dbUnsetLine = "Error parsing redis db. defaulting to 0. Error strconv.Atoi: parsing \"\": invalid syntax\n";

// One environment and everything it must produce. The lines are compared as a whole vector, so an
// extra, missing or reordered message fails the case.
struct OptionsCase {
    std::string name;
    std::map<std::string, std::string> env;  // besides redisPass, always set
    Mode mode;
    std::vector<std::string> addrs;
    int64_t db;
    bool tls;
    std::vector<std::string> lines;
};

TEST(RedisOptions, ModeAddressesDatabaseTlsAndLogLines) {
    // The list "  a:1; b:2;  " is trimmed only at its ends to "a:1; b:2;" and then split at each
    // semicolon, giving "a:1", " b:2" and "". The log joins the pieces with spaces, hence the
    // double space and the blank before the bracket. A single cluster address still logs the
    // clustered line, yet yields Mode::Single with database 0 although redisDB is 6. Where several
    // messages appear, the database warning comes first, then the TLS line, then the kind of
    // instance and its address.
    const std::vector<OptionsCase> cases = {
        {"both set: cluster wins, redisDB ignored",
         {{"redisAddr", "10.0.0.9:6379"}, {"redisClusterAddrs", "10.0.0.1:7000;10.0.0.2:7001"}, {"redisDB", "4"}, {"skipTLS", "1"}},
         Mode::Cluster, {"10.0.0.1:7000", "10.0.0.2:7001"}, 0, false,
         {clusterLine, "Cluster Addrs: [10.0.0.1:7000 10.0.0.2:7001]\n\n"}},
        {"cluster list trimmed as a whole, pieces kept as they are",
         {{"redisClusterAddrs", "  a:1; b:2;  "}, {"redisDB", "0"}, {"skipTLS", "true"}},
         Mode::Cluster, {"a:1", " b:2", ""}, 0, false,
         {clusterLine, "Cluster Addrs: [a:1  b:2 ]\n\n"}},
        {"one cluster address: single connection with database 0",
         {{"redisClusterAddrs", "a:1"}, {"redisDB", "6"}, {"skipTLS", "1"}},
         Mode::Single, {"a:1"}, 0, false,
         {clusterLine, "Cluster Addrs: [a:1]\n\n"}},
        {"standalone, trimmed address, database used, skipTLS \" TRUE \" is off",
         {{"redisAddr", "  cache.local:6380 \t"}, {"redisDB", "3"}, {"skipTLS", " TRUE "}},
         Mode::Single, {"cache.local:6380"}, 3, false,
         {standaloneLine, "Standalone Addr: cache.local:6380\n\n"}},
        {"skipTLS yes leaves TLS on",
         {{"redisAddr", "h:1"}, {"redisDB", "0"}, {"skipTLS", "yes"}},
         Mode::Single, {"h:1"}, 0, true,
         {sslLine, standaloneLine, "Standalone Addr: h:1\n\n"}},
        {"redisDB unset: warning, database 0, TLS on by default",
         {{"redisAddr", "h:1"}},
         Mode::Single, {"h:1"}, 0, true,
         {dbUnsetLine, sslLine, standaloneLine, "Standalone Addr: h:1\n\n"}},
        {"redisDB with blanks is not trimmed",
         {{"redisAddr", "h:1"}, {"redisDB", " 2"}, {"skipTLS", "1"}},
         Mode::Single, {"h:1"}, 0, false,
         {"Error parsing redis db. defaulting to 0. Error strconv.Atoi: parsing \" 2\": invalid syntax\n", standaloneLine,
          "Standalone Addr: h:1\n\n"}},
        {"redisDB out of range",
         {{"redisAddr", "h:1"}, {"redisDB", "99999999999999999999"}, {"skipTLS", "1"}},
         Mode::Single, {"h:1"}, 0, false,
         {"Error parsing redis db. defaulting to 0. Error strconv.Atoi: parsing \"99999999999999999999\": value out of range\n",
          standaloneLine, "Standalone Addr: h:1\n\n"}},
        {"neither address: warning only",
         {{"redisAddr", "   "}, {"redisDB", "1"}, {"skipTLS", "1"}},
         Mode::None, {}, 0, false,
         {noAddrLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard per case clears what the previous case set, so a variable missing from c.env
        // is really unset.
        EnvGuard env;
        env.set("redisPass", "pa55-word");
        for (const auto& [k, v] : c.env) env.set(k, v);
        // Capture starts just before the call, so the messages compared below come from
        // generateRedisOptions.
        testsupport::LogCapture log;
        redis::Options o = redis::generateRedisOptions();
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.addrs, c.addrs);
        EXPECT_EQ(o.db, c.db);
        EXPECT_EQ(o.tls, c.tls);
        EXPECT_EQ(o.password, "pa55-word");
        EXPECT_EQ(log.lines(), c.lines);
        // The password must reach the options but must not show up in any message, whichever mode
        // is chosen.
        EXPECT_FALSE(log.contains("pa55-word"));
    }
}

// A missing address does not stop the client from being made: newClientFromEnv still returns a
// usable pointer, and the error comes back from each command. The guard has cleared both address
// variables, so setting redisDB alone leaves no address.
TEST(RedisOptions, NoAddressGivesAClientWhoseCommandsFail) {
    EnvGuard env;
    env.set("redisDB", "0");
    auto client = redis::newClientFromEnv();
    auto ping = client->Ping();
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().what(), "redis: no address configured");
    EXPECT_FALSE(client->Get("k"));
    EXPECT_FALSE(client->Set("k", "v"));
    EXPECT_FALSE(client->IncrByFloat("k", 1));
}

// The shared client is made once, also when many threads ask at once, and
// CheckRedisConnection reports what a PING through it finds.
TEST(RedisShared, CreatedOnceAndChecked) {
    // Declares VELKARO_TEST_REDIS_ADDR_value, used below, and skips the test when the variable is
    // empty.
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    env.set("redisAddr", VELKARO_TEST_REDIS_ADDR_value);
    env.set("skipTLS", "1");
    env.set("redisDB", "0");
    // No client is current: the first use makes the default one.
    std::optional<redis::CurrentClient::Use> none(std::in_place, nullptr);

    testsupport::LogCapture log;
    // One slot per thread, sized beforehand, so the threads write to separate elements and need no
    // lock.
    std::vector<redis::Client*> got(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = &redis::GetRedis(); });
    for (auto& t : threads) t.join();
    for (auto* c : got) EXPECT_EQ(c, got[0]);
    // Equal pointers show that the callers share one client; the single message shows that no
    // second one was made and dropped along the way.
    EXPECT_EQ(log.count("Creating standalone instance"), 1u);
    EXPECT_TRUE(redis::CheckRedisConnection()) << redis::CheckRedisConnection().error().what();

    // Pointed at a port where nothing listens, the check fails.
    env.set("redisAddr", "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()));
    // The first client is connected to the live server, so changing redisAddr matters only once a
    // new default client is made. Ending the old use and starting another with nullptr brings that
    // about; without it the check would still succeed.
    none.reset();
    none.emplace(nullptr);
    auto st = redis::CheckRedisConnection();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().what().find("Connection refused"), std::string::npos) << st.error().what();
}

// An accepted value needs a unit and must be above zero: "1.5s" gives 1500 ms, while "10" and "0s"
// fall back to 1000 ms with a warning. Unset gives the same 1000 ms silently. Blanks around the
// value are tolerated, unlike in redisDB.
TEST(RedisOptions, CommandTimeout) {
    struct Case {
        const char* value;  // nullptr: unset
        long long ms;
        bool warning;
    };
    const Case cases[] = {
        {nullptr, 1000, false}, {"250ms", 250, false}, {" 2s ", 2000, false}, {"1.5s", 1500, false},
        {"abc", 1000, true},    {"10", 1000, true},    {"0s", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env;
        env.set("redisAddr", "h:1");
        env.set("redisDB", "0");
        env.set("skipTLS", "1");
        if (c.value) env.set("REDIS_COMMAND_TIMEOUT", c.value);
        testsupport::LogCapture log;
        auto o = redis::generateRedisOptions();
        EXPECT_EQ(o.commandTimeout.count(), c.ms);
        // Only the start of the warning is checked, so the rest of its wording can change freely.
        EXPECT_EQ(log.contains("Warning: REDIS_COMMAND_TIMEOUT "), c.warning) << log.all();
    }
}

}  // namespace
