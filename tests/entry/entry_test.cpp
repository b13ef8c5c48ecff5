// The service process itself: start-up, listen addresses, the .env file,
// the health check and the graceful stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/http_client.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

namespace {

#define REQUIRE_BINARY()                                                                     \
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set"

std::map<std::string, std::string> baseEnv() { return {{"logToConsoleOnly", "true"}, {"port", "127.0.0.1:0"}}; }

}  // namespace

TEST(Entry, ListenAddressErrorsEndTheProcessWithStatusOne) {
    REQUIRE_BINARY();
    struct Case {
        const char* port;
        const char* line;
    };
    const Case cases[] = {
        {"8080", "Server start error: listen tcp: address 8080: missing port in address\n"},
        {"127.0.0.1:99999", "Server start error: listen tcp: lookup tcp/99999: unknown port\n"},
    };
    for (const auto& c : cases) {
        auto env = baseEnv();
        env["port"] = c.port;
        ServiceProcess p(testsupport::serviceBinary(), env);
        EXPECT_EQ(p.wait(10s), 1) << c.port;
        EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
    }
}

// The start runs the settings check: an error ends it with status 1 before
// anything listens; a warning is logged and the service starts.
TEST(Entry, SettingErrorsStopTheStart) {
    REQUIRE_BINARY();
    struct Case {
        std::map<std::string, std::string> env;
        const char* line;
    };
    const Case cases[] = {
        {{{"HTTP_MAX_CONNECTIONS", "lots"}}, "Server start error: HTTP_MAX_CONNECTIONS: \"lots\" is not a whole number\n"},
        {{{"port", "127.0.0.1:18080"}, {"OPS_ADDR", ":18080"}}, "Server start error: OPS_ADDR: \":18080\" takes the port of the public listener"},
        {{{"BRAMLOT_DB_PASS", "change-me"}}, "Server start error: BRAMLOT_DB_PASS: still the example placeholder"},
    };
    for (const auto& c : cases) {
        auto env = baseEnv();
        for (const auto& [k, v] : c.env) env[k] = v;
        ServiceProcess p(testsupport::serviceBinary(), env);
        EXPECT_EQ(p.wait(10s), 1) << c.line;
        EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("Listening and serving"), std::string::npos) << p.output();
    }
    auto env = baseEnv();
    env["ADMIN_API_SECRET"] = "";
    ServiceProcess p(testsupport::serviceBinary(), env);
    EXPECT_NE(p.port(), 0) << p.output();
    EXPECT_NE(p.output().find("Warning: ADMIN_API_SECRET: not set: the admin API answers 503\n"), std::string::npos) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Entry, PortInUseIsAStartError) {
    REQUIRE_BINARY();
    ServiceProcess first(testsupport::serviceBinary(), baseEnv());
    unsigned short port = first.port();
    ASSERT_NE(port, 0);
    auto env = baseEnv();
    env["port"] = "127.0.0.1:" + std::to_string(port);
    ServiceProcess second(testsupport::serviceBinary(), env);
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_NE(second.output().find("Server start error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
              std::string::npos)
        << second.output();
}

TEST(Entry, CheckConfigReportsATableAndContactsNothing) {
    REQUIRE_BINARY();
    // Every outside address points at a listener of the test: a connection
    // attempt would wait in its backlog.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::string hostPort = "127.0.0.1:" + port;

    std::map<std::string, std::string> good = {
        {"port", "127.0.0.1:0"}, {"logToConsoleOnly", "true"}, {"TRUSTED_PROXIES", ""},
        {"BRAMLOT_DB_USER", "u"}, {"BRAMLOT_DB_PASS", "p"}, {"BRAMLOT_DB_URL", "tcp(" + hostPort + ")"},
        {"BRAMLOT_DB_SCHEMA", "s"}, {"BRAMLOT_READ_DB_USER", ""}, {"BRAMLOT_READ_DB_PASS", ""},
        {"BRAMLOT_READ_DB_URL", ""}, {"BRAMLOT_READ_DB_SCHEMA", ""}, {"redisAddr", hostPort},
        {"redisClusterAddrs", ""}, {"redisDB", "0"}, {"skipTLS", "true"}, {"BramlotSMTPHost", "127.0.0.1"},
        {"BramlotSMTPPort", port}, {"BramlotSMTPUsername", "u@example.com"}, {"BramlotSMTPPassword", "p"},
        {"INVOICE_NINJA_API_TOKEN", "t"}, {"INVOICE_NINJA_BASE_URL", "http://" + hostPort},
        {"MAILCHIMP_API_KEY", "k-us1"}, {"MAILCHIMP_LIST_ID", "l"}, {"MAILCHIMP_WEBHOOK_SECRET", "w"},
        {"MAILCHIMP_API_BASE_URL", "http://" + hostPort}, {"ADMIN_API_SECRET", "0123456789abcdef"},
    };
    {
        ServiceProcess p(testsupport::serviceBinary(), good, {}, "", {"--check-config"});
        EXPECT_EQ(p.wait(10s), 0) << p.output();
        EXPECT_EQ(p.output(), "configuration OK\n");
    }
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    int conn = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(conn, 0) << "the check connected to an outside service";
    if (conn >= 0) ::close(conn);
    ::close(listener);

    auto bad = good;
    bad["port"] = "8080";
    bad["redisDB"] = "x";
    bad["ADMIN_API_SECRET"] = "CHANGEME";
    ServiceProcess p(testsupport::serviceBinary(), bad, {}, "", {"--check-config"});
    EXPECT_EQ(p.wait(10s), 1);
    std::string out = p.output();
    EXPECT_NE(out.find("3 problems in the configuration; 2 stop the start:"), std::string::npos) << out;
    EXPECT_NE(out.find("SETTING           LEVEL    PROBLEM"), std::string::npos) << out;
    for (const char* line : {"\nport              error    ", "\nredisDB           error    ", "\nADMIN_API_SECRET  warning  "}) {
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("CHANGEME"), std::string::npos);

    ServiceProcess unknown(testsupport::serviceBinary(), good, {}, "", {"--check"});
    EXPECT_EQ(unknown.wait(10s), 2);
    EXPECT_NE(unknown.output().find("usage: velkaro-api [--check-config | --version]"), std::string::npos);
}

TEST(Entry, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
    REQUIRE_BINARY();
    auto dir = std::filesystem::temp_directory_path() / ("velkaro-entry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / ".env");
        // port from the environment wins; TRUSTED_PROXIES comes from the file
        // and is malformed on purpose, which shows the file was read.
        f << "port=8080\nexport TRUSTED_PROXIES=\"not-an-address\"\n";
    }
    ServiceProcess p(testsupport::serviceBinary(), baseEnv(), {"TRUSTED_PROXIES"}, dir.string());
    EXPECT_EQ(p.wait(10s), 1);
    EXPECT_NE(p.output().find("Server start error: TRUSTED_PROXIES: invalid trusted proxy \"not-an-address\""), std::string::npos)
        << p.output();
    std::filesystem::remove_all(dir);
}

TEST(Entry, HealthReportsRedisBeforeTheDatabase) {
    REQUIRE_BINARY();
    if (common::getEnv("redisAddr").empty() || common::getEnv("BRAMLOT_DB_URL").empty()) GTEST_SKIP() << "needs Redis and MariaDB";
    struct Case {
        std::map<std::string, std::string> env;
        int status;
        const char* line;  // nullptr: no unhealthy line
    };
    const Case cases[] = {
        {{}, 200, nullptr},
        {{{"redisAddr", "127.0.0.1:1"}}, 500, "Pod is unhealthy. Redis error: "},
        {{{"BRAMLOT_DB_URL", "tcp(127.0.0.1:1)"}}, 500, "Pod is unhealthy. Databse error: "},
        {{{"redisAddr", "127.0.0.1:1"}, {"BRAMLOT_DB_URL", "tcp(127.0.0.1:1)"}}, 500, "Pod is unhealthy. Redis error: "},
    };
    for (const auto& c : cases) {
        auto env = baseEnv();
        for (const auto& [k, v] : c.env) env[k] = v;
        ServiceProcess p(testsupport::serviceBinary(), env);
        unsigned short port = p.port();
        ASSERT_NE(port, 0) << p.output();
        auto r = testsupport::httpRequest(port, "GET", "/health");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        std::string out = p.output();
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            if (std::string_view(c.line).find("Redis") != std::string_view::npos) {
                EXPECT_EQ(out.find("Databse error"), std::string::npos) << "the database is not checked when Redis fails";
            }
        } else {
            EXPECT_EQ(out.find("Pod is unhealthy"), std::string::npos) << out;
        }
    }
}

