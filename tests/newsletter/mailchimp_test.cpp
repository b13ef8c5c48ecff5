// The Mailchimp push of one contact, against the loopback fake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "newsletter/newsletter.hpp"
#include "support/env_guard.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace newsletter {
namespace {

using namespace std::chrono_literals;

// Calls syncSubscriber directly and judges it by what the fake server recorded and by the log
// lines it left, which is where success and failure show. The fixture points key, list and base
// URL at the fake through the environment, and single tests then change a setting or the prepared
// answer. The capture has to exist before the call whose lines it checks. Hash and payload are
// also tested alone, so that the request test can build on them.
constexpr const char* kKey = "0123456789abcdef-us19";
constexpr const char* kBasicAuth = "Basic YW55c3RyaW5nOjAxMjM0NTY3ODlhYmNkZWYtdXMxOQ==";  // anystring:kKey
// Written out as a fixed text and not computed, so that a mistake in subscriberHash cannot hide in
// the expectation.
constexpr const char* kMixedHash = "e57b1e7261c99dbd88361bc904e0599d";  // md5("mixed.case@example.com")

// The mixed case shows that the hash uses the lower-case address while the payload keeps the
// spelling; the <, > and & are there to be escaped in the JSON.
Newsletter contact() {
    Newsletter n{"Ann", "Lee <Jr>", "Mixed.Case@Example.com", "Food & Friends", true};
    return n;
}

// GoogleTest builds a new fixture object for each test, so the recorded requests start from none
// each time.
class Mailchimp : public ::testing::Test {
protected:
    testsupport::FakeHttpServer fake;
    testsupport::EnvGuard env;

    void SetUp() override {
        env.set("MAILCHIMP_API_KEY", kKey).set("MAILCHIMP_LIST_ID", "list123").set("MAILCHIMP_API_BASE_URL", fake.baseURL());
    }
    // The key is a secret: it must not reach any log line.
    static void expectNoKey(const testsupport::LogCapture& log) { EXPECT_EQ(log.all().find("0123456789abcdef"), std::string::npos); }
};

TEST(SubscriberHash, LowerCaseMd5) {
    EXPECT_EQ(subscriberHash("mixed.case@example.com"), kMixedHash);
    EXPECT_EQ(subscriberHash("Mixed.Case@EXAMPLE.com"), kMixedHash);
    // The letter outside ASCII is folded as well, so lowering just A to Z would give another hash.
    EXPECT_EQ(subscriberHash("\u00c4BC@Example.DE"), "d383cbef0af4b7f1a988b895b672d907");  // md5("äbc@example.de")
    // The MD5 of no bytes at all: an empty address is hashed like any other and not refused.
    EXPECT_EQ(subscriberHash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(subscriberHash(" a@b.c"), subscriberHash(" A@B.C"));
    EXPECT_NE(subscriberHash(" a@b.c"), subscriberHash("a@b.c"));  // no trimming
}

TEST(MailchimpPayload, JsonBytes) {
    EXPECT_EQ(toJson(buildMailchimpPayload(contact())),
              R"({"email_address":"Mixed.Case@Example.com","status_if_new":"subscribed","status":"subscribed",)"
              R"("merge_fields":{"FNAME":"Ann","LNAME":"Lee \u003cJr\u003e","ORG":"Food \u0026 Friends"}})");
    // A default contact is not active, which changes "status" alone; "status_if_new" stays
    // "subscribed". Empty texts are sent as empty fields and not left out.
    EXPECT_EQ(toJson(buildMailchimpPayload(Newsletter{})),
              R"({"email_address":"","status_if_new":"subscribed","status":"unsubscribed",)"
              R"("merge_fields":{"FNAME":"","LNAME":"","ORG":""}})");
}

TEST_F(Mailchimp, RequestSent) {
    testsupport::LogCapture log;
    syncSubscriber(contact(), 5s);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    // The path carries the hash of the lower-case address, although the contact has capitals.
    EXPECT_EQ(r.target, std::string("/3.0/lists/list123/members/") + kMixedHash);
    EXPECT_EQ(r.header("Authorization"), kBasicAuth);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, toJson(buildMailchimpPayload(contact())));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Mailchimp sync successful for Mixed.Case@Example.com (status: 200 OK)\n"});
    expectNoKey(log);
}

TEST_F(Mailchimp, AnswerStatuses) {
    struct Case {
        testsupport::FakeAnswer answer;
        std::string line;
    };
    // 299 and 300 mark the upper edge of success. An empty reason phrase is filled in from the
    // code, so 200 still logs as "200 OK". For other answers the body is logged as received, with
    // its line break kept or with nothing after the colon.
    const Case cases[] = {
        {{200, "OK", "{}"}, "Mailchimp sync successful for Mixed.Case@Example.com (status: 200 OK)\n"},
        {{201, "Created", "{}"}, "Mailchimp sync successful for Mixed.Case@Example.com (status: 201 Created)\n"},
        {{200, "", "{}"}, "Mailchimp sync successful for Mixed.Case@Example.com (status: 200 OK)\n"},
        {{299, "Fine", ""}, "Mailchimp sync successful for Mixed.Case@Example.com (status: 299 Fine)\n"},
        {{400, "Bad Request", R"({"title":"Invalid Resource","detail":"x"})"},
         "Mailchimp sync non-2xx response 400: {\"title\":\"Invalid Resource\",\"detail\":\"x\"}\n"},
        {{300, "Multiple Choices", "see\nother"}, "Mailchimp sync non-2xx response 300: see\nother\n"},
        {{503, "Service Unavailable", ""}, "Mailchimp sync non-2xx response 503: \n"},
    };
    // Reads one counter from the rendered metrics. A series that is not there counts as 0, so the
    // first call ever made can be measured too.
    auto outbound = [](const char* outcome) {
        std::string text = metrics::Render({});
        std::string series = std::string("outbound_requests_total{outcome=\"") + outcome + "\",target=\"mailchimp\"} ";
        size_t at = text.find(series);
        return at == std::string::npos ? 0.0 : std::stod(text.substr(at + series.size()));
    };
    // The counters belong to the whole process and other tests move them as well, so only the
    // differences are compared.
    double okBefore = outbound("ok"), errorBefore = outbound("error");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        fake.answerWith(tc.answer);
        // A new capture for each case, so exactly one line is expected and nothing carries over
        // from the case before.
        testsupport::LogCapture log;
        syncSubscriber(contact(), 5s);
        EXPECT_EQ(log.lines(), std::vector<std::string>{tc.line});
    }
    // The fake keeps its requests across the loop: seven cases, seven requests.
    EXPECT_EQ(fake.requests().size(), std::size(cases));  // no retry
    // Counted as calls to an outside service: 2xx answers are ok.
    EXPECT_EQ(outbound("ok") - okBefore, 4);
    // The errors are 400, 300 and 503; the four successes are 200 twice, 201 and 299. A redirect
    // status thus counts as an error.
    EXPECT_EQ(outbound("error") - errorBefore, 3);
}

