// The client's commands against real servers: a plain server, a TLS server
// with passwords, and a cluster; the lock built on them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/event_loop.hpp"
#include "redis/transport.hpp"
#include "support.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_server.hpp"

namespace {

using common::ErrorKind;
using redistest::EnvGuard;
using namespace std::chrono_literals;

// Every command the service uses, through one client.
void exerciseCommands(redis::Client& c, const std::string& prefix) {
    // An ASSERT_ macro returns from this helper only, so the calling test carries on after it. The
    // keys under prefix must not exist yet: the counter has to start from nothing and the first
    // SetNX has to succeed.
    const std::string missing = prefix + "missing";
    auto nil = c.Get(missing);
    ASSERT_FALSE(nil);
    EXPECT_TRUE(nil.error().is(ErrorKind::RedisNil));
    EXPECT_EQ(nil.error().what(), "redis: nil");

    const std::string plain = prefix + "plain";
    ASSERT_TRUE(c.Set(plain, "first value")) << c.Set(plain, "x").error().what();
    EXPECT_EQ(c.Get(plain).value_or("?"), "first value");
    // The length 9 is explicit because a string built from the bare literal would end at the NUL
    // after "bin". The value also holds CR LF, the line end of the Redis protocol, so a reply has
    // to be read by its length and not up to a line end.
    ASSERT_TRUE(c.Set(plain, std::string("bin\0ary\r\n", 9)));
    EXPECT_EQ(c.Get(plain).value_or("?"), std::string("bin\0ary\r\n", 9));

    const std::string counter = prefix + "counter";
    EXPECT_EQ(c.IncrByFloat(counter, 1).value_or(-1), 1);
    EXPECT_EQ(c.IncrByFloat(counter, 2.5).value_or(-1), 3.5);
    // The comparison is exact. In double arithmetic 3.5 - 3.3 gives a little more than 0.2, so the
    // result has to be the server's own reply parsed, not a sum made by the client.
    EXPECT_EQ(c.IncrByFloat(counter, -3.3).value_or(-1), 0.2);
    EXPECT_EQ(c.Get(counter).value_or("?"), "0.2");

    auto bad = c.IncrByFloat(plain, 1);  // not a number: the server's own error
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), "ERR value is not a valid float");

    // The fallback given to value_or is the opposite of the expected answer, here and below, so a
    // command that returns an error fails the check too.
    EXPECT_EQ(c.Expire(counter, 300s).value_or(false), true);
    EXPECT_EQ(c.Expire(missing, 300s).value_or(true), false);

    const std::string nx = prefix + "nx";
    EXPECT_EQ(c.SetNX(nx, "one", 60s).value_or(false), true);
    EXPECT_EQ(c.SetNX(nx, "two", 60s).value_or(true), false);
    EXPECT_EQ(c.Get(nx).value_or("?"), "one");
    // Deleted only while it holds the value given.
    EXPECT_EQ(c.DelIfEquals(nx, "two").value_or(true), false);
    EXPECT_EQ(c.Get(nx).value_or("?"), "one");
    EXPECT_EQ(c.DelIfEquals(nx, "one").value_or(false), true);
    EXPECT_TRUE(c.Get(nx).error().is(ErrorKind::RedisNil));
    // The key is already gone: deleting it again is a plain false, not a RedisNil error.
    EXPECT_EQ(c.DelIfEquals(nx, "one").value_or(true), false);
    // Puts the key back with "one". The batches below depend on it: one reads it, and the other
    // must find it taken.
    ASSERT_TRUE(c.SetNX(nx, "one", 60s));

    EXPECT_TRUE(c.Ping());

    // The same commands sent together: each result is what the command alone
    // gives, in order, and a failing command does not disturb the others.
    const std::string batched = prefix + "batched";
    redis::Batch b;
    // Each call that adds a command returns its place in the batch, which is also the place of its
    // result in what Exec returns.
    const size_t incr = b.IncrByFloat(batched, 1.5);
    const size_t expire = b.Expire(batched, 300s);
    const size_t expireMissing = b.Expire(missing, 300s);
    const size_t getMissing = b.Get(missing);
    // The key holds text, so this command fails on the server. It stands in the middle on purpose,
    // so that commands before and after it can be checked.
    const size_t notFloat = b.IncrByFloat(plain, 1);
    const size_t getNx = b.Get(nx);
    const size_t incrAgain = b.IncrByFloat(batched, 1);
    auto r = c.Exec(b);
    ASSERT_EQ(r.size(), 7u);
    ASSERT_TRUE(r[incr]) << r[incr].error().what();
    EXPECT_EQ(std::get<double>(*r[incr]), 1.5);
    // Comparing whole BatchValues checks the type held as well as the value: a number 1 in place
    // of the flag true would fail.
    EXPECT_EQ(r[expire].value_or(false), redis::BatchValue(true));
    EXPECT_EQ(r[expireMissing].value_or(true), redis::BatchValue(false));
    ASSERT_FALSE(r[getMissing]);
    EXPECT_TRUE(r[getMissing].error().is(ErrorKind::RedisNil));
    ASSERT_FALSE(r[notFloat]);
    EXPECT_EQ(r[notFloat].error().what(), "ERR value is not a valid float");
    EXPECT_EQ(r[getNx].value_or(std::string("?")), redis::BatchValue(std::string("one")));
    // 1.5 from the first command plus 1 gives 2.5: the increment behind the two failed commands
    // ran, and ran once.
    EXPECT_EQ(r[incrAgain].value_or(0.0), redis::BatchValue(2.5));

    // SET and SET NX EX in a batch, as a leak sends them.
    redis::Batch sets;
    const size_t set = sets.Set(prefix + "batch-set", "v");
    // The key still holds "one", so this is refused with false. The Get at the end confirms that
    // "three" did not overwrite it.
    const size_t nxTaken = sets.SetNX(nx, "three", 60s);
    const size_t nxFree = sets.SetNX(prefix + "batch-nx", "four", 60s);
    auto rs = c.Exec(sets);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[set].value_or(false), redis::BatchValue(true));
    EXPECT_EQ(rs[nxTaken].value_or(true), redis::BatchValue(false));
    EXPECT_EQ(rs[nxFree].value_or(false), redis::BatchValue(true));
    EXPECT_EQ(c.Get(prefix + "batch-set").value_or("?"), "v");
    EXPECT_EQ(c.Get(nx).value_or("?"), "one");
}

