// Quote status changes with their referral credits, and the financing
// referrals report, against the real database.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "admin/admin.hpp"
#include "admin/admin.hpp"
#include "admin/http.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace admin {
namespace {

// Records the alerts it is asked to send; fails them when told to.
struct AlertOutbox {
    // Held while down and sent are used in the sender, since the concurrent test may send from two
    // threads at once.
    std::mutex mu;
    std::vector<ReferralCreditAlert> sent;
    bool down = false;
    // The returned function keeps a pointer to this outbox, so the outbox must outlive it and must
    // not be moved.
    CreditAlertSender sender() {
        return [this](const ReferralCreditAlert& a) -> common::Status {
            std::lock_guard lk(mu);
            // Returns before push_back, so sent holds delivered alerts only.
            // MailServerDownKeepsTheGrant expects this exact text in the log.
            if (down) return common::fail("dial tcp 127.0.0.1:25: connect: connection refused");
            sent.push_back(a);
            return {};
        };
    }
};

// Gives each test three new quotes, two of them with a pending redemption, and an outbox that
// takes the place of the mail server.
class QuoteStatus : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"quote_requests", "referral_codes", "referral_redemptions"});
        testsupport::execOrFail(
            "INSERT INTO referral_codes (id, code, type, fbID, use_count, active) VALUES "
            "(1, 'FB-R&D', 'foodbank', 9, 1, 1), (2, 'PT-X', 'partner', NULL, 1, 1)");
        // 1: no referral; 2: food bank code; 3: partner code.
        testsupport::execOrFail(
            "INSERT INTO quote_requests (id, name, email, foodBankName, status) VALUES "
            "(1, 'A', 'a@example.org', 'Plain Pantry', 'new'), "
            "(2, 'B', 'b@example.org', 'Bread & <Butter> \"Bank\"', 'new'), "
            "(3, 'C', 'c@example.org', 'Partnered Pantry', 'new')");
        // The partner code's redemption has no referrer credit and a referee credit of 2505 cents,
        // an amount that shows whether the cents are kept and padded when formatted.
        testsupport::execOrFail(
            "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
            "referee_credit_cents, created_at) VALUES (1, 2, 'pending', 5000, 2500, NOW()), "
            "(2, 3, 'pending', 0, 2505, NOW())");
    }
    testsupport::FreshPools pools;

    // Calls updateQuoteStatus directly so that the outbox's sender can be passed in. Any action
    // other than "convert" is taken as a closure, so a misspelt one would close the quote.
    testsupport::FakeContext change(const std::string& action, const std::string& id) {
        testsupport::FakeContext c;
        c.reqMethod = "POST";
        c.params["quoteID"] = id;
        std::string status = action == "convert" ? "converted" : "closed";
        c.run({[&](server::Context& ctx) { server::answer(ctx, updateQuoteStatus(ctx, status, outbox.sender())); }});
        return c;
    }

    // gtest builds a new fixture for each test, so the outbox starts empty and working every time.
    AlertOutbox outbox;
};

std::string quoteStatus(int64_t id) {
    std::string s;
    EXPECT_TRUE(testsupport::db()->queryRow("SELECT status FROM quote_requests WHERE id = ?", {id}).scan(s));
    return s;
}
// The second value tells whether granted_at is set. A quote without a redemption has no row to
// scan and fails the check, so ask only for quotes that have one.
std::pair<std::string, bool> redemption(int64_t quoteID) {
    std::string status;
    std::optional<database::TimePoint> grantedAt;
    EXPECT_TRUE(testsupport::db()
                    ->queryRow("SELECT status, granted_at FROM referral_redemptions WHERE quote_request_id = ?",
                               {quoteID})
                    .scan(status, grantedAt));
    return {status, grantedAt.has_value()};
}