TEST(Entry, SigtermDrainsAndExitsZero) {
    REQUIRE_BINARY();
    ServiceProcess p(testsupport::serviceBinary(), baseEnv());
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    testsupport::HttpConnection idle(port);
    ASSERT_TRUE(idle.connected());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_NE(p.output().find("Shutting down"), std::string::npos);
}

// A client that has sent half a body when SIGTERM arrives does not hold up
// the exit; a request being handled still gets its answer.
TEST(Entry, SigtermDoesNotWaitForAHalfSentBody) {
    REQUIRE_BINARY();
    ServiceProcess p(testsupport::serviceBinary(), baseEnv());
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    testsupport::HttpConnection slow(port);
    slow.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"name\":\"Ann");
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << p.output();
    EXPECT_TRUE(slow.waitClosed(1s));
}

// Redis, then MariaDB, frozen (SIGSTOP) under a running service: requests are
// still answered within their deadlines, the health check with 500.
TEST(Entry, FrozenDependenciesAreAnsweredInTime) {
    REQUIRE_BINARY();
    if (common::getEnv("VELKARO_TEST_REDIS_PIDFILE").empty() || common::getEnv("VELKARO_TEST_DB_PIDFILE").empty()) {
        GTEST_SKIP() << "needs the servers of scripts/test.sh";
    }
    auto env = baseEnv();
    env["REDIS_COMMAND_TIMEOUT"] = "300ms";
    for (const char* var : {"BRAMLOT_DB_SCHEMA", "BRAMLOT_READ_DB_SCHEMA"}) {
        env[var] = common::getEnv(var) + "&readTimeout=1s&writeTimeout=1s";
    }
    ServiceProcess p(testsupport::serviceBinary(), env);
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    ASSERT_EQ(testsupport::httpRequest(port, "GET", "/health").status, 200) << p.output();
    auto timedRequest = [&](const char* target) {
        auto start = std::chrono::steady_clock::now();
        auto r = testsupport::httpRequest(port, "GET", target);
        return std::pair{r.status, std::chrono::steady_clock::now() - start};
    };
    {
        testsupport::FrozenProcess redis("VELKARO_TEST_REDIS_PIDFILE");
        ASSERT_TRUE(redis.ok());
        auto [health, took] = timedRequest("/health");
        EXPECT_EQ(health, 500);
        EXPECT_LT(took, 1500ms);
        // The limiter lets requests through while Redis fails.
        auto [countries, tookCountries] = timedRequest("/api/countries");
        EXPECT_EQ(countries, 200);
        EXPECT_LT(tookCountries, 1500ms);
    }
    std::this_thread::sleep_for(1200ms);  // the reconnect back-off
    {
        testsupport::FrozenProcess db("VELKARO_TEST_DB_PIDFILE");
        ASSERT_TRUE(db.ok());
        auto [health, took] = timedRequest("/health");
        EXPECT_EQ(health, 500);
        EXPECT_LT(took, 2500ms);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    std::string out = p.output();
    EXPECT_NE(out.find("Pod is unhealthy. Redis error: redis: read from "), std::string::npos) << out;
    EXPECT_NE(out.find("Error incrementing request count, allowing request. Error "), std::string::npos) << out;
    EXPECT_NE(out.find("Pod is unhealthy. Databse error: "), std::string::npos) << out;
}

// Under systemd (Type=notify): READY=1 once the listeners serve, WATCHDOG=1
// at half of WATCHDOG_USEC, STOPPING=1 when the drain begins.
TEST(Entry, TellsSystemdReadyWatchdogAndStopping) {
    REQUIRE_BINARY();
    testsupport::NotifySocket sock;
    ASSERT_TRUE(sock.ok());
    auto env = baseEnv();
    env["OPS_ADDR"] = "127.0.0.1:0";
    env["NOTIFY_SOCKET"] = sock.path();
    env["WATCHDOG_USEC"] = "400000";
    ServiceProcess p(testsupport::serviceBinary(), env, {"WATCHDOG_PID"});
    std::vector<std::string> seen;
    auto until = [&](const std::string& want) {
        while (auto m = sock.next(5s)) {
            seen.push_back(*m);
            if (*m == want) return true;
        }
        return false;
    };
    ASSERT_TRUE(until("READY=1")) << p.output();
    unsigned short port = p.port();
    ASSERT_NE(port, 0);
    EXPECT_NE(testsupport::httpRequest(port, "GET", "/no/such/path").status, 0) << "ready means serving";
    int pings = 0;
    for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 1s;) {
        if (auto m = sock.next(300ms)) pings += *m == "WATCHDOG=1";
    }
    EXPECT_GE(pings, 3);  // one every 200 ms
    p.signal(SIGTERM);
    EXPECT_TRUE(until("STOPPING=1")) << testing::PrintToString(seen);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Entry, VersionNamesTheRevision) {
    REQUIRE_BINARY();
    ServiceProcess p(testsupport::serviceBinary(), baseEnv(), {}, "", {"--version"});
    EXPECT_EQ(p.wait(10s), 0);
    std::smatch m;
    std::string out = p.output();
    EXPECT_TRUE(std::regex_match(out, m, std::regex(R"(velkaro-api \d+\.\d+\.\d+ \(([0-9a-f]{40}(-dirty)?|unknown)\)\n)"))) << out;
}