// Settings reach the client through environment variables, so they are set before it is built. A
// test that needs a further variable, as AFrozenServerFailsCommandsInTime does, sets it and builds
// the client again.
std::unique_ptr<redis::Client> plainClient(EnvGuard& env, const std::string& addr, const std::string& db = "0") {
    env.set("redisAddr", addr);
    env.set("skipTLS", "1");
    env.set("redisDB", db);
    return redis::newClientFromEnv();
}

TEST(RedisClient, CommandsOnSingleServer) {
    // The macro also supplies the variable VELKARO_TEST_REDIS_ADDR_value, which holds the address
    // used below.
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value);
    exerciseCommands(*c, redistest::uniquePrefix() + "single:");
}

TEST(RedisClient, ConcurrentCommandsShareThePool) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value);
    const std::string key = redistest::uniquePrefix() + "concurrent";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // EXPECT and not ASSERT: a failed increment is reported and the thread still makes the
            // rest of its calls.
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(c->IncrByFloat(key, 1));
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads with 50 increments each make 400. A lost increment or one applied twice changes
    // the total.
    EXPECT_EQ(c->Get(key).value_or("?"), "400");
}

TEST(RedisClient, SelectsTheConfiguredDatabase) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    env.set("redisAddr", VELKARO_TEST_REDIS_ADDR_value);
    env.set("skipTLS", "1");
    env.set("redisDB", "5");
    auto c = redis::newClientFromEnv();
    const std::string key = redistest::uniquePrefix() + "db5";
    ASSERT_TRUE(c->Set(key, "in five"));

    // A second connection, independent of the client under test. It starts in database 0, so the
    // "(nil)" below shows that the key did not land there, and only after SELECT 5 does it see the
    // value.
    redistest::Admin admin(VELKARO_TEST_REDIS_ADDR_value);
    ASSERT_TRUE(admin.ok());
    EXPECT_EQ(admin.text({"GET", key}), "(nil)");
    EXPECT_EQ(admin.text({"SELECT", "5"}), "OK");
    EXPECT_EQ(admin.text({"GET", key}), "in five");
}

