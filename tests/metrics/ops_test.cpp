// The ops listener of a running service: metrics that move with requests,
// refusals and failures, and the probes.
#include <signal.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

namespace {

// Runs the service binary as a child process, sends requests to its public port and reads their
// effects back as metrics text and probe answers from its ops port. Both ports are chosen at
// start, so a test first builds its settings with opsEnv, starts the process, and learns the ops
// port from the process output through opsPort. The checks depend on order: traffic comes first,
// then the metrics are read, and the exit code is checked last.
#define REQUIRE_SERVICE()                                                                           \
    if (testsupport::serviceBinary().empty() || common::getEnv("BRAMLOT_DB_URL").empty())          \
    GTEST_SKIP() << "needs VELKARO_TEST_BINARY, MariaDB and Redis"

// Port 0 makes the system pick a free port for each listener, so a run does not collide with
// another one on the same machine. Tests copy this map and change single entries.
std::map<std::string, std::string> opsEnv() {
    return {{"logToConsoleOnly", "true"}, {"port", "127.0.0.1:0"}, {"OPS_ADDR", "127.0.0.1:0"},
            {"TRUSTED_PROXIES", "127.0.0.1"}};
}

// Gives 0 when the line does not show up or does not parse. No listener is ever bound to port 0,
// so callers can assert on it and print the output.
unsigned short opsPort(ServiceProcess& p) {
    if (!p.waitForOutput("(ops port ")) return 0;
    std::smatch m;
    // The match refers into this string, so it needs a name and must live as long as m is read.
    std::string out = p.output();
    static const std::regex re(R"(\(ops port (\d+)\))");
    return std::regex_search(out, m, re) ? static_cast<unsigned short>(std::stoi(m[1])) : 0;
}

// The value of one series ("name{labels}" as rendered, labels in name
// order); -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
    // The leading newline and the trailing space pin the whole series, so a longer name that
    // merely contains this one, or the same name with other labels, does not match.
    size_t pos = text.find("\n" + series + " ");
    if (pos == std::string::npos) return -1;
    // The 2 skips the newline and the space: "redis_errors_total" has 18 characters, so its number
    // starts at pos + 20. stod stops at the end of the line by itself.
    return std::stod(text.substr(pos + series.size() + 2));
}

// Every request comes from a client address of its own (loopback is a
// trusted proxy), so that earlier runs' buckets in Redis do not count.
std::string client(int n) { return "192.0.2." + std::to_string(n % 250 + 1); }

testsupport::HttpResponse get(unsigned short port, const std::string& target, const std::string& from) {
    return testsupport::httpRequest(port, "GET", target, {}, {{"X-Forwarded-For", from}});
}

}  // namespace