// The steps share the same rows and build on each other. They show that a redemption leaves
// pending once and then stays as it was settled, whatever happens to the quote.
TEST_F(QuoteStatus, SequencesSettleTheRedemptionOnce) {
    struct Step {
        std::string action, id;
        int status;
        std::string answer;
        std::string quoteStatus, redemption;  // afterwards; redemption of the quote, if any
        size_t alerts;                        // sent so far
    };
    // Quote 2 is granted by its first conversion; the second one reports no credits and sends no
    // alert, and closing it later does not take the grant back. Quote 3 is closed first, which
    // voids its redemption, and converting it afterwards changes the quote but does not revive the
    // credits. Quote 1 has no redemption, so it converts without credits.
    const Step steps[] = {
        {"convert", "1", 200, R"({"credits_granted":false,"quote_id":1,"status":"converted"})", "converted", "", 0},
        {"convert", "2", 200, R"({"credits_granted":true,"quote_id":2,"status":"converted"})", "converted", "granted", 1},
        {"convert", "2", 200, R"({"credits_granted":false,"quote_id":2,"status":"converted"})", "converted", "granted", 1},
        {"close", "2", 200, R"({"credits_granted":false,"quote_id":2,"status":"closed"})", "closed", "granted", 1},
        {"close", "3", 200, R"({"credits_granted":false,"quote_id":3,"status":"closed"})", "closed", "void", 1},
        {"convert", "3", 200, R"({"credits_granted":false,"quote_id":3,"status":"converted"})", "converted", "void", 1},
        {"convert", "99", 404, "", "", "", 1},
        {"close", "0", 400, R"({"error":"invalid id"})", "", "", 1},
        {"convert", "-2", 400, R"({"error":"invalid id"})", "", "", 1},
        {"convert", "two", 400, R"({"error":"invalid id"})", "", "", 1},
    };
    for (const auto& s : steps) {
        auto c = change(s.action, s.id);
        const std::string what = s.action + " " + s.id;
        EXPECT_EQ(c.answerStatus, s.status) << what;
        EXPECT_EQ(c.answerBody, s.answer) << what;
        // Empty for the refused steps. Besides skipping the lookup, this keeps stoll away from
        // "two", on which it would throw.
        if (!s.quoteStatus.empty()) {
            EXPECT_EQ(quoteStatus(std::stoll(s.id)), s.quoteStatus) << what;
        }
        if (!s.redemption.empty()) {
            auto [status, granted] = redemption(std::stoll(s.id));
            EXPECT_EQ(status, s.redemption) << what;
            EXPECT_EQ(granted, s.redemption == "granted") << what;
        }
        // A running total, so an unwanted alert fails at the step that sent it.
        EXPECT_EQ(outbox.sent.size(), s.alerts) << what;
    }
    ASSERT_EQ(outbox.sent.size(), 1u);
    const auto& a = outbox.sent[0];
    EXPECT_EQ(a.QuoteID, 2);
    // The texts in the alert are already HTML-escaped, the double quote as a numeric entity, so
    // whoever puts them into a page must not escape them again.
    EXPECT_EQ(a.FoodBankName, "Bread &amp; &lt;Butter&gt; &#34;Bank&#34;");
    EXPECT_EQ(a.Email, "b@example.org");
    EXPECT_EQ(a.Code, "FB-R&amp;D");
    // Stored as 5000 cents.
    EXPECT_EQ(a.ReferrerCredit, "$50.00 CAD");
    EXPECT_EQ(a.RefereeCredit, "$25.00 CAD");
}

TEST_F(QuoteStatus, PartnerCodeAlertShowsNoReferrerCredit) {
    auto c = change("convert", "3");
    EXPECT_EQ(c.answerBody, R"({"credits_granted":true,"quote_id":3,"status":"converted"})");
    ASSERT_EQ(outbox.sent.size(), 1u);
    EXPECT_EQ(outbox.sent[0].Code, "PT-X");
    // A zero credit is written out as an amount, not left blank.
    EXPECT_EQ(outbox.sent[0].ReferrerCredit, "$0.00 CAD");
    EXPECT_EQ(outbox.sent[0].RefereeCredit, "$25.05 CAD");
}

// Fills the built-in template from a real alert. The names must come out escaped exactly once: a
// second escaping would turn &amp; into &amp;amp; and the searches below would fail.
TEST_F(QuoteStatus, AlertRendersWithItsTemplate) {
    change("convert", "2");
    ASSERT_EQ(outbox.sent.size(), 1u);
    auto templates = email::Templates::builtIn();
    ASSERT_TRUE(templates);
    auto html = (*templates)->render("ReferralCreditAlert.html", templateData(outbox.sent[0]));
    ASSERT_TRUE(html) << html.error().message;
    for (const char* shown : {"Quote #2 for <strong>Bread &amp; &lt;Butter&gt; &#34;Bank&#34;</strong>",
                              "<strong>$50.00 CAD</strong>", "<strong>$25.00 CAD</strong>",
                              "<strong>FB-R&amp;D</strong>", "b@example.org"}) {
        EXPECT_NE(html->find(shown), std::string::npos) << shown << "\n" << *html;
    }
}