// The client connections the server has on database db.
size_t connectionsTo(redistest::Admin& admin, int db) {
    // CLIENT LIST answers with one line of text for each connection.
    std::istringstream list(admin.text({"CLIENT", "LIST"}));
    // The spaces on both sides make the number match whole: " db=1 " is not found in a line with "
    // db=12 ". The admin's own connection stays in database 0 and so does not count for the other
    // databases.
    const std::string mark = " db=" + std::to_string(db) + " ";
    size_t n = 0;
    for (std::string line; std::getline(list, line);) n += line.find(mark) != std::string::npos;
    return n;
}

// Many threads' commands share a few connections: commands issued together
// are written together and each caller gets its own replies.
TEST(RedisClient, ConcurrentCommandsArePipelinedOverFewConnections) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value, "12");  // db 12 tells its connections apart in CLIENT LIST
    const std::string prefix = redistest::uniquePrefix() + "pipelined:";
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts on a key of its own, so in round i both the increment and the
            // read must give exactly i. A reply that belongs to a thread at another count, or to
            // another round, shows as a wrong number.
            const std::string own = prefix + std::to_string(t);
            for (int i = 1; i <= 50; ++i) {
                redis::Batch b;
                size_t incr = b.IncrByFloat(own, 1);
                // The place of this command is not kept: it only sets the key's life and puts a
                // third reply between the two that are checked.
                b.Expire(own, 60s);
                size_t get = b.Get(own);
                auto r = c->Exec(b);
                // Inside the lambda a failed ASSERT ends this thread's work only; the join below
                // still completes.
                ASSERT_EQ(r.size(), 3u);
                ASSERT_TRUE(r[incr] && r[get]);
                EXPECT_EQ(std::get<double>(*r[incr]), i);
                EXPECT_EQ(std::get<std::string>(*r[get]), std::to_string(i));
            }
        });
    }
    for (auto& t : threads) t.join();

    redistest::Admin admin(VELKARO_TEST_REDIS_ADDR_value);
    ASSERT_TRUE(admin.ok());
    // Counted while c is still alive, so the connections its pool keeps open are included.
    const size_t connections = connectionsTo(admin, 12);
    EXPECT_GE(connections, 1u);
    // 32 threads issued commands at once, so a connection for each caller would show here if it
    // went past the pool's limit.
    EXPECT_LE(connections, redis::detail::Pool::maxConnections);
}