TEST(Ops, RequestsAndRefusalsMoveTheMetrics) {
    // GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
    // test body and before the process is started.
    REQUIRE_SERVICE();
    ServiceProcess p(testsupport::serviceBinary(), opsEnv());
    unsigned short port = p.port(), ops = opsPort(p);
    ASSERT_NE(port, 0) << p.output();
    ASSERT_NE(ops, 0) << p.output();
    int salt = ::getpid();

    EXPECT_EQ(get(port, "/api/countries", client(salt)).status, 200);
    EXPECT_EQ(get(port, "/api/countries", client(salt + 1)).status, 200);
    EXPECT_EQ(get(port, "/api/provinces/abc", client(salt + 2)).status, 400);
    EXPECT_EQ(get(port, "/no/such/path", client(salt + 3)).status, 404);
    // The ops routes are not public routes.
    EXPECT_EQ(get(port, "/metrics", client(salt + 4)).status, 404);
    // All 25 requests share this one address, and it lies outside the range of client(), so the
    // five requests above take nothing from its allowance.
    std::string burst = "198.18." + std::to_string(salt % 250) + "." + std::to_string(salt / 250 % 250);
    int refused = 0;
    // Each comparison adds 0 or 1, so this counts the refusals: 20 requests pass and 5 are turned
    // away.
    for (int i = 0; i < 25; ++i) refused += get(port, "/health", burst).status == 429;
    EXPECT_EQ(refused, 5);

    auto r = testsupport::httpRequest(ops, "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& m = r.body;
    struct Expected {
        std::string series;
        double value;
    };
    // The numbers follow from the traffic above. "unmatched" is 2 for the unknown path and the
    // public /metrics; the 25 allowed decisions are the 5 single requests plus 20 of the burst;
    // the duration count is 25 because refused requests are timed too. A row expecting 0 also
    // demands that the series is present, since sample gives -1 for a missing one.
    const Expected expected[] = {
        {R"(http_requests_total{method="GET",route="/api/countries",status="200"})", 2},
        {R"(http_requests_total{method="GET",route="/api/provinces/:countryID",status="400"})", 1},
        {R"(http_requests_total{method="GET",route="unmatched",status="404"})", 2},
        {R"(http_requests_total{method="GET",route="/health",status="200"})", 20},
        {R"(http_requests_total{method="GET",route="/health",status="429"})", 5},
        {R"(http_request_duration_seconds_count{method="GET",route="/health"})", 25},
        {R"(ratelimiter_decisions_total{decision="refused",limiter="global"})", 5},
        {R"(ratelimiter_decisions_total{decision="allowed",limiter="global"})", 25},
        {R"(ratelimiter_decisions_total{decision="allowed_on_error",limiter="global"})", 0},
        {"http_requests_in_flight", 0},
        {"redis_errors_total", 0},
        {R"(database_errors_total{pool="main"})", 0},
        {"database_read_fallback", 0},
        {R"(background_tasks{state="running"})", 0},
    };
    for (const auto& e : expected) EXPECT_EQ(sample(m, e.series), e.value) << e.series << "\n" << m;
    EXPECT_EQ(m.find("/api/provinces/abc"), std::string::npos) << "raw paths never become labels";
    EXPECT_NE(m.find("\npricing_snapshot_age_seconds +Inf\n"), std::string::npos) << "no snapshot loaded yet";
    // The process, the pools (the countries came from the read pool) and the build.
    for (const char* series : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                               R"(database_connections{pool="read",state="idle"})"}) {
        // Greater than 0 rules out both a missing series (-1) and one that was never filled in.
        EXPECT_GT(sample(m, series), 0) << series << "\n" << m;
    }
    // The process has just been started, so a minute leaves room for a slow machine and still
    // catches a wrong unit or epoch.
    EXPECT_NEAR(sample(m, "process_start_time_seconds"), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_EQ(sample(m, R"(database_connections{pool="main",state="in_use"})"), 0);
    // The waiting time may well be zero, so this only proves that the series is there.
    EXPECT_GE(sample(m, R"(database_wait_seconds_total{pool="main"})"), 0);
    // A second, short run of the same binary supplies the expected labels, so the test holds for
    // whatever build it is given.
    ServiceProcess version(testsupport::serviceBinary(), {}, {}, "", {"--version"});
    ASSERT_EQ(version.wait(10s), 0);
    std::smatch v;
    std::string versionLine = version.output();
    ASSERT_TRUE(std::regex_search(versionLine, v, std::regex(R"(^velkaro-api (\S+) \((\S+)\))")));
    // The version line prints version first and revision second, while labels are rendered in name
    // order, hence v[2] before v[1].
    EXPECT_EQ(sample(m, "velkaro_build_info{revision=\"" + v[2].str() + "\",version=\"" + v[1].str() + "\"}"), 1) << m;

    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/livez").status, 200);
    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/readyz").status, 200);
    // The separation works both ways: the public /health route does not exist on the ops listener.
    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/health").status, 404);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Ops, FailuresOfRedisAndTheDatabaseAreCounted) {
    REQUIRE_SERVICE();
    auto env = opsEnv();
    // Nothing listens on this port, so connections are refused. Redis and both database addresses
    // can share it, as none is meant to answer.
    unsigned short closed = testsupport::closedLoopbackPort();
    env["redisAddr"] = "127.0.0.1:" + std::to_string(closed);
    env["BRAMLOT_DB_URL"] = env["BRAMLOT_READ_DB_URL"] = "tcp(127.0.0.1:" + std::to_string(closed) + ")";
    ServiceProcess p(testsupport::serviceBinary(), env);
    unsigned short port = p.port(), ops = opsPort(p);
    ASSERT_NE(ops, 0) << p.output();

    EXPECT_EQ(get(port, "/api/countries", client(1)).status, 500);  // let through by the limiter, then no database
    auto r = testsupport::httpRequest(ops, "GET", "/metrics");
    // How many Redis operations fail for one request is left open; the decision below is exact
    // because there was just one public request.
    EXPECT_GT(sample(r.body, "redis_errors_total"), 0) << r.body;
    EXPECT_EQ(sample(r.body, R"(ratelimiter_decisions_total{decision="allowed_on_error",limiter="global"})"), 1) << r.body;
    // The countries query goes to the read pool, so the failure is counted there and not under
    // "main".
    EXPECT_GT(sample(r.body, R"(database_errors_total{pool="read"})"), 0) << r.body;

    auto ready = testsupport::httpRequest(ops, "GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    // The database is unreachable as well, but the answer names Redis alone.
    EXPECT_EQ(ready.body, "redis does not answer\n");
    // Liveness does not depend on the stores: the process itself is still running and answering.
    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/livez").status, 200);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Ops, ReadyzRefusesFromTheMomentADrainBegins) {
    REQUIRE_SERVICE();
    // A Mailchimp that never answers keeps a signup's sync, and so the drain,
    // busy until the sync times out.
    testsupport::FakeHttpServer mailchimp;
    mailchimp.answerWith({.hang = true});
    auto env = opsEnv();
    env["MAILCHIMP_API_KEY"] = "key-us1";
    env["MAILCHIMP_LIST_ID"] = "list";
    env["MAILCHIMP_API_BASE_URL"] = mailchimp.baseURL();
    ServiceProcess p(testsupport::serviceBinary(), env);
    unsigned short port = p.port(), ops = opsPort(p);
    ASSERT_NE(ops, 0) << p.output();
    // Ready before the signal, so the 503 further down can only come from the drain.
    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/readyz").status, 200);

    auto signup = testsupport::httpRequest(port, "PUT", "/api/newsletter", R"({"email":"drain@example.org"})",
                                           {{"X-Forwarded-For", client(7)}});
    ASSERT_EQ(signup.status, 200);
    // The sync has to be in flight before the signal is sent; otherwise the drain could be over
    // before the probe is asked.
    ASSERT_TRUE(mailchimp.waitForRequests(1, 10s));
    auto m = testsupport::httpRequest(ops, "GET", "/metrics").body;
    EXPECT_EQ(sample(m, R"(background_tasks{state="running"})"), 1) << m;

    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForOutput("Shutting down"));
    testsupport::HttpResponse ready;
    // Up to 100 tries with 10 ms between them, so about a second of waiting before the check below
    // fails.
    for (int i = 0; i < 100; ++i) {  // the flag follows the log line at once
        ready = testsupport::httpRequest(ops, "GET", "/readyz");
        if (ready.status == 503) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ready.status, 503);
    // The text tells this 503 from the one for a store that does not answer.
    EXPECT_EQ(ready.body, "draining\n");
    EXPECT_EQ(testsupport::httpRequest(ops, "GET", "/livez").status, 200);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Ops, AnOpsAddressThatCannotBeUsedEndsTheStart) {
    REQUIRE_SERVICE();
    auto env = opsEnv();
    // An address without a colon has no port part, so the start must fail with exit code 1 instead
    // of going on without the ops listener.
    env["OPS_ADDR"] = "9090";
    ServiceProcess p(testsupport::serviceBinary(), env);
    EXPECT_EQ(p.wait(10s), 1);
    EXPECT_NE(p.output().find("Server start error: OPS_ADDR: listen tcp: address 9090: missing port in address"),
              std::string::npos)
        << p.output();
}