TEST_F(QuoteStatus, MailServerDownKeepsTheGrant) {
    outbox.down = true;
    testsupport::LogCapture log;
    auto c = change("convert", "2");
    // The failed mail does not reach the caller: the request still succeeds and reports the
    // credits, and the failure is seen only in the log.
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, R"({"credits_granted":true,"quote_id":2,"status":"converted"})");
    EXPECT_EQ(redemption(2).first, "granted");
    // The whole log is compared, so the failure must give exactly one line, with the sender's own
    // error text at its end.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error sending referral credit alert email. Error dial tcp "
                                                    "127.0.0.1:25: connect: connection refused\n"});
}

// Races two requests on quote 2, twenty times in all. Whichever comes first, the redemption must
// be settled once, with one grant at most and one alert for each grant.
TEST_F(QuoteStatus, ConcurrentChangesSettleOnce) {
    for (int round = 0; round < 10; ++round) {
        // Two conversions, then a conversion racing a closure.
        for (const auto& [first, second] : {std::pair{"convert", "convert"}, std::pair{"convert", "close"}}) {
            // Puts the redemptions back to pending but leaves the quote's status as the last race
            // ended. A conversion therefore has to grant a pending redemption even when the quote
            // is already converted or closed.
            testsupport::execOrFail("UPDATE referral_redemptions SET status = 'pending', granted_at = NULL");
            // The outbox keeps its alerts over all the rounds, so each race is judged by the
            // difference.
            const size_t before = outbox.sent.size();
            // Each thread counts down and waits until both have arrived, so that the two requests
            // start as close together as possible.
            std::latch start(2);
            // Sized beforehand so that each thread writes its own element. Appending from both
            // threads would need a lock.
            std::vector<testsupport::FakeContext> answers(2);
            auto run = [&](int i, std::string action) {
                start.arrive_and_wait();
                answers[i] = change(action, "2");
            };
            std::thread a(run, 0, first), b(run, 1, second);
            // Both threads must be finished before the answers and the outbox are read without the
            // lock. It also comes before the ASSERT below, which may leave the test: destroying a
            // thread that was not joined ends the program.
            a.join();
            b.join();
            EXPECT_EQ(answers[0].answerStatus, 200);
            EXPECT_EQ(answers[1].answerStatus, 200);
            auto [status, grantedAt] = redemption(2);
            // Adds two booleans, giving the number of answers, from 0 to 2, that claim to have
            // granted the credits.
            const int grants = (answers[0].answerBody.find("\"credits_granted\":true") != std::string::npos) +
                               (answers[1].answerBody.find("\"credits_granted\":true") != std::string::npos);
            // second is a plain char pointer here, so it is wrapped in a string to compare the
            // text and not the addresses.
            if (std::string(second) == "convert") {
                EXPECT_EQ(status, "granted");
                EXPECT_EQ(grants, 1);
            } else {
                // Either order is right: if the conversion is first the credits are granted, if
                // the closure is first they are void. The number of grants must fit the outcome
                // that was stored.
                ASSERT_TRUE(status == "granted" || status == "void") << status;
                EXPECT_EQ(grants, status == "granted" ? 1 : 0);
            }
            EXPECT_EQ(grantedAt, status == "granted");
            EXPECT_EQ(outbox.sent.size() - before, static_cast<size_t>(grants));
        }
    }
}

class FinancingReport : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        // The providers are cleared too, because one quote below names provider 77, which must not
        // exist.
        testsupport::truncateTables({"quote_requests", "financing_providers"});
    }
    testsupport::FreshPools pools;
};