TEST_F(Mailchimp, TimeOut) {
    fake.answerWith({.hang = true});
    testsupport::LogCapture log;
    auto started = std::chrono::steady_clock::now();
    syncSubscriber(contact(), 300ms);
    // Ten times the allowed 300 ms: loose enough for a busy machine, but far from waiting for an
    // answer that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    // The line is fixed up to the cause; of the cause itself only "timed out" is required below.
    const std::string prefix = "Mailchimp sync error executing request: Put \"" + fake.baseURL() +
                               "/3.0/lists/list123/members/" + kMixedHash + "\": ";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_NE(line.find("timed out"), std::string::npos) << line;
    // The request did reach the server and was not sent a second time after the time-out.
    EXPECT_EQ(fake.requests().size(), 1u);
    expectNoKey(log);
}

TEST_F(Mailchimp, SettingsMissingOrMalformed) {
    const std::string skipped = "Mailchimp sync skipped: MAILCHIMP_API_KEY or MAILCHIMP_LIST_ID not set\n";
    const std::string badKey = "Mailchimp sync error: API key format invalid, expected a suffix like -us19\n";
    struct Case {
        const char* key;   // nullptr: unset
        const char* list;
        std::string line;
    };
    // An unset setting and an empty one are treated alike. The last key has both settings present
    // but no dash, so it gets past the first check and fails at the data centre suffix.
    const Case cases[] = {
        {nullptr, "list123", skipped}, {"", "list123", skipped}, {kKey, nullptr, skipped},
        {kKey, "", skipped},           {"0123456789abcdefus19", "list123", badKey},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        testsupport::EnvGuard local;
        // The conditional is used as a statement: nullptr removes the variable, while "" sets it
        // to an empty text.
        tc.key ? local.set("MAILCHIMP_API_KEY", tc.key) : local.unset("MAILCHIMP_API_KEY");
        tc.list ? local.set("MAILCHIMP_LIST_ID", tc.list) : local.unset("MAILCHIMP_LIST_ID");
        testsupport::LogCapture log;
        syncSubscriber(contact(), 5s);
        EXPECT_EQ(log.lines(), std::vector<std::string>{tc.line});
        expectNoKey(log);
    }
    // The base URL still points at the fake, so a request from any of the cases would have been
    // recorded here.
    EXPECT_TRUE(fake.requests().empty());
}

// Without the base URL override the host is the data centre after the key's
// last dash. A proxy that refuses connections makes the request fail at once,
// and the failure line shows the address that was asked for.
TEST_F(Mailchimp, DataCentreFromLastDash) {
    // The key has two dashes on purpose: cutting at the first one would give the host "def-us7"
    // instead of "us7".
    env.unset("MAILCHIMP_API_BASE_URL").set("MAILCHIMP_API_KEY", "abc-def-us7").set("https_proxy", "http://127.0.0.1:1");
    testsupport::LogCapture log;
    syncSubscriber(contact(), 2s);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string prefix = std::string("Mailchimp sync error executing request: Put ") +
                               "\"https://us7.api.mailchimp.com/3.0/lists/list123/members/" + kMixedHash + "\": ";
    EXPECT_EQ(log.lines()[0].substr(0, prefix.size()), prefix) << log.lines()[0];
}

}  // namespace
}  // namespace newsletter