// Batches sent from a thread that runs an event loop go out on that loop's
// own connections and their replies come back on it; a blocking command from
// that thread still works (it goes through the Redis I/O thread). When the
// loop ends, its connections close.
TEST(RedisClient, BatchesFromAnEventLoopStayOnIt) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value, "14");  // db 14 tells its connections apart in CLIENT LIST
    ASSERT_TRUE(c->HasAsyncExec());
    redistest::Admin admin(VELKARO_TEST_REDIS_ADDR_value);
    ASSERT_TRUE(admin.ok());
    auto connections = [&] { return connectionsTo(admin, 14); };
    ASSERT_TRUE(c->Ping());  // the Redis I/O thread's connection
    // Taken after the Ping, so that the connection for blocking commands is already in the count
    // and any rise later comes from the loop.
    const size_t before = connections();

    boost::asio::io_context ioc{1};
    // Keeps ioc.run() from returning while no handler is queued, which is the case before the
    // first post and between replies.
    auto work = boost::asio::make_work_guard(ioc);
    common::EventLoop loop(ioc);
    std::thread::id loopThread;
    std::thread runner([&] {
        common::EventLoop::Running running(loop);
        // Set before run() starts, so handlers that run on the loop find it already written.
        loopThread = std::this_thread::get_id();
        ioc.run();
    });

    const std::string key = redistest::uniquePrefix() + "loop";
    constexpr int batches = 40;
    std::mutex mu;
    std::condition_variable cv;
    int replies = 0, onLoop = 0;
    std::vector<double> counts;
    bool blockingPing = false;
    // Posted so that the batches are sent from the loop's own thread; calling ExecAsync from the
    // test's thread would exercise another path.
    boost::asio::post(ioc, [&] {
        blockingPing = c->Ping().has_value();
        // One handler sends all 40 batches before it gives control back to the loop, so many are
        // in flight together before the loop can take up their replies.
        for (int i = 0; i < batches; ++i) {
            redis::Batch b;
            b.IncrByFloat(key, 1);
            c->ExecAsync(b, [&](redis::BatchResults r) {
                std::lock_guard lk(mu);
                // A bool added as 0 or 1. onLoop reaches 40 only if each callback ran on the
                // loop's thread.
                onLoop += std::this_thread::get_id() == loopThread;
                if (r.size() == 1 && r[0]) counts.push_back(std::get<double>(*r[0]));
                ++replies;
                cv.notify_all();
            });
        }
    });
    {
        std::unique_lock lk(mu);
        // The callbacks write to locals of this test by reference, so the test waits for all of
        // them before it reads the results or takes the loop down.
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return replies == batches; }));
    }
    EXPECT_TRUE(blockingPing);
    EXPECT_EQ(onLoop, batches);
    // Sent in order on the loop's connections: each sees the one before.
    std::vector<double> expected;
    for (int i = 1; i <= batches; ++i) expected.push_back(i);
    // Several connections may answer in any order, so the counts are sorted first. Exactly 1 to 40
    // then means that no increment was lost, repeated or given to two batches.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, expected);
    EXPECT_GT(connections(), before);
    EXPECT_LE(connections(), before + redis::detail::Pool::maxConnections);

    work.reset();
    ioc.stop();
    // The thread is joined before loop.end(), so no handler is running on the loop while it is
    // ended.
    runner.join();
    loop.end();
    // The server may take a moment to notice closed connections, so the count is polled for up to
    // 2 seconds instead of read once.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (connections() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connections(), before);
}