// Covers a quote at each stage, from no help wanted to referred, and compares the whole answer, so
// key order and left-out keys count as well.
TEST_F(FinancingReport, RowShapesAndOrder) {
    auto report = [] {
        testsupport::FakeContext c;
        c.run({FinancingReferralsReport_HTTP});
        EXPECT_EQ(c.answerStatus, 200);
        EXPECT_EQ(c.contentType, "application/json; charset=utf-8");
        return c.answerBody;
    };
    EXPECT_EQ(report(), R"({"referrals":[]})");

    testsupport::execOrFail(
        "INSERT INTO financing_providers (id, name, contact_email, question_text, consent_text, consent_version, active) "
        "VALUES (4, 'Fund Co', 'loans@example.com', 'Q?', 'I agree', 'v3', 1)");
    // Quote 1 did not ask for help and must not be listed. Quote 5 names a provider without a row
    // and must still be listed, just without a provider name. Its creation time is the oldest
    // although its id is the highest, which tells ordering by time from ordering by id.
    testsupport::execOrFail(
        "INSERT INTO quote_requests (id, email, foodBankName, financing_help, financing_provider_id, "
        "financing_consent_at, financing_consent_version, financing_referred_at, created_at) VALUES "
        "(1, 'a@x.org', 'No Help', 0, NULL, NULL, NULL, NULL, '2026-03-01 10:00:00'), "
        "(2, 'b@x.org', 'Asked <only>', 1, 4, NULL, NULL, NULL, '2026-03-02 10:00:00'), "
        "(3, 'c@x.org', 'Consented', 1, 4, '2026-03-03 10:00:01.5', 'v3', NULL, '2026-03-03 10:00:00'), "
        "(4, 'd@x.org', 'Referred', 1, 4, '2026-03-04 10:00:01', 'v3', '2026-03-04 10:05:00', '2026-03-04 10:00:00'), "
        "(5, '', '', 1, 77, NULL, NULL, NULL, '2026-02-01 00:00:00')");
    EXPECT_EQ(report(),
              R"({"referrals":[)"
              R"({"quote_id":4,"foodbank_name":"Referred","email":"d@x.org","provider_name":"Fund Co","consented":true,)"
              R"("consent_at":"2026-03-04T10:00:01Z","consent_version":"v3","referred_at":"2026-03-04T10:05:00Z",)"
              R"("created_at":"2026-03-04T10:00:00Z"},)"
              R"({"quote_id":3,"foodbank_name":"Consented","email":"c@x.org","provider_name":"Fund Co","consented":true,)"
              R"("consent_at":"2026-03-03T10:00:01Z","consent_version":"v3","created_at":"2026-03-03T10:00:00Z"},)"
              R"({"quote_id":2,"foodbank_name":"Asked \u003conly\u003e","email":"b@x.org","provider_name":"Fund Co",)"
              R"("consented":false,"created_at":"2026-03-02T10:00:00Z"},)"
              R"({"quote_id":5,"foodbank_name":"","email":"","consented":false,"created_at":"2026-02-01T00:00:00Z"}]})");
}

// Staff find quotes: the list's filters and pages, and one quote in full.
class StaffQuotes : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        // The tests compare complete id lists and whole answers, so rows from other tests must be
        // gone first.
        testsupport::truncateTables({"quote_requests", "referral_codes", "referral_redemptions", "admin_audit"});
        testsupport::execOrFail("INSERT INTO referral_codes (id, code, type, active) VALUES (1, 'PT-WELCOME', 'partner', 1)");
        // Ids in storing order; created_at a minute apart from 2026-03-01 10:00 UTC.
        testsupport::execOrFail(
            "INSERT INTO quote_requests (id, name, email, foodBankName, status, estimate_value_cents, referral_code_id, "
            "created_at) VALUES "
            "(1, 'A', 'ann@example.org', 'One', 'new', 35898, NULL, '2026-03-01 10:00:00'), "
            "(2, 'B', ' Ann@Example.org ', 'Two', 'converted', NULL, 1, '2026-03-01 10:01:00'), "
            "(3, 'C', 'cy@example.org', 'Three', 'closed', 100, NULL, '2026-03-01 10:02:00'), "
            "(4, 'D', 'dee@example.org', 'Four', 'new', 200, NULL, '2026-03-01 10:03:00'), "
            "(5, 'E', 'ann@example.org.uk', 'Five', 'new', 300, NULL, '2026-03-01 10:04:00')");
        // Gives quote 2 the settled redemption that OneQuoteInFull expects to see; the other
        // quotes have none.
        testsupport::execOrFail(
            "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
            "referee_credit_cents, created_at) VALUES (1, 2, 'granted', 0, 5000, NOW())");
    }
    testsupport::FreshPools pools;

    // Serves both requests: without an id it asks for the listing, with one for that single quote.
    // An empty id can therefore not be tested through it.
    static testsupport::FakeContext get(const std::string& query, const std::string& id = "") {
        testsupport::FakeContext c;
        c.reqQuery = query;
        if (!id.empty()) c.params["quoteID"] = id;
        c.run({[&](server::Context& ctx) { server::answer(ctx, id.empty() ? listQuotes(ctx) : getQuote(ctx)); }});
        return c;
    }
    // The ids of a listing, and its next_cursor ("" when none).
    static std::pair<std::vector<int64_t>, std::string> ids(const std::string& body) {
        // Meant for the body of a 200 answer, since parse throws on text that is not JSON.
        auto v = boost::json::parse(body).as_object();
        std::vector<int64_t> out;
        for (const auto& q : v["quotes"].as_array()) out.push_back(q.as_object().at("id").as_int64());
        // The key is looked for first because operator[] on a JSON object would add a missing key
        // as null, which is not a string.
        std::string cursor = v.contains("next_cursor") ? std::string(v["next_cursor"].as_string()) : "";
        return {out, cursor};
    }
};

