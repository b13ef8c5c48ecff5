// PUT /api/newsletter and the Mailchimp webhook against the real database,
// with Mailchimp faked on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/background.hpp"
#include "newsletter/http.hpp"
#include "newsletter/newsletter.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/fake_context.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace newsletter {
namespace {

using namespace std::chrono_literals;

// Runs the signup and webhook handlers in the test process through a fake request context and
// checks three places: the answer, the rows of the contacts table, and the log with the requests
// that reached the fake Mailchimp. A signup answers after storing the row, while its Mailchimp
// sync runs as a background task. A test must therefore wait for that task before it reads the
// log, counts requests or empties the table. The webhook tests go the other way, from a Mailchimp
// event to a changed row.
struct Row {
    std::string first, last, email, org;
    int64_t active = -1;
    bool operator==(const Row&) const = default;
};

// Reads the whole table, so comparing the result also catches rows that should not be there. Query
// and scan errors fail the test at once, and ordering by id keeps the comparison stable.
std::vector<Row> contacts() {
    std::vector<Row> out;
    auto db = testsupport::db();
    if (!db) return out;
    auto rows = db->query("SELECT first_name, last_name, email, organization, active FROM newsletter_contacts ORDER BY id");
    if (!rows) {
        ADD_FAILURE() << rows.error().message;
        return out;
    }
    while (rows->next()) {
        Row r;
        // A row that cannot be scanned is still added, so the number of rows stays right next to
        // the reported failure.
        if (auto st = rows->scan(r.first, r.last, r.email, r.org, r.active); !st) ADD_FAILURE() << st.error().message;
        out.push_back(r);
    }
    return out;
}

class NewsletterHttp : public ::testing::Test {
protected:
    testsupport::FakeHttpServer fake;
    testsupport::EnvGuard env;

    // The database check comes first, since emptying the table needs a connection. The settings
    // made here are the complete, working ones; tests take away or replace what they need.
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"newsletter_contacts"});
        env.set("MAILCHIMP_API_KEY", "0123456789abcdef-us19")
            .set("MAILCHIMP_LIST_ID", "list123")
            .set("MAILCHIMP_API_BASE_URL", fake.baseURL())
            .set("MAILCHIMP_WEBHOOK_SECRET", "s3cret-hook");
    }
    // Runs before the members are destroyed, so no background sync is left to call a fake server
    // that is gone or to log into the next test.
    void TearDown() override {
        EXPECT_TRUE(common::drainBackground(15s));
    }

    // Comes back as soon as the handler has answered; the sync it started may still be running
    // then.
    static testsupport::FakeContext signup(const std::string& body) {
        testsupport::FakeContext c;
        c.reqMethod = "PUT";
        c.reqPath = "/api/newsletter";
        c.reqBody = body;
        c.run({SignupForNewsletter_HTTP});
        return c;
    }
    // Success carries no body and so no content type either.
    static void expectEmpty200(const testsupport::FakeContext& c) {
        EXPECT_EQ(c.answerStatus, 200);
        EXPECT_EQ(c.answerBody, "");
        EXPECT_EQ(c.contentType, "");
    }
};

TEST_F(NewsletterHttp, SignupStoresAndSyncs) {
    testsupport::LogCapture log;
    // "active" is false here, yet the row below is stored with 1: a signup always subscribes. The
    // unknown field is skipped without an error.
    auto c = signup(R"({"first_name":"Ann","last_name":"Lee","email":"Ann@Example.com","organization":"North Pantry",)"
                    R"("active":false,"unknown":[1]})");
    expectEmpty200(c);
    EXPECT_EQ(contacts(), (std::vector<Row>{{"Ann", "Lee", "Ann@Example.com", "North Pantry", 1}}));

    ASSERT_TRUE(fake.waitForRequests(1, 10s));
    // A request that has arrived does not mean that its answer has been logged. Draining waits for
    // the end of the task, and only then is the log complete.
    ASSERT_TRUE(common::drainBackground(10s));
    auto r = fake.requests()[0];
    EXPECT_EQ(r.target, "/3.0/lists/list123/members/" + subscriberHash("ann@example.com"));
    // The status sent is "subscribed" too, although the request said "active":false.
    EXPECT_EQ(r.body, R"({"email_address":"Ann@Example.com","status_if_new":"subscribed","status":"subscribed",)"
                      R"("merge_fields":{"FNAME":"Ann","LNAME":"Lee","ORG":"North Pantry"}})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Mailchimp sync successful for Ann@Example.com (status: 200 OK)\n"});

    // A later signup of the address updates the row and makes it active again.
    testsupport::execOrFail("UPDATE newsletter_contacts SET active = 0");
    // Without last_name the stored "Lee" becomes empty: the new signup replaces the fields and
    // does not merge them.
    expectEmpty200(signup(R"({"first_name":"Anna","email":"Ann@Example.com","organization":"South Pantry"})"));
    EXPECT_EQ(contacts(), (std::vector<Row>{{"Anna", "", "Ann@Example.com", "South Pantry", 1}}));
    ASSERT_TRUE(fake.waitForRequests(2, 10s));
    // The address is the same, so the second push goes to the same Mailchimp member.
    EXPECT_EQ(fake.requests()[1].target, r.target);
}

