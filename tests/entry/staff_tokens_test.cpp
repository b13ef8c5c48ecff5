// Named staff tokens in the running service: who each bearer token is, a
// token revoked by SIGHUP without a restart, a broken file on SIGHUP, and the
// hash-token command.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, before any file or process is made. In a helper it would leave the helper only and the
// test would run on without a service.
#define REQUIRE_BINARY()                                                                     \
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set"

constexpr const char* kSecret = "shared-secret-of-staff-0123";
constexpr const char* kAlice = "alice-token-0123456789abcdef";
// Each hash belongs to the token constant above it and the two must change together: the
// hash-token cases expect the command to print exactly this text for kAlice, and the service is
// given only the hash in its file.
constexpr const char* kAliceHash = "380b4b4121ca83f5367b54432e63220108395d27fbac45559096b42ca5ce8fe3";
constexpr const char* kBob = "bob-token-0123456789abcdef00";
constexpr const char* kBobHash = "a7a62952a978da25efa391ca669889256e47239acc6eb52cbf5b3c9cf32ccd42";

// Opening with trunc replaces the whole content, which is how a test takes a person's line away.
// The stream is closed when the function returns, so the text is in the file before the caller
// sends a signal or starts a command that reads it.
void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::trunc);
    f << text;
}

// The answer of whoami for a bearer token: "401" when refused, else the body.
// Each request comes from a client of its own (through the trusted proxy):
// no rate limit is reached.
std::string whoami(unsigned short port, const std::string& token) {
    static int n = 0;
    ++n;
    auto r = testsupport::httpRequest(port, "GET", "/api/admin/whoami", {},
                                      {{"Authorization", "Bearer " + token},
                                       {"X-Forwarded-For", fmt::format("10.9.{}.{}", n / 250 % 250, n % 250)}});
    // Giving the status back as text lets one table column hold either a refusal or the JSON of
    // the actor.
    if (r.status != 200) return std::to_string(r.status);
    return r.body;
}

TEST(StaffTokens, NamedTokensAndReloadOnSighup) {
    REQUIRE_BINARY();
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velkaro-tokens-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto file = dir / "tokens";
    // A comment, an empty line and spaces around the name and the hash are all in the file, so the
    // count of 2 checked below also shows that the first two are not taken for tokens.
    writeFile(file, fmt::format("# staff\n\nalice:{}\n  bob@example.com : {}  \n", kAliceHash, kBobHash));

    // Port 0 lets the system choose a free port, which is then asked of the process. The proxy
    // setting has to cover the address the test connects from, or the X-Forwarded-For header would
    // not decide which client a request is counted for.
    ServiceProcess p(testsupport::serviceBinary(), {{"logToConsoleOnly", "true"},
                                                    {"port", "127.0.0.1:0"},
                                                    {"TRUSTED_PROXIES", "127.0.0.1"},
                                                    {"ADMIN_API_SECRET", kSecret},
                                                    {"ADMIN_TOKENS_FILE", file.string()}});
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    EXPECT_NE(p.output().find("Admin tokens: 2 named staff tokens loaded from"), std::string::npos) << p.output();

    struct Case {
        const char* name;
        std::string token;
        std::string want;
    };
    // The hash is tried as a token because the file holds it: whoever reads the file must not be
    // able to log in with it. The prefix is the first 20 characters, "alice-token-01234567", so a
    // comparison that stopped at the shorter text would show.
    const Case before[] = {
        {"shared secret", kSecret, R"({"actor":"staff"})"},
        {"named token", kAlice, R"({"actor":"alice"})"},
        {"name with @ and spaces around", kBob, R"({"actor":"bob@example.com"})"},
        {"a token's hash is no token", kAliceHash, "401"},
        {"a prefix of a token", std::string(kAlice).substr(0, 20), "401"},
    };
    for (const auto& tc : before) EXPECT_EQ(whoami(port, tc.token), tc.want) << tc.name;
    // The log is written in batches: the line comes a moment later.
    EXPECT_TRUE(p.waitForOutput("Admin API request refused from 10.9.")) << p.output();

    // Bob leaves: his line goes, the file is read again, the others keep working.
    writeFile(file, fmt::format("alice:{}\n", kAliceHash));
    // A signal returns before the service has acted on it, so the next requests must wait for the
    // log line. It says 1 where the line at the start said 2, so the earlier output cannot end the
    // wait too soon.
    p.signal(SIGHUP);
    ASSERT_TRUE(p.waitForOutput("Admin tokens: 1 named staff tokens loaded from")) << p.output();
    const Case afterRevoke[] = {
        {"revoked", kBob, "401"},
        {"kept", kAlice, R"({"actor":"alice"})"},
        {"shared secret", kSecret, R"({"actor":"staff"})"},
    };
    for (const auto& tc : afterRevoke) EXPECT_EQ(whoami(port, tc.token), tc.want) << tc.name;

    // A broken file (bad third line) keeps the set in use.
    writeFile(file, fmt::format("alice:{}\nbob:{}\nnot a line\n", kAliceHash, kBobHash));
    // The first two lines are valid and would let Bob in again. His 401 below shows that a file is
    // taken as a whole or not at all, rather than up to the line that fails.
    p.signal(SIGHUP);
    ASSERT_TRUE(p.waitForOutput("line 3:")) << p.output();
    EXPECT_EQ(whoami(port, kAlice), R"({"actor":"alice"})");
    EXPECT_EQ(whoami(port, kBob), "401");
    // A file that is gone does too.
    std::filesystem::remove(file);
    p.signal(SIGHUP);
    ASSERT_TRUE(p.waitForOutput("cannot be read")) << p.output();
    EXPECT_EQ(whoami(port, kAlice), R"({"actor":"alice"})");

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0) << p.output();
    // Read after the process has ended, so that the last batch of log lines is in it and the
    // search for secrets covers the whole run.
    const std::string out = p.output();
    for (const char* secret : {kSecret, kAlice, kBob, kAliceHash, kBobHash}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << "logged: " << secret;
    }
    std::filesystem::remove_all(dir);
}