TEST_F(StaffQuotes, ListingFiltersAndPages) {
    struct Case {
        std::string query;
        int status;
        std::vector<int64_t> ids;  // or the error
        std::string error;
    };
    // Quote 2 is stored with capitals and spaces in its email, so matching must trim and ignore
    // case on both sides. It must also take the whole address: quote 5 with its .org.uk ending is
    // not found by the .org one. since includes its own moment, so 10:02 keeps quote 3. With the
    // offset, 05:02 at -05:00 is the same 10:02 UTC, and the status filter then drops quote 3
    // because it is closed.
    const Case cases[] = {
        {"", 200, {5, 4, 3, 2, 1}, ""},
        {"status=new", 200, {5, 4, 1}, ""},
        {"status=converted", 200, {2}, ""},
        {"status=pending", 400, {}, "status must be one of new, converted, closed"},
        {"email=ANN%40example.org", 200, {2, 1}, ""},
        {"email=%20ann%40example.org%20", 200, {2, 1}, ""},
        {"email=ann%40example", 200, {}, ""},
        {"since=2026-03-01T10:02:00Z", 200, {5, 4, 3}, ""},
        {"since=2026-03-01T05:02:00-05:00&status=new", 200, {5, 4}, ""},
        {"since=yesterday", 400, {}, "since must be an RFC 3339 time such as 2026-03-02T14:05:09Z"},
        {"limit=0", 400, {}, "limit must be a whole number from 1 to 500"},
        {"limit=501", 400, {}, "limit must be a whole number from 1 to 500"},
        {"limit=ten", 400, {}, "limit must be a whole number from 1 to 500"},
        {"limit=500", 200, {5, 4, 3, 2, 1}, ""},
        {"cursor=abc", 400, {}, "cursor must be a next_cursor of an earlier page"},
    };
    for (const auto& c : cases) {
        auto a = get(c.query);
        EXPECT_EQ(a.answerStatus, c.status) << c.query;
        if (c.status == 200) {
            EXPECT_EQ(ids(a.answerBody).first, c.ids) << c.query;
            // All the matches fit on one page in these rows, so none may offer a cursor.
            EXPECT_EQ(ids(a.answerBody).second, "") << c.query;
        } else {
            EXPECT_EQ(a.answerBody, R"({"error":")" + c.error + "\"}") << c.query;
        }
    }
    // Pages of two: the cursor leads on, and the last page has none.
    std::vector<std::vector<int64_t>> pages;
    std::string cursor;
    do {
        // The cursor goes into the query just as it was received, so it must consist of characters
        // that need no percent-encoding.
        auto a = get("limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(a.answerStatus, 200);
        auto [page, next] = ids(a.answerBody);
        // Pages are kept apart rather than joined, so that their sizes are checked as well as the
        // order of the ids.
        pages.push_back(page);
        cursor = next;
    } while (!cursor.empty() && pages.size() < 10);
    // Five quotes in pages of two give 2 + 2 + 1. The limit of ten pages above turns a cursor that
    // leads nowhere into a failure here instead of an endless loop. The outer parentheses keep the
    // commas from splitting the macro's arguments.
    EXPECT_EQ(pages, (std::vector<std::vector<int64_t>>{{5, 4}, {3, 2}, {1}}));
    // An item as listed.
    auto a = get("status=converted");
    // The email is shown as stored, spaces and capitals included, although filtering ignores them.
    // A missing estimate is given as null and keeps its key, unlike the unset values in the
    // financing report.
    EXPECT_EQ(a.answerBody,
              R"({"quotes":[{"id":2,"created_at":"2026-03-01T10:01:00Z","status":"converted","name":"B",)"
              R"("email":" Ann@Example.org ","foodBankName":"Two","estimate_value_cents":null,"referral_code":"PT-WELCOME"}]})");
}