// {} is stored with empty texts and still sent; Mailchimp refuses it.
TEST_F(NewsletterHttp, EmptySignup) {
    fake.answerWith({400, "Bad Request", R"({"title":"Invalid Resource"})"});
    testsupport::LogCapture log;
    expectEmpty200(signup("{}"));
    EXPECT_EQ(contacts(), (std::vector<Row>{{"", "", "", "", 1}}));
    ASSERT_TRUE(fake.waitForRequests(1, 10s));
    ASSERT_TRUE(common::drainBackground(10s));
    // The last part is the MD5 of an empty text, because the address is empty.
    EXPECT_EQ(fake.requests()[0].target, "/3.0/lists/list123/members/d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Mailchimp sync non-2xx response 400: {\"title\":\"Invalid Resource\"}\n"});
}

TEST_F(NewsletterHttp, UnreadableBody) {
    // Empty and blank bodies, text that is not JSON, values of the wrong type, an array in place
    // of an object, and an object whose closing brace is missing.
    for (const char* body : {"", "   ", "not json", R"({"email":5})", R"({"first_name":true})", "[]", R"({"email":"a@b.c")"}) {
        SCOPED_TRACE(body);
        testsupport::LogCapture log;
        auto c = signup(body);
        EXPECT_EQ(c.answerStatus, 400);
        EXPECT_EQ(c.answerBody, "");
        ASSERT_EQ(log.lines().size(), 1u);
        // rfind with position 0 can match at the start only, so this is a prefix check; the rest
        // of the line depends on the parser.
        EXPECT_EQ(log.lines()[0].rfind("Error parsing newsletter signup. Error ", 0), 0u) << log.lines()[0];
    }
    // Drained first, so that a sync started by mistake would have shown up in the checks below.
    EXPECT_TRUE(common::drainBackground(10s));
    EXPECT_TRUE(contacts().empty());
    EXPECT_TRUE(fake.requests().empty());
}

// Each text at its column's size is stored; one character more is invalid
// input, refused before any database work.
TEST_F(NewsletterHttp, TextsLongerThanTheirColumnsAreRefused) {
    struct Case {
        const char* key;
        size_t limit;
    };
    // The limits count characters and must agree with the column sizes of newsletter_contacts and
    // with the limits the handler applies.
    const Case cases[] = {{"first_name", 200}, {"last_name", 200}, {"email", 320}, {"organization", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        testsupport::truncateTables({"newsletter_contacts"});
        // The email case supplies the address itself; a second "email" key would put the same
        // field into the object twice.
        std::string email = std::string(c.key) == "email" ? "" : R"(,"email":"x@example.com")";
        // "é" is two bytes but one character, as the column counts.
        std::string fits;
        // For first_name this makes 200 characters in 400 bytes, so a limit counted in bytes would
        // refuse it.
        for (size_t i = 0; i < c.limit; ++i) fits += "\u00e9";
        expectEmpty200(signup(std::string(R"({")") + c.key + R"(":")" + fits + "\"" + email + "}"));
        EXPECT_EQ(contacts().size(), 1u);
        ASSERT_TRUE(common::drainBackground(10s));  // its Mailchimp sync logs a line

        // Created after the drain, so it holds nothing but the line of the refused signup.
        testsupport::LogCapture log;
        // One character too many, 201 for first_name, this time in plain ASCII where bytes and
        // characters are the same.
        auto r = signup(std::string(R"({")") + c.key + R"(":")" + std::string(c.limit + 1, 'a') + "\"" + email + "}");
        EXPECT_EQ(r.answerStatus, 400);
        EXPECT_EQ(r.answerBody, "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("Error parsing newsletter signup. Error {} is longer than {} characters\n",
                                                                   c.key, c.limit)});
        EXPECT_EQ(contacts().size(), 1u);
    }
}

