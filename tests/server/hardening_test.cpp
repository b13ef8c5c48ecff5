// The HTTP layer under hostile or unlucky conditions: header injection,
// faults outside the handlers, malformed framing, shutdown with clients still
// sending, and running out of descriptors or connection slots.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "server/test_server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::httpRequest;
using testsupport::TestServer;

TEST(Hardening, AHeaderValueWithALineBreakIsNeverWritten) {
    TestServer s;
    testsupport::LogCapture log;
    // The values decode to CR LF, a bare LF and a NUL; each one alone must be enough to refuse the
    // header.
    for (const char* v : {"a%0d%0aSet-Cookie:%20x=1", "a%0aSet-Cookie:%20x=1", "a%00b"}) {
        SCOPED_TRACE(v);
        auto r = httpRequest(s.port, "GET", std::string("/api/echo-header?v=") + v);
        // The whole answer is replaced, not just the bad header: status 500, no body, and neither
        // the injected cookie nor X-Echo itself.
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.has("set-cookie"));
        EXPECT_FALSE(r.has("x-echo"));
        EXPECT_EQ(r.body, "");
    }
    // One line for each of the three refused values; the line names the header but does not repeat
    // its value.
    EXPECT_EQ(log.count("Error writing response header \"X-Echo\": it holds CR, LF or NUL; answering 500 instead\n"), 3u)
        << log.all();
    // The counter-check: a clean value passes through the same route, so the 500s above come from
    // the control bytes and not from the handler.
    auto r = httpRequest(s.port, "GET", "/api/echo-header?v=plain");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-echo"), "plain");
}