// An empty batch is answered at once, with no results, and the batches sent
// behind it on the same pipelined connections each get their own replies.
TEST(RedisClient, EmptyBatchShiftsNoReply) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    struct Case {
        const char* name;
        const char* variable;
        std::string addrs;
    };
    const Case cases[] = {
        {"single server", "redisAddr", VELKARO_TEST_REDIS_ADDR_value},
        {"cluster", "redisClusterAddrs", redistest::testEnv("VELKARO_TEST_REDIS_CLUSTER_ADDRS")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cluster's address is optional: without it only the single server is tried.
        if (c.addrs.empty()) continue;
        EnvGuard env;
        env.set(c.variable, c.addrs);
        env.set("skipTLS", "1");
        auto client = redis::newClientFromEnv();
        EXPECT_TRUE(client->Exec(redis::Batch{}).empty());
        ASSERT_TRUE(client->Ping());

        boost::asio::io_context ioc{1};
        auto work = boost::asio::make_work_guard(ioc);
        common::EventLoop loop(ioc);
        std::thread runner([&] {
            common::EventLoop::Running running(loop);
            ioc.run();
        });
        const std::string prefix = redistest::uniquePrefix() + "empty:" + c.name + ":";
        constexpr int rounds = 20;
        std::mutex mu;
        std::condition_variable cv;
        int answered = 0, emptyAtOnce = 0;
        std::vector<std::string> mismatches;
        boost::asio::post(ioc, [&] {
            for (int i = 0; i < rounds; ++i) {
                // Shared with the callback, because a callback that ran late would otherwise write
                // to a variable of an iteration already over.
                auto now = std::make_shared<bool>(false);
                client->ExecAsync(redis::Batch{}, [now](redis::BatchResults r) { *now = r.empty(); });
                // Read right after the call on the same thread, so it counts 1 only if the
                // callback ran inside ExecAsync and got no results.
                emptyAtOnce += *now;
                const std::string key = prefix + std::to_string(i);
                redis::Batch b;
                b.Set(key, "v" + std::to_string(i));
                b.Get(key);
                // i is copied, since the loop has moved on when the reply comes. Round 3 must read
                // back "v3"; had the empty batch before it left a reply expected on the
                // connection, it would get something else.
                client->ExecAsync(b, [&, i](redis::BatchResults r) {
                    std::lock_guard lk(mu);
                    std::string want = "v" + std::to_string(i);
                    if (r.size() != 2 || !r[1] || std::get<std::string>(*r[1]) != want) mismatches.push_back(want);
                    ++answered;
                    cv.notify_all();
                });
            }
        });
        {
            std::unique_lock lk(mu);
            // EXPECT and not ASSERT, so that on a time-out the steps below still stop the loop and
            // join its thread.
            EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return answered == rounds; }));
        }
        work.reset();
        ioc.stop();
        runner.join();
        loop.end();
        EXPECT_EQ(emptyAtOnce, rounds);
        EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " batches got another batch's replies";
        // With the loop gone, the same client must still serve blocking calls from this thread.
        EXPECT_TRUE(client->Exec(redis::Batch{}).empty());
        EXPECT_EQ(client->Get(prefix + "0").value_or("?"), "v0");
    }
}

// A server that closes its connections (restart, idle time-out) costs the
// next command nothing: the pooled connection is replaced.
TEST(RedisClient, ReplacesConnectionsTheServerClosed) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value, "13");  // db 13 tells its connections apart in CLIENT LIST
    ASSERT_TRUE(c->Ping());

    redistest::Admin admin(VELKARO_TEST_REDIS_ADDR_value);
    ASSERT_TRUE(admin.ok());
    std::istringstream list(admin.text({"CLIENT", "LIST"}));
    int killed = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.find(" db=13 ") == std::string::npos) continue;
        // The id starts after the three characters "id=" and ends at the first space. For "id=42
        // addr=..." the space is at 5, so 5 - 3 = 2 characters are taken, "42".
        std::string id = line.substr(3, line.find(' ') - 3);  // "id=N addr=..."
        // CLIENT KILL with a filter answers the number of connections it closed, so "1" means this
        // one is gone.
        killed += admin.text({"CLIENT", "KILL", "ID", id}) == "1";
    }
    // Without a connection closed here, the Ping below would prove nothing.
    ASSERT_GE(killed, 1);
    EXPECT_TRUE(c->Ping());
}

// How long f() takes, and what it returned.
template <class F>
auto timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    auto r = f();
    // Returned as a pair so that callers can bind the result and the time in one line.
    return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
}