TEST_F(NewsletterHttp, WithoutMailchimpSettings) {
    // A missing Mailchimp setting does not fail the signup: the row is stored, the answer is 200,
    // and just the sync is skipped.
    env.unset("MAILCHIMP_API_KEY");
    testsupport::LogCapture log;
    expectEmpty200(signup(R"({"email":"a@example.com"})"));
    ASSERT_TRUE(common::drainBackground(10s));
    EXPECT_EQ(contacts(), (std::vector<Row>{{"", "", "a@example.com", "", 1}}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Mailchimp sync skipped: MAILCHIMP_API_KEY or MAILCHIMP_LIST_ID not set\n"});
}

TEST_F(NewsletterHttp, StoreFailure) {
    // Pools that were opened earlier would go on working without the variable, so the test needs
    // new ones that have to read it.
    testsupport::FreshPools fresh;
    env.unset("BRAMLOT_DB_URL");
    testsupport::LogCapture log;
    auto c = signup(R"({"email":"a@example.com"})");
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_EQ(c.answerBody, "");
    ASSERT_TRUE(common::drainBackground(10s));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error saving newsletter signup. Error enviroment variable BRAMLOT_DB_URL is not set\n"});
    // Storing comes before the sync, so a contact that could not be saved is not sent to
    // Mailchimp.
    EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------------ webhook

constexpr const char* kForm = "application/x-www-form-urlencoded";
// Used in the body and in the Content-Type header; the two must agree or the form cannot be split
// into its fields.
constexpr const char* kBoundary = "----hookBoundary7";

// A delimiter is two dashes plus the boundary, so with the boundary's own four dashes each one
// starts with six. A blank line parts a field's header from its value, and two more dashes after
// the last boundary end the form.
std::string multipart(std::initializer_list<std::pair<const char*, const char*>> fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

TEST_F(NewsletterHttp, Webhook) {
    const std::string multipartType = std::string("multipart/form-data; boundary=") + kBoundary;
    const std::string unsubscribed = "Mailchimp webhook: unsubscribed a@example.com\n";
    const std::string noEmail = "Mailchimp webhook: received unsubscribe event with no email, ignoring\n";
    struct Case {
        const char* name;
        // Unset and empty are separate cases, and both must refuse: an empty configured secret
        // would otherwise match an empty one in the query.
        std::optional<std::string> secretSetting;  // nullopt: unset
        std::string query;
        std::string contentType;
        std::string body;
        int status;
        int64_t active;  // of a@example.com afterwards
        std::vector<std::string> log;
    };
    const std::string unsubscribeA = "type=unsubscribe&fired_at=2024-01-01+10%3A00%3A00&data%5Bemail%5D=a%40example.com";
    // The secret counts only in the query, and the event's type and address only in the body; the
    // cases that swap them show it. A wrong secret is tried one character short and one too long.
    // The type must be exactly "unsubscribe"; other types are answered with 200 and change
    // nothing. An unknown address is logged as unsubscribed as well, since an update that finds no
    // row is not an error.
    const Case cases[] = {
        {"url-encoded unsubscribe", "s3cret-hook", "secret=s3cret-hook", kForm, unsubscribeA, 200, 0, {unsubscribed}},
        {"multipart unsubscribe", "s3cret-hook", "secret=s3cret-hook", multipartType,
         multipart({{"type", "unsubscribe"}, {"data[email]", "a@example.com"}}), 200, 0, {unsubscribed}},
        {"wrong secret", "s3cret-hook", "secret=s3cret-hoo", kForm, unsubscribeA, 401, 1, {}},
        {"longer secret", "s3cret-hook", "secret=s3cret-hook2", kForm, unsubscribeA, 401, 1, {}},
        {"empty secret", "s3cret-hook", "secret=", kForm, unsubscribeA, 401, 1, {}},
        {"no secret", "s3cret-hook", "", kForm, unsubscribeA, 401, 1, {}},
        {"secret in the body only", "s3cret-hook", "", kForm, unsubscribeA + "&secret=s3cret-hook", 401, 1, {}},
        {"no secret configured", std::nullopt, "secret=s3cret-hook", kForm, unsubscribeA, 401, 1, {}},
        {"empty secret configured", "", "secret=", kForm, unsubscribeA, 401, 1, {}},
        {"subscribe", "s3cret-hook", "secret=s3cret-hook", kForm, "type=subscribe&data%5Bemail%5D=a%40example.com", 200,
         1, {}},
        {"cleaned", "s3cret-hook", "secret=s3cret-hook", kForm, "type=cleaned&data%5Bemail%5D=a%40example.com", 200, 1,
         {}},
        {"type in other case", "s3cret-hook", "secret=s3cret-hook", kForm,
         "type=Unsubscribe&data%5Bemail%5D=a%40example.com", 200, 1, {}},
        {"no type", "s3cret-hook", "secret=s3cret-hook", kForm, "data%5Bemail%5D=a%40example.com", 200, 1, {}},
        {"no email", "s3cret-hook", "secret=s3cret-hook", kForm, "type=unsubscribe", 200, 1, {noEmail}},
        {"empty email", "s3cret-hook", "secret=s3cret-hook", kForm, "type=unsubscribe&data%5Bemail%5D=", 200, 1,
         {noEmail}},
        {"fields in the query only", "s3cret-hook",
         "secret=s3cret-hook&type=unsubscribe&data%5Bemail%5D=a%40example.com", kForm, "", 200, 1, {}},
        {"email in the query only", "s3cret-hook", "secret=s3cret-hook&data%5Bemail%5D=a%40example.com", kForm,
         "type=unsubscribe", 200, 1, {noEmail}},
        {"unknown address", "s3cret-hook", "secret=s3cret-hook", kForm,
         "type=unsubscribe&data%5Bemail%5D=nobody%40example.com", 200, 1,
         {"Mailchimp webhook: unsubscribed nobody@example.com\n"}},
    };
    // Only the address is given; the other columns take their defaults, which is why the expected
    // row has empty texts.
    testsupport::execOrFail("INSERT INTO newsletter_contacts (email) VALUES ('a@example.com')");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Puts the row back to active, as an earlier case may have cleared it. Without this a case
        // expecting 0 could pass on an old result.
        testsupport::execOrFail("UPDATE newsletter_contacts SET active = 1");
        testsupport::EnvGuard local;
        // nullopt removes the variable, while an empty text sets it to nothing.
        tc.secretSetting ? local.set("MAILCHIMP_WEBHOOK_SECRET", *tc.secretSetting) : local.unset("MAILCHIMP_WEBHOOK_SECRET");
        testsupport::LogCapture log;
        testsupport::FakeContext c;
        c.reqMethod = "POST";
        c.reqPath = "/api/newsletter/webhook";
        c.reqQuery = tc.query;
        c.reqHeaders["Content-Type"] = tc.contentType;
        c.reqBody = tc.body;
        c.run({HandleMailchimpWebhook});
        EXPECT_EQ(c.answerStatus, tc.status);
        EXPECT_EQ(c.answerBody, "");
        EXPECT_EQ(c.contentType, "");
        // Compares all rows, so the case with the unknown address also proves that no contact was
        // added for it.
        EXPECT_EQ(contacts(), (std::vector<Row>{{"", "", "a@example.com", "", tc.active}}));
        EXPECT_EQ(log.lines(), tc.log);
    }
}

// The event is accepted even though the update fails; the failure shows in the log alone. A caller
// cannot tell it from success by the status.
TEST_F(NewsletterHttp, WebhookStoreFailureStillAnswers200) {
    // As in StoreFailure, new pools are needed for the removed variable to have an effect.
    testsupport::FreshPools fresh;
    env.unset("BRAMLOT_DB_URL");
    testsupport::LogCapture log;
    testsupport::FakeContext c;
    c.reqMethod = "POST";
    c.reqQuery = "secret=s3cret-hook";
    c.reqHeaders["Content-Type"] = kForm;
    c.reqBody = "type=unsubscribe&data%5Bemail%5D=a%40example.com";
    c.run({HandleMailchimpWebhook});
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Mailchimp webhook: error setting a@example.com inactive in DB: "
                                                    "enviroment variable BRAMLOT_DB_URL is not set\n"});
}

// The verification request follows the same secret rules as the event, but has no form to read:
// the query alone decides between 200 and 401.
TEST_F(NewsletterHttp, WebhookVerification) {
    struct Case {
        std::optional<std::string> setting;
        std::string query;
        int status;
    };
    // One match, one mismatch, a missing secret, and the unset and empty settings, which refuse
    // whatever the query holds.
    const Case cases[] = {
        {"s3cret-hook", "secret=s3cret-hook", 200}, {"s3cret-hook", "secret=other", 401},
        {"s3cret-hook", "", 401},                   {std::nullopt, "secret=s3cret-hook", 401},
        {"", "secret=", 401},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        testsupport::EnvGuard local;
        tc.setting ? local.set("MAILCHIMP_WEBHOOK_SECRET", *tc.setting) : local.unset("MAILCHIMP_WEBHOOK_SECRET");
        testsupport::LogCapture log;
        testsupport::FakeContext c;
        c.reqPath = "/api/newsletter/webhook";
        c.reqQuery = tc.query;
        c.run({VerifyMailchimpWebhook_HTTP});
        EXPECT_EQ(c.answerStatus, tc.status);
        EXPECT_EQ(c.answerBody, "");
        EXPECT_EQ(c.contentType, "");
        // Neither outcome writes a log line, so a refused check leaves no trace beyond its status.
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace
}  // namespace newsletter