TEST(Hardening, AFaultAnywhereInARequestGets500AndTheServerGoesOn) {
    // Atomic because the test thread sets it while the server's side reads it in the log writer.
    std::atomic<bool> logThrows{false};
    server::ServerOptions opt;
    opt.requestLogWriter = [&](const std::string&) {
        if (logThrows) throw std::runtime_error("request log unavailable");
    };
    TestServer s(opt);
    testing::internal::CaptureStderr();
    struct Case {
        const char* target;
        bool logThrows;
        const char* recovered;
    };
    // Each row fails at a different stage of a request, and the last field is the text that must
    // turn up on stderr for it.
    const Case cases[] = {
        {"/api/crash", false, "boom"},                                 // a handler throws
        {"/api/crash-int", false, "unknown failure"},                  // ... something that is no exception
        {"/api/bad-status", false, "invalid HTTP status 1000"},                      // building the answer fails
        {"/api/testimonials", true, "request log unavailable"},        // the request log fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        logThrows = c.logThrows;
        // Both requests of a case use this one connection, which shows that a fault does not cost
        // the client its keep-alive connection.
        HttpConnection conn(s.port);
        auto r = conn.request("GET", c.target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        // The connection stays usable.
        logThrows = false;
        // The flag can be cleared before this request because the failing log writer is what
        // caused the 500, so it had already run when that answer arrived. Left set, it would fail
        // this request too.
        EXPECT_EQ(conn.request("GET", "/health").status, 200);
    }
    // Pending log lines have to be flushed before the capture ends, or the search below could miss
    // them.
    logging::Flush();
    std::string err = testing::internal::GetCapturedStderr();
    for (const auto& c : cases) EXPECT_NE(err.find(c.recovered), std::string::npos) << err;
}

TEST(Hardening, MalformedFramingGets400) {
    TestServer s;
    struct Case {
        const char* name;
        const char* request;
        int status;
    };
    // The 200 rows mark the border of the rule: HTTP/1.0 may omit Host, and a blank inside a value
    // is no fold. The folded Content-Length matters most, since two readers that disagree on it
    // would disagree on where the body ends.
    const Case cases[] = {
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"two Host headers", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
        {"folded header (blank)", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"folded header (tab)", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
        {"folded Content-Length", "PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\n{}", 400},
        {"plain request", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1 2\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so what a 400 does to its connection cannot affect the
        // next case.
        HttpConnection conn(s.port);
        conn.sendRaw(c.request);
        EXPECT_EQ(conn.read(3s).status, c.status);
    }
    {
        // The header arriving in pieces, the fold in the last one.
        HttpConnection conn(s.port);
        conn.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n");
        // The pause lets the first piece be read on its own. At that point X-A looks complete, and
        // only the blank that opens the next piece reveals the fold.
        std::this_thread::sleep_for(50ms);
        conn.sendRaw(" 2\r\n\r\n");
        EXPECT_EQ(conn.read(3s).status, 400);
    }
}

TEST(Hardening, ShutdownWaitsOnlyForRequestsBeingHandled) {
    TestServer s;
    auto slow = std::async(std::launch::async, [&] { return httpRequest(s.port, "GET", "/api/slow"); });
    HttpConnection halfBody(s.port);
    // Announces 100 bytes and sends 8, so this request never becomes complete and its handler has
    // nothing to work on.
    halfBody.sendRaw("PUT /api/quote HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"name\":");
    HttpConnection halfHeader(s.port);
    halfHeader.sendRaw("GET /health HTTP/1.1\r\nHos");
    HttpConnection idle(s.port);
    // Stopping is only meaningful once the slow handler is running; before that its request might
    // be dropped like the partial ones.
    ASSERT_TRUE(s.waitSlowStarted());
    std::this_thread::sleep_for(100ms);  // the partial requests have arrived

    auto started = std::chrono::steady_clock::now();
    // The 20 s are an upper limit. Finishing in under 2 s proves that the two partial requests and
    // the idle connection were not waited for.
    s.http->stop(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    for (auto* c : {&halfBody, &halfHeader, &idle}) EXPECT_TRUE(c->waitClosed(1s));
}

TEST(Hardening, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    server::ServerOptions opt;
    opt.maxConnections = 2;
    TestServer s(opt);
    HttpConnection a(s.port);
    // Held in an optional so that reset() can close it in the middle of the test and free its
    // slot.
    std::optional<HttpConnection> b(std::in_place, s.port);
    // An answer on both a and b proves that they were accepted and hold the two slots before c
    // connects.
    EXPECT_EQ(a.request("GET", "/health").status, 200);
    EXPECT_EQ(b->request("GET", "/health").status, 200);
    HttpConnection c(s.port);  // waits in the listen queue
    c.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    // Status 0 means that no answer came within 300 ms. The connection itself succeeds, since the
    // kernel completes it without the server accepting it.
    EXPECT_EQ(c.read(300ms).status, 0);
    EXPECT_EQ(a.request("GET", "/health").status, 200);  // open ones keep being served
    b.reset();
    // Nothing is sent again: the request written earlier is still waiting in the socket and is
    // read once c gets b's slot.
    EXPECT_EQ(c.read(3s).status, 200);
}

namespace {

// Counts the CPU time of all threads in the process, so the server's threads are included although
// the test calls this from its own.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Lowers the soft open-files limit for its lifetime.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t soft) {
        // Only the soft limit is changed. The hard limit stays as it was, which lets an
        // unprivileged process raise the soft one back to the saved value.
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFilesLimit() { restore(); }
    // Sets the saved values outright, so calling it early and again from the destructor does no
    // harm.
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace

TEST(Hardening, OutOfDescriptorsTheAcceptLoopPausesInsteadOfSpinning) {
    TestServer s;
    // Accepted before the limit drops. Descriptors that are already open stay usable under a lower
    // limit, so this connection can be served throughout.
    HttpConnection served(s.port);
    ASSERT_EQ(served.request("GET", "/health").status, 200);
    // Client sockets made now, connected once no descriptor is left.
    HttpConnection late1(s.port, HttpConnection::Deferred{}), late2(s.port, HttpConnection::Deferred{});
    testsupport::LogCapture log;
    {
        // Every descriptor number below the limit is taken: the server cannot
        // accept (EMFILE) while the clients' connections complete in the
        // kernel's queue.
        OpenFilesLimit limit(openDescriptors());
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(late1.connect());
        ASSERT_TRUE(late2.connect());
        late1.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        late2.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        // Gives the accept loop time to run into the limit, so the measurement starts in the
        // paused state.
        std::this_thread::sleep_for(100ms);
        double cpuBefore = processCpuSeconds();
        auto wallBefore = std::chrono::steady_clock::now();
        // The connection it has is still served meanwhile.
        EXPECT_EQ(served.request("GET", "/health").status, 200);
        std::this_thread::sleep_for(1s);
        double cpu = processCpuSeconds() - cpuBefore;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        // Over roughly 1 s of wall time this allows about 0.25 s of CPU; a loop that retried
        // without pause would use close to a full second.
        EXPECT_LT(cpu, wall * 0.25) << "the accept loop must not spin while out of descriptors";
    }
    // Descriptors are back: the waiting clients are accepted and answered.
    EXPECT_EQ(late1.read(3s).status, 200);
    EXPECT_EQ(late2.read(3s).status, 200);
    // The whole shortage must produce a single line, however often accepting was retried. The
    // match stops before the error text, which is left open.
    EXPECT_EQ(log.count("Error accepting connection, pausing new connections. Error "), 1u) << log.all();
}