TEST_F(StaffQuotes, OneQuoteInFull) {
    // Fills quote 1 so that nearly every field has a value. Its alert is owed and its financing
    // mail sent, so only the sales alert may be listed as owed.
    testsupport::execOrFail(
        "UPDATE quote_requests SET phone = '555-0100', families = 180, volunteers = 30, items = 900, "
        "billing_frequency = 'yearly', estimate_breakdown = '{\"total_cents\":35898}', invoice_ninja_quote_id = 'q7', "
        "financing_referred_at = '2026-03-01 10:00:05', alert_state = 'owed', financing_state = 'sent' WHERE id = 1");
    // Quote 2 keeps the column defaults for the rest, which is how the answer for empty fields is
    // checked.
    testsupport::execOrFail("UPDATE quote_requests SET alert_state = 'sent', followup_finished_at = NOW(6) WHERE id = 2");
    testsupport::EnvGuard env;
    // The base URL ends in a slash, while the expected link has a single slash before "quotes", so
    // joining them must not double it.
    env.set("INVOICE_NINJA_API_TOKEN", "in-token").set("INVOICE_NINJA_BASE_URL", "https://in.example.com/");
    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    // The stored breakdown is text but has to appear as a JSON object, not as a quoted string. For
    // quote 2 the unset numbers read as 0, the phone as "" and the billing as monthly, whereas the
    // estimate, the invoice id and its link are null. An unknown id answers 404 with an empty
    // body, a malformed one 400 with an error.
    const Case cases[] = {
        {"1", 200,
         R"({"id":1,"created_at":"2026-03-01T10:00:00Z","status":"new","name":"A","email":"ann@example.org",)"
         R"("foodBankName":"One","estimate_value_cents":35898,"referral_code":null,"phone":"555-0100",)"
         R"("numberOfFamilies":180,"numberOfVolunteers":30,"numberOfItems":900,"billing_frequency":"yearly",)"
         R"("estimate":{"total_cents":35898},"redemption":null,"invoice_ninja_quote_id":"q7",)"
         R"("invoice_ninja_quote_url":"https://in.example.com/quotes/q7","financing_referred_at":"2026-03-01T10:00:05Z",)"
         R"("followup_owed":["sales_alert"],"history":[]})"},
        {"2", 200,
         R"({"id":2,"created_at":"2026-03-01T10:01:00Z","status":"converted","name":"B","email":" Ann@Example.org ",)"
         R"("foodBankName":"Two","estimate_value_cents":null,"referral_code":"PT-WELCOME","phone":"",)"
         R"("numberOfFamilies":0,"numberOfVolunteers":0,"numberOfItems":0,"billing_frequency":"monthly",)"
         R"("estimate":null,"redemption":{"code":"PT-WELCOME","status":"granted"},"invoice_ninja_quote_id":null,)"
         R"("invoice_ninja_quote_url":null,"financing_referred_at":null,"followup_owed":[],"history":[]})"},
        {"99", 404, ""},
        {"x", 400, R"({"error":"invalid id"})"},
    };
    for (const auto& c : cases) {
        auto a = get("", c.id);
        EXPECT_EQ(a.answerStatus, c.status) << c.id;
        EXPECT_EQ(a.answerBody, c.body) << c.id;
    }
}

}  // namespace
}  // namespace admin