TEST(StaffTokens, OnlyNamedTokensIsEnoughAndNeitherIs503) {
    REQUIRE_BINARY();
    auto file = std::filesystem::temp_directory_path() / fmt::format("velkaro-tokens-only-{}", ::getpid());
    writeFile(file, fmt::format("alice:{}\n", kAliceHash));
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string want;
    };
    // The three cases tell "no staff access is set up" (503) from "this token is wrong" (401). A
    // file that holds no tokens and a file that cannot be found both count as not set up when
    // there is no shared secret.
    const Case cases[] = {
        {"named tokens, no secret", {{"ADMIN_TOKENS_FILE", file.string()}}, R"({"actor":"alice"})"},
        {"empty file, no secret", {{"ADMIN_TOKENS_FILE", "/dev/null"}}, "503"},
        {"missing file, no secret", {{"ADMIN_TOKENS_FILE", file.string() + ".missing"}}, "503"},
    };
    for (const auto& tc : cases) {
        auto env = tc.env;
        env["logToConsoleOnly"] = "true";
        env["port"] = "127.0.0.1:0";
        env["TRUSTED_PROXIES"] = "127.0.0.1";
        ServiceProcess p(testsupport::serviceBinary(), env, {"ADMIN_API_SECRET"});
        unsigned short port = p.port();
        ASSERT_NE(port, 0) << p.output();
        EXPECT_EQ(whoami(port, kAlice), tc.want) << tc.name;
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(10s), 0) << p.output();
    }
    std::filesystem::remove(file);
}

TEST(StaffTokens, HashTokenCommand) {
    REQUIRE_BINARY();
    struct Case {
        const char* name;
        std::string input;
        int exit;
        std::string out;  // standard output, or a part of standard error when exit != 0
    };
    // One byte below the minimum of 24. With a newline added the input is 24 bytes long and must
    // still be refused, which shows that the length is measured after the newline is stripped.
    const std::string t23(23, 'x');
    const Case cases[] = {
        {"token", kAlice, 0, std::string(kAliceHash) + "\n"},
        {"one trailing newline stripped", std::string(kAlice) + "\n", 0, std::string(kAliceHash) + "\n"},
        {"23 bytes", t23, 1, "at least 24"},
        {"23 bytes and a newline", t23 + "\n", 1, "at least 24"},
        {"empty", "", 1, "at least 24"},
    };
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velkaro-hash-{}", ::getpid());
    std::filesystem::create_directories(dir);
    for (const auto& tc : cases) {
        writeFile(dir / "in", tc.input);
        // Both output streams go to files of their own, so a failing case can check that nothing
        // reached standard output, where a script would take it for a hash. The single quotes keep
        // paths with spaces in one piece.
        std::string cmd = fmt::format("'{}' hash-token < '{}' > '{}' 2> '{}'", testsupport::serviceBinary(),
                                      (dir / "in").string(), (dir / "out").string(), (dir / "err").string());
        // This is a wait status, not an exit code. WEXITSTATUS means something only once WIFEXITED
        // holds, hence the ASSERT between them.
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << tc.name;
        EXPECT_EQ(WEXITSTATUS(status), tc.exit) << tc.name;
        // Reads the bytes as they are, so the newline after the hash is part of the comparison. A
        // file that cannot be opened reads as empty text.
        auto read = [](const std::filesystem::path& p) {
            std::ifstream f(p);
            return std::string(std::istreambuf_iterator<char>(f), {});
        };
        if (tc.exit == 0) {
            EXPECT_EQ(read(dir / "out"), tc.out) << tc.name;
        } else {
            EXPECT_EQ(read(dir / "out"), "") << tc.name;
            EXPECT_NE(read(dir / "err").find(tc.out), std::string::npos) << tc.name << ": " << read(dir / "err");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