// A server that accepts the connection but never answers the TLS handshake:
// a command fails at its own deadline, and the connection is given up at the
// 5 second connect time-out when that comes first.
TEST(RedisClient, ConnectTimesOut) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so bind lets the kernel pick a free one, and getsockname below
    // reads back which it was.
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes the TCP handshake; nobody reads
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    struct Case {
        const char* commandTimeout;
        std::chrono::milliseconds atLeast, below;
    };
    // The earlier of the two limits decides. With a 1 s deadline the command ends after about 1 s;
    // with 30 s the 5 s connect time-out comes first. The bounds leave room for timer error below
    // and a busy machine above.
    for (const Case& c : {Case{"1s", 950ms, 2500ms}, Case{"30s", 4900ms, 8s}}) {
        SCOPED_TRACE(c.commandTimeout);
        EnvGuard env;
        // skipTLS is not set here, so the client starts with a TLS handshake, which is what this
        // socket leaves unanswered.
        env.set("redisAddr", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        env.set("redisDB", "0");
        env.set("REDIS_COMMAND_TIMEOUT", c.commandTimeout);
        auto client = redis::newClientFromEnv();
        auto [st, took] = timed([&] { return client->Ping(); });
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().what();
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
    ::close(fd);
}

// A server that answers the connection's set-up (AUTH, SELECT), or nothing,
// and then stays silent: the command behind the set-up fails at its own
// deadline, not at the connect time-out.
TEST(RedisClient, CommandDeadlineCountsFromItsSubmission) {
    struct Case {
        const char* name;
        const char* variable;  // makes the client send AUTH or SELECT first
        const char* value;
        int answers;           // replies the server gives, then silence
    };
    const Case cases[] = {
        {"AUTH answered", "redisPass", "secret", 1},
        {"SELECT answered", "redisDB", "3", 1},
        {"AUTH never answered", "redisPass", "secret", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LoopbackServer server;
        server.start([&server, answers = c.answers](int fd, size_t) {
            // Counted for each connection anew. With answers at 1 the set-up gets its +OK and the
            // PING behind it gets nothing; with 0 no read is ever answered.
            int left = answers;
            char buf[4096];
            while (server.waitReadable(fd)) {
                if (::read(fd, buf, sizeof buf) <= 0) return;
                // The set-up is the connection's first command.
                if (left > 0 && ::write(fd, "+OK\r\n", 5) != 5) return;
                --left;
            }
        });
        EnvGuard env;
        env.set("redisAddr", "127.0.0.1:" + std::to_string(server.port()));
        env.set("skipTLS", "1");
        env.set("redisDB", "0");
        // Comes after the redisDB line because the SELECT case sets the same variable again, to
        // "3".
        env.set(c.variable, c.value);
        env.set("REDIS_COMMAND_TIMEOUT", "300ms");
        auto client = redis::newClientFromEnv();
        auto [st, took] = timed([&] { return client->Ping(); });
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().what();
        EXPECT_GE(took, 290ms);
        // Far below the 5 second connect time-out, so a command that waited for that instead of
        // its own 300 ms would fail here.
        EXPECT_LT(took, 1500ms);
        server.stop();
    }
}

// A server that takes commands and never answers: a command fails after
// REDIS_COMMAND_TIMEOUT like a lost connection; within the back-off that
// follows, commands fail at once; then one command tries again.
TEST(RedisClient, CommandsHaveADeadlineAndABackOff) {
    testsupport::SilentServer silent;
    EnvGuard env;
    env.set("redisAddr", silent.addr());
    env.set("skipTLS", "1");
    env.set("redisDB", "0");
    env.set("REDIS_COMMAND_TIMEOUT", "300ms");
    auto c = redis::newClientFromEnv();

    auto [first, took] = timed([&] { return c->Ping(); });
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ErrorKind::Timeout)) << first.error().what();
    EXPECT_EQ(first.error().what(), "redis: read from " + silent.addr() + ": i/o timeout");
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);

    // Sent directly after the failure, so it falls within the back-off. Less than 100 ms, against
    // a deadline of 300 ms, shows that it was refused without waiting for the server.
    auto [blocked, tookBlocked] = timed([&] { return c->IncrByFloat("k", 1); });
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(ErrorKind::Timeout));
    EXPECT_NE(blocked.error().what().find("not retried during a back-off"), std::string::npos) << blocked.error().what();
    EXPECT_LT(tookBlocked, 100ms);
    redis::Batch batch;
    batch.IncrByFloat("k", 1);
    batch.Get("k");
    auto [batched, tookBatched] = timed([&] { return c->Exec(batch); });
    ASSERT_EQ(batched.size(), 2u);
    // Each command of a refused batch carries the error itself; the result is not shortened or
    // left empty.
    for (const auto& r : batched) EXPECT_TRUE(!r && r.error().is(ErrorKind::Timeout));
    EXPECT_LT(tookBatched, 100ms);
    // Still the connection of the first Ping: neither the increment nor the batch opened another.
    EXPECT_EQ(silent.accepted(), 1);

    // The extra 100 ms makes sure the back-off is over when the next command is sent.
    std::this_thread::sleep_for(redis::detail::reconnectBackoff + 100ms);
    auto [again, tookAgain] = timed([&] { return c->Get("k"); });
    ASSERT_FALSE(again);
    // Taking the full deadline again shows that this command really went to the server, as does
    // the second accepted connection.
    EXPECT_GE(tookAgain, 290ms);
    EXPECT_EQ(silent.accepted(), 2);
}

