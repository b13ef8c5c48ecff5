// The service process itself: start-up, listen addresses, the .env file,
// the health check and the graceful stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/http_client.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body: inside a helper function only the helper would return and the test would run on
// without a binary to start.
#define REQUIRE_BINARY()                                                                     \
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set"

// Port 0 lets the kernel pick a free port, so tests don't depend on a fixed one and read the
// chosen one back with p.port(). The map is returned by value, so a test can overwrite entries of
// its own copy before the start.
std::map<std::string, std::string> baseEnv() { return {{"logToConsoleOnly", "true"}, {"port", "127.0.0.1:0"}}; }


}  // namespace

TEST(Entry, ListenAddressErrorsEndTheProcessWithStatusOne) {
    REQUIRE_BINARY();
    struct Case {
        const char* port;
        const char* line;
    };
    // "8080" has no colon to separate host from port, and 99999 lies above 65535, the highest TCP
    // port, so the service reports it like an unknown port name. Both texts are compared letter
    // for letter.
    const Case cases[] = {
        {"8080", "Server start error: listen tcp: address 8080: missing port in address\n"},
        {"127.0.0.1:99999", "Server start error: listen tcp: lookup tcp/99999: unknown port\n"},
    };
    for (const auto& c : cases) {
        auto env = baseEnv();
        env["port"] = c.port;
        ServiceProcess p(testsupport::serviceBinary(), env);
        // wait gives an empty optional when the time runs out, which is unequal to 1, so a service
        // that starts by mistake fails this check after 10 s instead of blocking the test run.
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
    // The last two texts stop before the end of the printed line, so only their beginning is
    // fixed. In the second case the addresses differ as strings, but ":18080" names no host and
    // shares port 18080 with the public listener, which counts as a clash.
    const Case cases[] = {
        {{{"HTTP_MAX_CONNECTIONS", "lots"}}, "Server start error: HTTP_MAX_CONNECTIONS: \"lots\" is not a whole number\n"},
        {{{"port", "127.0.0.1:18080"}, {"OPS_ADDR", ":18080"}}, "Server start error: OPS_ADDR: \":18080\" takes the port of the public listener"},
        {{{"BRAMLOT_DB_PASS", "change-me"}}, "Server start error: BRAMLOT_DB_PASS: still the example placeholder"},
    };
    for (const auto& c : cases) {
        auto env = baseEnv();
        // Case values replace base values of the same name; the second case relies on this to swap
        // the kernel-chosen port for the fixed 18080 that OPS_ADDR then repeats.
        for (const auto& [k, v] : c.env) env[k] = v;
        ServiceProcess p(testsupport::serviceBinary(), env);
        EXPECT_EQ(p.wait(10s), 1) << c.line;
        EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
        // The exit status alone would not show when the check ran. The missing listen message
        // shows that the service gave up before it opened its port.
        EXPECT_EQ(p.output().find("Listening and serving"), std::string::npos) << p.output();
    }
    auto env = baseEnv();
    // An empty value is treated like a missing one: the warning says "not set". A port other than
    // 0 below then shows that the service started in spite of it.
    env["ADMIN_API_SECRET"] = "";
    ServiceProcess p(testsupport::serviceBinary(), env);
    EXPECT_NE(p.port(), 0) << p.output();
    EXPECT_NE(p.output().find("Warning: ADMIN_API_SECRET: not set: the admin API answers 503\n"), std::string::npos) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Entry, PortInUseIsAStartError) {
    REQUIRE_BINARY();
    // This process has to stay alive until the second one has exited, since it holds the port. It
    // also supplies the number, so the clash does not depend on some port of the machine being
    // free or taken.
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

// Runs the check three times: with clean settings it exits with 0, with faulty ones it exits with
// 1 and prints a table, and with an unknown option it exits with 2 and prints the usage line.
TEST(Entry, CheckConfigReportsATableAndContactsNothing) {
    REQUIRE_BINARY();
    // Every outside address points at a listener of the test: a connection
    // attempt would wait in its backlog.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed struct leaves sin_port at 0, so bind picks a free port; getsockname then writes
    // the real one back into addr, from where it goes into the settings below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::string hostPort = "127.0.0.1:" + port;

    // The run with these values must print nothing but the OK line, so each entry has to pass
    // without even a warning. A new check in the service that objects to one of them makes this
    // test fail until the map is adapted.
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
        // The whole output is compared, not searched, so a single extra warning line fails the
        // test.
        EXPECT_EQ(p.output(), "configuration OK\n");
    }
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    // A finished TCP handshake stays in the backlog even after the client has exited, so looking
    // once after the run is enough. The socket was made non-blocking first because accept on an
    // empty backlog, the expected case, would otherwise wait forever.
    int conn = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(conn, 0) << "the check connected to an outside service";
    if (conn >= 0) ::close(conn);
    ::close(listener);

    auto bad = good;
    // Three faults on top of the clean map: the port has no host part and is an error, while the
    // database number and the placeholder secret are warnings. That gives the "3 problems" and "1
    // stops" expected below.
    bad["port"] = "8080";
    bad["redisDB"] = "x";
    bad["ADMIN_API_SECRET"] = "CHANGEME";
    ServiceProcess p(testsupport::serviceBinary(), bad, {}, "", {"--check-config"});
    EXPECT_EQ(p.wait(10s), 1);
    std::string out = p.output();
    EXPECT_NE(out.find("3 problems in the configuration; 1 stops the start:"), std::string::npos) << out;
    // The first column is as wide as the longest setting listed plus two spaces: ADMIN_API_SECRET
    // has 16 characters, so LEVEL starts after 18. Adding a faulty setting with a longer name
    // would shift the spaces in this text and in the rows below.
    EXPECT_NE(out.find("SETTING           LEVEL    PROBLEM"), std::string::npos) << out;
    for (const char* line : {"\nport              error    ", "\nredisDB           warning  ", "\nADMIN_API_SECRET  warning  "}) {
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // The table names the setting but must not repeat its value, because the value is a secret.
    EXPECT_EQ(out.find("CHANGEME"), std::string::npos);

    // The settings are the clean ones, so only the unknown option can cause the failure. Status 2
    // keeps a wrong call apart from status 1 for a faulty configuration.
    ServiceProcess unknown(testsupport::serviceBinary(), good, {}, "", {"--check"});
    EXPECT_EQ(unknown.wait(10s), 2);
    EXPECT_NE(unknown.output().find("usage: velkaro-api [--check-config | migrate [--status] | hash-token | --version | --help]"),
              std::string::npos);
}

// Values that the service reads in a defined way, however odd, start it:
// each with its own line and its fallback, and it serves.
TEST(Entry, ValuesWithADefinedFallbackStartTheService) {
    REQUIRE_BINARY();
    if (common::getEnv("redisAddr").empty() || common::getEnv("BRAMLOT_DB_URL").empty() ||
        common::getEnv("VELKARO_TEST_REDIS_TLS_ADDR").empty() || common::getEnv("VELKARO_TEST_REDIS_CLUSTER_ADDRS").empty()) {
        GTEST_SKIP() << "needs the servers of scripts/test.sh";
    }
    // The cluster's seed list with an empty piece after its first address.
    std::string seeds = common::getEnv("VELKARO_TEST_REDIS_CLUSTER_ADDRS");
    // "a;b;c" becomes "a;;b;c": the part before the first semicolon, one more semicolon, then the
    // rest from that semicolon on. The list needs at least two addresses, since without a
    // semicolon the second substr would throw.
    std::string withEmpty = seeds.substr(0, seeds.find(';')) + ";" + seeds.substr(seeds.find(';'));
    std::string printed = withEmpty;
    // The service prints the split list with spaces between the pieces, so the empty piece shows
    // up as two spaces in a row: "a;;b;c" is expected as "a  b c".
    std::replace(printed.begin(), printed.end(), ';', ' ');
    std::string dbUrl = common::getEnv("BRAMLOT_DB_URL");
    // The process id in the name keeps two test runs on one machine from deleting each other's
    // logs.
    auto logDir = std::filesystem::temp_directory_path() / ("velkaro-entry-logs-" + std::to_string(::getpid()));

    struct Request {
        const char* method;
        const char* target;
        const char* body;
        int status;
    };
    const Request health{"GET", "/health", "", 200};
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;  // in the output, in this order
        std::vector<Request> requests;
        // Tells which of two opposite checks applies to all.log at the end: filled with this
        // start's lines, or empty.
        bool fileLogging = false;
    };
    // The three logToConsoleOnly cases show that the text is matched exactly: other letter case or
    // a space before or after it is enough to turn file logging on. The connection string case
    // drops the last character of dbUrl, its closing bracket, and expects /health to fail while
    // /api/countries still answers 200 from the read pool.
    const Case cases[] = {
        {"redisDB not a decimal integer: database 0",
         {{"redisDB", "x"}},
         {"Warning: redisDB: \"x\" is not a whole number: database 0 is used\n",
          "Error parsing redis db. defaulting to 0. Error strconv.Atoi: parsing \"x\": invalid syntax\n"},
         {health}},
        {"skipTLS neither true nor 1: TLS",
         {{"skipTLS", "yes"}, {"redisAddr", common::getEnv("VELKARO_TEST_REDIS_TLS_ADDR")},
          {"REDIS_TLS_CA", common::getEnv("VELKARO_TEST_REDIS_TLS_CA")}, {"redisPass", common::getEnv("VELKARO_TEST_REDIS_TLS_PASS")}},
         {"Warning: skipTLS: \"yes\" is not a boolean", "\n-----REDIS-INIT: Using SSL\n\n"},
         {health}},
        {"logToConsoleOnly TRUE: file logging", {{"logToConsoleOnly", "TRUE"}}, {"Warning: logToConsoleOnly: \"TRUE\" is not a boolean"}, {health}, true},
        {"logToConsoleOnly \" true\": file logging", {{"logToConsoleOnly", " true"}}, {"Warning: logToConsoleOnly: \" true\""}, {health}, true},
        {"logToConsoleOnly \"1 \": file logging", {{"logToConsoleOnly", "1 "}}, {"Warning: logToConsoleOnly: \"1 \""}, {health}, true},
        {"a main connection string without \")\": the main pool fails, the read pool serves",
         {{"BRAMLOT_DB_URL", dbUrl.substr(0, dbUrl.size() - 1)}},
         {"Warning: BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA: invalid DSN: network address not terminated (missing closing brace): ",
          "Pod is unhealthy. Databse error: invalid DSN: network address not terminated (missing closing brace)\n"},
         {{"GET", "/health", "", 500}, {"GET", "/api/countries", "", 200}}},
        {"redisClusterAddrs with an empty piece: split without trimming",
         {{"redisClusterAddrs", withEmpty}},
         {"Warning: redisClusterAddrs: ", "\n-----REDIS-INIT: Creating clustered instance\n", "Cluster Addrs: [" + printed + "]\n\n"},
         {health}},
        {"a Mailchimp key without a data centre: stored, not synchronised",
         {{"MAILCHIMP_API_KEY", "nodatacentre"}, {"MAILCHIMP_LIST_ID", "list"}, {"MAILCHIMP_WEBHOOK_SECRET", "hook"}},
         {"Warning: MAILCHIMP_API_KEY: has no data-centre suffix",
          "Mailchimp sync error: API key format invalid, expected a suffix like -us19\n"},
         {{"PUT", "/api/newsletter", R"({"email":"fallback@example.com"})", 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A log left by the case before could satisfy or break the all.log checks of this one, so
        // each case starts without the directory.
        std::filesystem::remove_all(logDir);
        auto env = baseEnv();
        env["VELKARO_LOG_DIR"] = logDir.string();
        for (const auto& [k, v] : c.env) env[k] = v;
        ServiceProcess p(testsupport::serviceBinary(), env);
        unsigned short port = p.port();
        ASSERT_NE(port, 0) << p.output();
        for (const auto& r : c.requests) {
            EXPECT_EQ(testsupport::httpRequest(port, r.method, r.target, r.body).status, r.status) << r.method << " " << r.target;
        }
        // The last expected line can be written after the response has been sent, as with the
        // Mailchimp error that follows a 200. It is awaited before SIGTERM so that the stop cannot
        // get ahead of it.
        EXPECT_TRUE(p.waitForOutput(c.lines.back(), 5s)) << p.output();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        std::string out = p.output();
        size_t at = 0;
        for (const auto& line : c.lines) {
            // Each search starts where the previous text was found, so a line that appears only
            // before its predecessor is not found. The ASSERT after it keeps npos from being used
            // as the next starting point.
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        }
        EXPECT_EQ(out.find("Server start error"), std::string::npos) << out;
        // The lines of this start, for the record (ctest -V shows them).
        std::cout << "--- " << c.name << "\n";
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
            for (const char* mark : {"Warning: ", "Error parsing redis db", "REDIS-INIT", "Cluster Addrs", "Pod is unhealthy", "Mailchimp sync"}) {
                if (l.find(mark) != std::string::npos) {
                    std::cout << l << "\n";
                    break;
                }
            }
        }
        std::string allLog;
        // A file that cannot be opened leaves allLog empty, so the console-only cases pass whether
        // the service wrote no file or an empty one.
        if (std::ifstream f(logDir / "all.log"); f) allLog.assign(std::istreambuf_iterator<char>(f), {});
        if (c.fileLogging) {
            EXPECT_EQ(out.find("Logging to console only"), std::string::npos) << out;
            EXPECT_NE(allLog.find("Listening and serving HTTP on "), std::string::npos) << allLog;
            // The first expected line is a settings warning, so this also shows that messages from
            // the very beginning of the start reach the file, not just those written once the
            // service listens.
            EXPECT_NE(allLog.find(c.lines.front()), std::string::npos) << allLog;
        } else {
            EXPECT_EQ(allLog, "");
        }
    }
    std::filesystem::remove_all(logDir);
}

// --check-config lists each such value as a warning naming the fallback, and
// exits as it does for warnings.
TEST(Entry, CheckConfigListsDefinedFallbacksAsWarnings) {
    REQUIRE_BINARY();
    // Six entries carry a fault: logToConsoleOnly, the main database address without its bracket,
    // the empty piece in redisClusterAddrs, redisDB, skipTLS and the Mailchimp key. The others
    // have to stay free of findings, because the headline below counts exactly 6. An empty
    // redisAddr adds none here, with the cluster list set.
    std::map<std::string, std::string> env = {
        {"port", "127.0.0.1:0"}, {"logToConsoleOnly", "TRUE"}, {"VELKARO_LOG_DIR", testing::TempDir() + "velkaro-check-logs"},
        {"TRUSTED_PROXIES", ""}, {"BRAMLOT_DB_USER", "u"}, {"BRAMLOT_DB_PASS", "p"}, {"BRAMLOT_DB_URL", "tcp(127.0.0.1:3306"},
        {"BRAMLOT_DB_SCHEMA", "s?parseTime=true"}, {"BRAMLOT_READ_DB_USER", "u"}, {"BRAMLOT_READ_DB_PASS", "p"},
        {"BRAMLOT_READ_DB_URL", "tcp(127.0.0.1:3307)"}, {"BRAMLOT_READ_DB_SCHEMA", "s?parseTime=true"}, {"redisAddr", ""},
        {"redisClusterAddrs", "127.0.0.1:7000;;127.0.0.1:7001"}, {"redisDB", "x"}, {"skipTLS", "yes"},
        {"BramlotSMTPHost", "127.0.0.1"}, {"BramlotSMTPPort", "25"}, {"BramlotSMTPUsername", "u@example.com"},
        {"BramlotSMTPPassword", "p"}, {"MAILCHIMP_API_KEY", "nodatacentre"}, {"MAILCHIMP_LIST_ID", "l"},
        {"MAILCHIMP_WEBHOOK_SECRET", "w"}, {"ADMIN_API_SECRET", "0123456789abcdef"},
    };
    ServiceProcess p(testsupport::serviceBinary(), env, {}, "", {"--check-config"});
    // Warnings alone already give status 1 here, although none of them would stop a real start.
    // The status therefore cannot tell a script whether the service would run; the headline with
    // its "0 stop the start" does.
    EXPECT_EQ(p.wait(10s), 1);
    std::string out = p.output();
    EXPECT_NE(out.find("6 problems in the configuration; 0 stop the start:\n"), std::string::npos) << out;
    for (const char* setting : {"logToConsoleOnly", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "skipTLS", "redisClusterAddrs",
                                "MAILCHIMP_API_KEY", "redisDB"}) {
        std::smatch m;
        // The leading line break ties the name to the start of a row, and " +" accepts whatever
        // padding the longest name causes. The names go into the pattern unescaped, so a setting
        // with a regex character in it would need escaping.
        EXPECT_TRUE(std::regex_search(out, m, std::regex("\n" + std::string(setting) + " +warning  "))) << setting << "\n" << out;
    }
    std::cout << out;  // the table, for the record
}

TEST(Entry, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
    REQUIRE_BINARY();
    auto dir = std::filesystem::temp_directory_path() / ("velkaro-entry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream lives in its own block, so the file is closed and fully written before the
        // service starts and reads it.
        std::ofstream f(dir / ".env");
        // port from the environment wins; TRUSTED_PROXIES comes from the file
        // and is malformed on purpose, which shows the file was read.
        f << "port=8080\nexport TRUSTED_PROXIES=\"not-an-address\"\n";
    }
    // TRUSTED_PROXIES is listed so that the environment lacks it, since a value there would win
    // over the one in the file. The port stays in the environment, and the file's 8080, which has
    // no host part, must be ignored.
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
    // Nothing is expected to listen on port 1 of the loopback address, so connecting there fails
    // at once. The last case breaks both servers and expects only the Redis line, which is what
    // shows the order of the two checks. The texts must keep the exact spelling of the service's
    // output.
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
        // The response gives no reason for a failure; it is found only in the log, which is why
        // the cause is looked up in the output below.
        EXPECT_EQ(r.body, "");
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        std::string out = p.output();
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            // True for both cases with a broken Redis. In the one where the database is down as
            // well, a database line would mean that the check went on after the first failure.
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
    // Opens a connection and sends nothing on it. The drain must close such a connection by
    // itself, because a client that keeps it open would otherwise hold up the exit.
    testsupport::HttpConnection idle(port);
    ASSERT_TRUE(idle.connected());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0) << p.output();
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
    // Announces 500 bytes and sends 12, so the service is left waiting for another 488 that never
    // come.
    slow.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"name\":\"Ann");
    // Gives the service time to read the headers and begin waiting for the body. If the signal
    // came earlier, the test might only meet a connection without a request.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    // This is the bound that matters; the 10 s given to wait merely keep a hanging service from
    // blocking the test.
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
        // Appending with "&" requires that the schema value already has a parameter list:
        // "s?parseTime=true" becomes "s?parseTime=true&readTimeout=1s&writeTimeout=1s".
        env[var] = common::getEnv(var) + "&readTimeout=1s&writeTimeout=1s";
    }
    ServiceProcess p(testsupport::serviceBinary(), env);
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    // Shows that both servers answer before one is frozen; otherwise a 500 further down could come
    // from a server that was down all along.
    ASSERT_EQ(testsupport::httpRequest(port, "GET", "/health").status, 200) << p.output();
    auto timedRequest = [&](const char* target) {
        auto start = std::chrono::steady_clock::now();
        auto r = testsupport::httpRequest(port, "GET", target);
        return std::pair{r.status, std::chrono::steady_clock::now() - start};
    };
    {
        // The freeze has to end with this block: /health asks Redis first, so a Redis that is
        // still frozen would hide the database failure that the next block is about.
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
        // The database read gives up after the 1 s set above; the rest of the bound is room for
        // connecting, retrying and a busy machine.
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
    // The socket has to exist before the service starts, because READY=1 is sent during the start
    // and a message to a missing socket would be lost.
    testsupport::NotifySocket sock;
    ASSERT_TRUE(sock.ok());
    auto env = baseEnv();
    env["OPS_ADDR"] = "127.0.0.1:0";
    env["NOTIFY_SOCKET"] = sock.path();
    env["WATCHDOG_USEC"] = "400000";
    // In systemd's protocol WATCHDOG_PID names the process the watchdog is meant for. A value left
    // over from the test's surroundings would name another process, so it is kept out.
    ServiceProcess p(testsupport::serviceBinary(), env, {"WATCHDOG_PID"});
    std::vector<std::string> seen;
    // Reads messages until the wanted one arrives and keeps them all in seen for the failure text.
    // The 5 s apply to each message, not to the whole wait, so watchdog pings in between start the
    // time anew.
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
    // Any status will do, even a 404, since 0 stands for no answer at all. The request follows
    // READY=1 without a pause, so announcing readiness too early would show here.
    EXPECT_NE(testsupport::httpRequest(port, "GET", "/no/such/path").status, 0) << "ready means serving";
    int pings = 0;
    for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 1s;) {
        // The comparison adds 1 for a ping and 0 for other messages. At one ping per 200 ms about
        // five fit into the second; the check below asks for three to leave room for a slow
        // machine.
        if (auto m = sock.next(300ms)) pings += *m == "WATCHDOG=1";
    }
    EXPECT_GE(pings, 3);  // one every 200 ms
    p.signal(SIGTERM);
    EXPECT_TRUE(until("STOPPING=1")) << testing::PrintToString(seen);
    EXPECT_EQ(p.wait(), 0);
}