// The test command's plain server, frozen (SIGSTOP): commands fail in time,
// many at once no slower than one, and once it runs again and the back-off
// has passed the client uses it again.
TEST(RedisClient, AFrozenServerFailsCommandsInTime) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    auto c = plainClient(env, VELKARO_TEST_REDIS_ADDR_value);
    env.set("REDIS_COMMAND_TIMEOUT", "300ms");
    // Built again so that the client takes up the deadline just set.
    c = redis::newClientFromEnv();
    // Opens a connection while the server still runs, so the commands below meet a server that
    // falls silent and not a failed connect.
    ASSERT_TRUE(c->Ping());
    {
        testsupport::FrozenProcess frozen("VELKARO_TEST_REDIS_PIDFILE");
        if (!frozen.ok()) GTEST_SKIP() << "VELKARO_TEST_REDIS_PIDFILE is set by scripts/test.sh";
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int i = 0; i < 10; ++i) {
            threads.emplace_back([&] {
                // Each thread adds to the shared count only on failure, which is why it is atomic.
                if (!c->IncrByFloat(redistest::uniquePrefix() + "frozen", 1)) ++failed;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed, 10);
        // One after the other, ten commands with 300 ms each would take 3 seconds, so staying
        // under 1.5 shows that they waited together.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        // Still inside the block that keeps the server frozen.
        EXPECT_FALSE(c->Ping());
    }
    std::this_thread::sleep_for(redis::detail::reconnectBackoff + 100ms);
    EXPECT_TRUE(c->Ping());
}

// One row of TlsVerificationAndAuth. Empty fields leave their variable unset, and wantError is
// only a part of the expected message, since the full text depends on the server or the TLS
// library.
struct TlsCase {
    std::string name;
    std::string addrVar;  // which server address
    std::string caVar;  // the variable that names the test CA ("" : not trusted)
    std::string user, pass;
    std::string wantError;  // empty: PING succeeds
};

TEST(RedisClient, TlsVerificationAndAuth) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_TLS_ADDR);
    const std::string ca = redistest::testEnv("VELKARO_TEST_REDIS_TLS_CA");
    const std::string pass = redistest::testEnv("VELKARO_TEST_REDIS_TLS_PASS");
    const std::string user = redistest::testEnv("VELKARO_TEST_REDIS_TLS_USER");
    const std::string userPass = redistest::testEnv("VELKARO_TEST_REDIS_TLS_USER_PASS");
    const std::vector<TlsCase> cases = {
        {"CA in the system's trust store, password of the default user", "VELKARO_TEST_REDIS_TLS_ADDR", "SSL_CERT_FILE", "", pass, ""},
        {"CA named by REDIS_TLS_CA, ACL user and password", "VELKARO_TEST_REDIS_TLS_ADDR", "REDIS_TLS_CA", user, userPass, ""},
        {"wrong password", "VELKARO_TEST_REDIS_TLS_ADDR", "REDIS_TLS_CA", "", "not-the-password", "WRONGPASS"},
        {"no password", "VELKARO_TEST_REDIS_TLS_ADDR", "SSL_CERT_FILE", "", "", "NOAUTH"},
        {"CA not trusted", "VELKARO_TEST_REDIS_TLS_ADDR", "", "", pass, "certificate verify failed"},
        {"host name not in the certificate", "VELKARO_TEST_REDIS_TLS_WRONG_HOST_ADDR", "REDIS_TLS_CA", "", pass, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        env.set("redisAddr", redistest::testEnv(c.addrVar.c_str()));
        env.set("redisDB", "0");
        // The same CA file goes into whichever variable the row names. With none named, the client
        // has no reason to trust the server's certificate and the handshake must fail.
        if (!c.caVar.empty()) env.set(c.caVar, ca);
        if (!c.user.empty()) env.set("redisUser", c.user);
        if (!c.pass.empty()) env.set("redisPass", c.pass);
        auto client = redis::newClientFromEnv();
        auto st = client->Ping();
        if (c.wantError.empty()) {
            EXPECT_TRUE(st) << st.error().what();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().what().find(c.wantError), std::string::npos) << st.error().what();
        // A password must never show up in an error message. The empty one is left out because
        // find("") matches at position 0 and would always count as found.
        if (!c.pass.empty()) {
            EXPECT_EQ(st.error().what().find(c.pass), std::string::npos);
        }
    }
}

TEST(RedisClient, CommandsOverTls) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_TLS_ADDR);
    EnvGuard env;
    env.set("redisAddr", VELKARO_TEST_REDIS_TLS_ADDR_value);
    env.set("SSL_CERT_FILE", redistest::testEnv("VELKARO_TEST_REDIS_TLS_CA"));
    env.set("redisUser", redistest::testEnv("VELKARO_TEST_REDIS_TLS_USER"));
    env.set("redisPass", redistest::testEnv("VELKARO_TEST_REDIS_TLS_USER_PASS"));
    // A database other than 0 makes the connection's set-up need SELECT as well as AUTH, here over
    // TLS.
    env.set("redisDB", "2");
    auto c = redis::newClientFromEnv();
    exerciseCommands(*c, redistest::uniquePrefix() + "tls:");
}

TEST(RedisClient, CommandsOnCluster) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_CLUSTER_ADDRS);
    EnvGuard env;
    env.set("redisClusterAddrs", VELKARO_TEST_REDIS_CLUSTER_ADDRS_value);
    env.set("skipTLS", "1");
    auto c = redis::newClientFromEnv();
    // The keys carry no {tag}, so they hash to different slots and the batches inside can hold
    // commands for several masters, whose results must still come back in the order of the batch.
    exerciseCommands(*c, redistest::uniquePrefix() + "cluster:");
}

TEST(RedisLock, FreeTakenThenExpired) {
    REDIS_TEST_REQUIRE(VELKARO_TEST_REDIS_ADDR);
    EnvGuard env;
    // Makes this client the one that GetRedisLockWithValue and GetRedis work on; neither takes a
    // client as an argument.
    redis::CurrentClient::Use using_(plainClient(env, VELKARO_TEST_REDIS_ADDR_value));
    const std::string lock = redistest::uniquePrefix() + "lock";

    EXPECT_EQ(redis::GetRedisLockWithValue(lock, 1s, "holder-a").value_or(false), true);
    // Held: neither another holder nor the same one takes it again.
    EXPECT_EQ(redis::GetRedisLockWithValue(lock, 1s, "holder-b").value_or(true), false);
    EXPECT_EQ(redis::GetRedisLockWithValue(lock, 1s, "holder-a").value_or(true), false);
    // Longer than the lock's life of 1 second, so it has expired without anyone releasing it.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(redis::GetRedisLockWithValue(lock, 1s, "holder-b").value_or(false), true);
    // The lock is an ordinary key whose value is the holder's name, so reading it tells who holds
    // it now.
    EXPECT_EQ(redis::GetRedis().Get(lock).value_or("?"), "holder-b");
}

TEST(RedisLock, ErrorsComeBack) {
    EnvGuard env;
    // Nothing listens on this port, so the connection is refused at once. That gives Unavailable,
    // where a silent server would give Timeout.
    redis::CurrentClient::Use using_(plainClient(env, "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort())));
    auto r = redis::GetRedisLockWithValue("any", 1s, "v");
    // A failed attempt has to come back as an error and not as false, which would mean that
    // somebody else holds the lock.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Unavailable)) << r.error().what();
}

}  // namespace