// A stop while the watchdog ticks every half millisecond: its probe is under
// way at any moment, also when the stop releases the listeners it asks.
// Under ASan a probe that reached a released listener fails the exit.
TEST(Entry, AStopDuringWatchdogTicksExitsCleanly) {
    REQUIRE_BINARY();
    auto env = baseEnv();
    env["OPS_ADDR"] = "127.0.0.1:0";
    // 1000 microseconds, halved by the service, give the tick of half a millisecond.
    env["WATCHDOG_USEC"] = "1000";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ServiceProcess p(testsupport::serviceBinary(), env, {"NOTIFY_SOCKET", "WATCHDOG_PID"});
        ASSERT_NE(p.port(), 0) << p.output();
        // Moves the signal from 0 to 27 ms after the port is known, so that the ten rounds meet
        // the watchdog at different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s), 0) << p.output();
    }
}

// systemd goes on being fed through a drain that lasts (WatchdogSec=10s in
// the shipped unit, a drain up to 30 s): here a newsletter sync that waits
// on a silent Mailchimp for its 10-second time-out, after the listeners'
// loops have ended. No gap between pings reaches the watchdog interval.
TEST(Entry, SystemdIsFedThroughTheDrain) {
    REQUIRE_BINARY();
    if (common::getEnv("redisAddr").empty() || common::getEnv("BRAMLOT_DB_URL").empty()) GTEST_SKIP() << "needs Redis and MariaDB";
    // Both helper servers are declared before the process, so they are destroyed after it and stay
    // reachable for its whole life.
    testsupport::SilentServer mailchimp;
    testsupport::NotifySocket sock;
    ASSERT_TRUE(sock.ok());
    auto env = baseEnv();
    env["OPS_ADDR"] = "127.0.0.1:0";
    env["NOTIFY_SOCKET"] = sock.path();
    env["WATCHDOG_USEC"] = "400000";
    // The key needs a suffix such as "-us1": without one the sync ends at once with a format
    // error, no connection is made and the drain has nothing to wait for.
    env["MAILCHIMP_API_KEY"] = "key-us1";
    env["MAILCHIMP_LIST_ID"] = "list";
    env["MAILCHIMP_WEBHOOK_SECRET"] = "secret";
    env["MAILCHIMP_API_BASE_URL"] = "http://" + mailchimp.addr();
    ServiceProcess p(testsupport::serviceBinary(), env, {"WATCHDOG_PID"});
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    auto r = testsupport::httpRequest(port, "PUT", "/api/newsletter", R"({"email":"drain@example.com"})");
    ASSERT_EQ(r.status, 200) << p.output();
    // SIGTERM must not be sent before the sync hangs on the silent server, or the drain would be
    // over at once. The PUT was already answered with 200, so its response does not tell that the
    // sync has connected.
    for (auto until = std::chrono::steady_clock::now() + 5s; mailchimp.accepted() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(mailchimp.accepted(), 1) << "the sync never reached the silent Mailchimp";

    p.signal(SIGTERM);
    std::optional<std::chrono::steady_clock::time_point> stopping, lastPing;
    std::chrono::steady_clock::duration longestGap{};
    int pingsWhileStopping = 0;
    std::optional<int> exited;
    // The loop condition tests whether there is a status, not its value, so an exit with 0 ends it
    // too. Each turn waits at most about 51 ms, well below the 200 ms between pings, so arrival
    // times are close to sending times.
    while (!(exited = p.wait(1ms))) {
        auto m = sock.next(50ms);
        if (!m) continue;
        auto now = std::chrono::steady_clock::now();
        // The stop message also counts as the last sign of life, so the time until the first ping
        // of the drain is measured as a gap too.
        if (*m == "STOPPING=1") stopping = lastPing = now;
        // Pings from before the stop are skipped, and lastPing surely has a value when the next
        // line reads it. Pings at 0, 200 and 410 ms after the stop would give a longest gap of 210
        // ms.
        if (*m != "WATCHDOG=1" || !stopping) continue;
        longestGap = std::max(longestGap, now - *lastPing);
        lastPing = now;
        ++pingsWhileStopping;
    }
    // These messages were queued while the loop was ending. They are counted but not timed, since
    // the moment of reading says nothing about when they were sent.
    while (auto m = sock.next(10ms)) {  // sent just before the exit
        if (*m == "WATCHDOG=1" && stopping) ++pingsWhileStopping;
    }
    EXPECT_EQ(*exited, 0) << p.output();
    ASSERT_TRUE(stopping) << p.output();
    auto drained = std::chrono::steady_clock::now() - *stopping;
    EXPECT_GT(drained, 8s) << "the drain did not wait for the sync; nothing was tested";
    // Ten seconds at one ping per 200 ms make about 50; 30 leaves room for a loaded machine and
    // still cannot be reached if the pings stop early in the drain.
    EXPECT_GE(pingsWhileStopping, 30);  // one every 200 ms
    EXPECT_LT(longestGap, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms without a ping";
    EXPECT_NE(p.output().find("Mailchimp sync error executing request: "), std::string::npos) << p.output();
}

TEST(Entry, VersionNamesTheRevision) {
    REQUIRE_BINARY();
    ServiceProcess p(testsupport::serviceBinary(), baseEnv(), {}, "", {"--version"});
    EXPECT_EQ(p.wait(10s), 0);
    std::smatch m;
    std::string out = p.output();
    // regex_match covers the whole output, so no log line may precede or follow the version. The
    // revision is 40 hex digits, with "-dirty" allowed after them, or the word "unknown".
    EXPECT_TRUE(std::regex_match(out, m, std::regex(R"(velkaro-api \d+\.\d+\.\d+ \(([0-9a-f]{40}(-dirty)?|unknown)\)\n)"))) << out;
}

// With the default deadlines, a frozen Redis or MariaDB is reported by the
// readiness probe within 2 s, naming it, and by /health (which passes the
// global limit first) within the command deadline (1 s) + 2 s.
TEST(Entry, ProbesNameAFrozenDependencyInTime) {
    REQUIRE_BINARY();
    if (common::getEnv("VELKARO_TEST_REDIS_PIDFILE").empty() || common::getEnv("VELKARO_TEST_DB_PIDFILE").empty()) {
        GTEST_SKIP() << "needs the servers of scripts/test.sh";
    }
    auto env = baseEnv();
    env["OPS_ADDR"] = "127.0.0.1:0";
    ServiceProcess p(testsupport::serviceBinary(), env);
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    unsigned short opsPort = p.opsPort();
    ASSERT_NE(opsPort, 0) << p.output();
    // Takes the port as an argument because the readiness probe and /health sit on different
    // listeners, and returns the whole response because the body is checked as well.
    auto timed = [](unsigned short to, const char* target) {
        auto start = std::chrono::steady_clock::now();
        auto r = testsupport::httpRequest(to, "GET", target);
        return std::pair{r, std::chrono::steady_clock::now() - start};
    };
    ASSERT_EQ(timed(opsPort, "/readyz").first.status, 200) << p.output();

    struct Case {
        const char* pidFile;
        const char* named;
    };
    for (const Case& c : {Case{"VELKARO_TEST_REDIS_PIDFILE", "redis"}, Case{"VELKARO_TEST_DB_PIDFILE", "database"}}) {
        SCOPED_TRACE(c.named);
        {
            testsupport::FrozenProcess frozen(c.pidFile);
            ASSERT_TRUE(frozen.ok());
            for (int i = 0; i < 3; ++i) {  // the ping of the first probe may still hang for the next ones
                auto [ready, took] = timed(opsPort, "/readyz");
                EXPECT_EQ(ready.status, 503);
                EXPECT_NE(ready.body.find(c.named), std::string::npos) << ready.body;
                EXPECT_LT(took, 2s);
            }
            auto [health, took] = timed(port, "/health");
            EXPECT_EQ(health.status, 500);
            EXPECT_EQ(health.body, "");
            EXPECT_LT(took, 3s);
        }
        // Back to normal once the dependency answers again (Redis after its reconnect back-off).
        auto until = std::chrono::steady_clock::now() + 15s;
        // The next case needs both servers healthy, or its probe could name the wrong one. The
        // loop also ends after 15 s without success, so the status is asked once more below.
        while (timed(opsPort, "/readyz").first.status != 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(timed(opsPort, "/readyz").first.status, 200);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    std::string out = p.output();
    EXPECT_NE(out.find("Pod is unhealthy. Redis error: "), std::string::npos) << out;
    EXPECT_NE(out.find("Pod is unhealthy. Databse error: "), std::string::npos) << out;
}

// Standard output drained at 10 KB/s (a slow journal or pipe) holds up no
// request: while a flood of requests fills the request log, options and
// health on other connections keep a p99 under 100 ms.
TEST(Entry, ASlowStandardOutputHoldsUpNoRequest) {
    REQUIRE_BINARY();
    if (common::getEnv("redisAddr").empty() || common::getEnv("BRAMLOT_DB_URL").empty()) GTEST_SKIP() << "needs Redis and MariaDB";
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    auto env = baseEnv();
    env["TRUSTED_PROXIES"] = "127.0.0.1";  // every request its own client: no 429s
    env["OPS_ADDR"] = "127.0.0.1:0";
    // The service gets the write end of the pipe as its output. The test closes its own copy
    // straight afterwards, because the reader sees the end of the output only when no write end is
    // open any more.
    ServiceProcess p(testsupport::serviceBinary(), env, {}, "", {}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::atomic<bool> reading{false}, slow{true}, quit{false};
    std::atomic<size_t> consoleBytes{0};
    std::thread reader([&] {
        char buf[1024];
        while (!reading && !quit) std::this_thread::sleep_for(10ms);
        // The 100 ms limit on poll lets the reader notice quit even when the service writes
        // nothing; a plain read would block.
        pollfd pfd{pipeFds[0], POLLIN, 0};
        while (!quit) {
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n <= 0) return;  // the service has exited
            consoleBytes += static_cast<size_t>(n);
            if (slow) std::this_thread::sleep_for(100ms);  // 1 KB per 100 ms
        }
    });
    // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
    // joinable ends the whole program. This guard is declared after the thread, so it runs first,
    // stops the reader and joins it. After a normal run the thread is already joined and nothing
    // is left to do.
    struct JoinAtEnd {
        std::atomic<bool>& quit;
        std::thread& t;
        ~JoinAtEnd() {
            quit = true;
            if (t.joinable()) t.join();
        }
    } joinReader{quit, reader};
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();

    std::atomic<bool> stop{false};
    std::atomic<unsigned> clients{0};
    auto client = [&] {
        unsigned n = ++clients;
        return std::map<std::string, std::string>{{"X-Forwarded-For", fmt::format("10.1.{}.{}", n / 250 % 250, n % 250)}};
    };
    std::vector<std::thread> flood;
    for (int i = 0; i < 3; ++i) {
        flood.emplace_back([&] {
            testsupport::HttpConnection conn(port);
            while (!stop) conn.request("GET", "/api/quote/options", {}, client());
        });
    }
    // Until more than the pipe holds (64 KiB) has been logged, nothing is
    // read; from then on the console takes 10 KB/s.
    for (auto until = std::chrono::steady_clock::now() + 15s;
         70 * clients < 96 * 1024 && std::chrono::steady_clock::now() < until;) {
        // At 70 bytes a line the loop ends with request 1405, when over 96 KiB have been logged,
        // half as much again as the pipe holds. The service is then already writing to a full pipe
        // when the measurement begins.
        std::this_thread::sleep_for(50ms);
    }
    reading = true;
    std::vector<std::chrono::steady_clock::duration> took;
    {
        testsupport::HttpConnection conn(port);
        auto end = std::chrono::steady_clock::now() + 4s;
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto r = conn.request("GET", i % 2 ? "/health" : "/api/quote/options", {}, client());
            took.push_back(std::chrono::steady_clock::now() - start);
            EXPECT_NE(r.status, 0) << "connection lost";
            if (r.status == 0) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    // The flood has to end before clients is read below, since the comparisons need a final number
    // of requests.
    stop = true;
    for (auto& t : flood) t.join();
    size_t requests = clients, consumed = consoleBytes;
    std::sort(took.begin(), took.end());
    // With 400 samples this is index 396, so three slower ones are left out of account. The index
    // stays below the size, and the loop above has stored at least one sample.
    auto p99 = took[took.size() * 99 / 100];
    EXPECT_LT(p99, 100ms) << took.size() << " requests, p99 "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count() << " ms";
    // A request line is 70 bytes or more: more was logged than the console
    // took and the pipe holds.
    EXPECT_GT(70 * requests, consumed + 64 * 1024) << "the console kept up; nothing was tested";

    unsigned short opsPort = p.opsPort();
    ASSERT_NE(opsPort, 0) << p.output();
    std::string metrics = testsupport::httpRequest(opsPort, "GET", "/metrics").body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(metrics, m, std::regex(R"(\nlog_lines_dropped_total (\d+))"))) << metrics;
    // Lines are dropped rather than making requests wait, so the count is needed for the last
    // check: of 5000 requests with 1000 dropped lines, 4000 lines of at least 70 bytes, 280000
    // bytes, must have reached the console.
    size_t dropped = std::stoul(m[1]);

    // The service writes out its queue before it exits. At 10 KB/s that could outlast the wait
    // below, so the reader goes to full speed first.
    slow = false;
    p.signal(SIGTERM);
    auto exited = p.wait();
    EXPECT_EQ(exited, 0);
    if (!exited) quit = true;  // the reader would wait for the end of the output forever
    reader.join();
    ::close(pipeFds[0]);
    // The lines still queued were written out before the exit.
    EXPECT_GE(consoleBytes.load(), 70 * (requests - dropped));
}
