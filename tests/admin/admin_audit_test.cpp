// The audit trail of staff changes, against the real database: each change
// recorded once with its actor and detail, in the change's own transaction.
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "admin/admin.hpp"
#include "admin/http.hpp"
#include "metrics/metrics.hpp"
#include "support/db.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace admin {
namespace {

using namespace std::chrono_literals;

// Runs staff actions through the admin handlers with a fake request and real tables, then reads
// the audit table back. The ids in the expectations hold only against the rows seeded here: the
// first code a test creates gets id 3, after the two seeded ones.
class AuditTrail : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        // The audit table is emptied too, since auditRows() reads all of it without a filter.
        testsupport::truncateTables({"quote_requests", "referral_codes", "referral_redemptions", "admin_audit"});
        testsupport::execOrFail(
            "INSERT INTO referral_codes (id, code, type, fbID, use_count, active) VALUES "
            "(1, 'FB-R&D', 'foodbank', 9, 1, 1), (2, 'PT-X', 'partner', NULL, 1, 1)");
        // 1: owes its sales alert; 2: food bank code; 3: partner code.
        testsupport::execOrFail(
            "INSERT INTO quote_requests (id, name, email, foodBankName, status, alert_state) VALUES "
            "(1, 'A', 'a@example.org', 'Plain Pantry', 'new', 'owed'), "
            "(2, 'B', 'b@example.org', 'Bread Bank', 'new', NULL), "
            "(3, 'C', 'c@example.org', 'Partnered Pantry', 'new', NULL)");
        // Both redemptions start out pending, so converting quote 2 has credits to grant (5000 and
        // 2500 cents) and closing quote 3 has a redemption to void. Quote 1 has none.
        testsupport::execOrFail(
            "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
            "referee_credit_cents, created_at) VALUES (1, 2, 'pending', 5000, 2500, NOW()), "
            "(2, 3, 'pending', 0, 2505, NOW())");
    }
    testsupport::FreshPools pools;
    // Filled by the sender() callbacks. Two threads convert at once in one of the tests, hence the
    // mutex.
    std::vector<ReferralCreditAlert> alerts;
    std::mutex alertsMu;

    // Replaces the delivery of credit alerts: each alert is stored and reported as sent. The
    // callback captures this, so it must not outlive the fixture.
    CreditAlertSender sender() {
        return [this](const ReferralCreditAlert& a) -> common::Status {
            std::lock_guard lk(alertsMu);
            alerts.push_back(a);
            return {};
        };
    }

    // Runs one admin action as `who`.
    testsupport::FakeContext act(const std::string& who, const std::string& action, const std::string& id,
                                 const std::string& body = "") {
        testsupport::FakeContext c;
        c.setValue(kActorKey, who);
        // The two list actions are matched by prefix; apart from them and "get", every action is
        // sent as a POST.
        c.reqMethod = action.starts_with("list") || action == "get" ? "GET" : "POST";
        c.reqBody = body;
        // Both route parameters carry the same id, so a handler finds it under whichever of the
        // two names it reads.
        c.params = {{"quoteID", id}, {"codeID", id}};
        // Services without real work: the pricing loads at once, and execute drops the function it
        // is handed instead of running it. What is left to observe is the claim on the quote and
        // its audit entry.
        const followup::FollowUpResumeServices retry{
            .loadPricing = [] { return common::Result<pricing::PricingData>(pricing::PricingData{}); },
            .followUp = {},
            .execute = [](std::function<void()>) {},
        };
        server::Handler h;
        if (action == "convert" || action == "close") {
            // Convert and close share one handler and differ only in the target status. The lambda
            // copies status because h is run after this block has ended.
            std::string status = action == "convert" ? "converted" : "closed";
            h = [this, status](server::Context& x) { server::answer(x, updateQuoteStatus(x, status, sender())); };
        } else if (action == "create") {
            h = CreatePartnerReferralCode_HTTP;
        } else if (action == "switch") {
            h = SetReferralCodeActive_HTTP;
        } else if (action == "retry") {
            h = [retry](server::Context& x) { server::answer(x, retryFollowUp(x, retry, 10min)); };
        } else if (action == "retry, pricing down") {
            // The shared services are const, so the failing loader goes into a copy.
            auto down = retry;
            down.loadPricing = [] { return common::Result<pricing::PricingData>(common::fail("pricing down")); };
            h = [down](server::Context& x) { server::answer(x, retryFollowUp(x, down, 10min)); };
        } else if (action == "list codes") {
            h = ListReferralCodes_HTTP;
        } else if (action == "list quotes") {
            h = ListQuotes_HTTP;
        } else {
            // Takes "get" and any name not matched above, so a new action needs a branch of its
            // own.
            h = GetQuote_HTTP;
        }
        c.run({h});
        return c;
    }
};

// admin_actions_total{action} as rendered; 0 before the first.
double actionsCounted(const std::string& action) {
    const std::string text = metrics::Render({});
    std::smatch m;
    // The leading newline ties the match to the start of a line, and the group takes the value
    // after the closing brace: a line ending in {action="close"} 2 gives 2. The action is put into
    // the pattern unescaped, which suits names made of letters and underscores.
    if (!std::regex_search(text, m, std::regex("\nadmin_actions_total\\{action=\"" + action + "\"\\} (\\S+)"))) return 0;
    return std::stod(m[1].str());
}

// "actor action target detail", oldest first.
std::vector<std::string> auditRows() {
    std::vector<std::string> rows;
    // CONCAT_WS skips NULL arguments, so an entry with a NULL column would come out one part short
    // and fail the comparison.
    auto r = testsupport::db()->query(
        "SELECT CONCAT_WS(' ', actor, action, target, detail) FROM admin_audit ORDER BY id");
    // The ASSERT macros can only be used in functions returning void, so the failure is noted here
    // and the return below keeps the loop from using a failed result.
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return rows;
    while (r->next()) {
        std::string s;
        EXPECT_TRUE(r->scan(s));
        rows.push_back(s);
    }
    return rows;
}

// Runs the steps in order against one database and compares the whole audit table after each of
// them, so a missing or surplus entry is reported at the step that caused it. Refused requests and
// plain reads must add nothing.
TEST_F(AuditTrail, EachChangeIsRecordedOnceWithItsActorAndDetail) {
    struct Step {
        std::string who, action, id, body;
        int status;
        std::string entry;  // the entry it adds; empty: none
    };
    // The order matters, as later steps rely on earlier ones. The first create stores "pt-a" as
    // PT-A, so the second is a duplicate and gets 409. Switching code 2 off twice records two
    // entries, the second with old_active already false. The second convert finds the quote
    // converted and grants nothing. The retry with pricing down must leave the alert owed, or the
    // next retry would not get its 202; that one's claim then makes the third answer 409.
    const Step steps[] = {
        {"alice", "create", "", R"({"partner_name":"Pantry Net","code":"pt-a","max_uses":3})", 200,
         R"(alice create_code PT-A {"code_id":3,"partner_name":"Pantry Net","max_uses":3})"},
        {"bob", "create", "", R"({"partner_name":"Again","code":"PT-A"})", 409, ""},
        {"bob", "create", "", R"({"partner_name":" "})", 400, ""},
        {"staff", "switch", "2", R"({"active":false})", 200,
         R"(staff set_code_active PT-X {"code_id":2,"old_active":true,"new_active":false})"},
        {"staff", "switch", "2", R"({"active":false})", 200,
         R"(staff set_code_active PT-X {"code_id":2,"old_active":false,"new_active":false})"},
        {"alice", "switch", "99", R"({"active":true})", 404, ""},
        {"alice", "convert", "2", "", 200,
         R"(alice convert 2 {"old_status":"new","credits_granted":true,"code":"FB-R\u0026D","referrer_credit_cents":5000,"referee_credit_cents":2500})"},
        {"bob", "convert", "2", "", 200,
         R"(bob convert 2 {"old_status":"converted","credits_granted":false,"code":null,"referrer_credit_cents":0,"referee_credit_cents":0})"},
        {"bob", "close", "3", "", 200, R"(bob close 3 {"old_status":"new","redemption_voided":true})"},
        {"bob", "close", "99", "", 404, ""},
        {"bob", "convert", "x", "", 400, ""},
        {"alice", "retry, pricing down", "1", "", 500, ""},  // undoes the claim too
        {"alice", "retry", "1", "", 202, R"(alice followup_retry 1 {})"},
        {"alice", "retry", "1", "", 409, ""},  // claimed now: busy
        {"alice", "retry", "3", "", 409, ""},  // nothing owed
        {"alice", "list codes", "", "", 200, ""},
        {"alice", "list quotes", "", "", 200, ""},
        {"alice", "get", "2", "", 200, ""},
    };
    // One count for each step above that has an entry, seven in all; the refused steps must not
    // raise a counter.
    const std::pair<std::string, double> counted[] = {
        {"create_code", 1}, {"set_code_active", 2}, {"convert", 2}, {"close", 1}, {"followup_retry", 1}};
    // SetUp does not reset the counters, and other tests in the same process may have raised them,
    // so only the difference is compared.
    std::map<std::string, double> before;
    for (const auto& [action, n] : counted) before[action] = actionsCounted(action);
    testsupport::LogCapture log;  // the failed steps' error lines
    std::vector<std::string> want;
    for (const auto& s : steps) {
        const std::string what = s.who + " " + s.action + " " + s.id;
        auto c = act(s.who, s.action, s.id, s.body);
        EXPECT_EQ(c.answerStatus, s.status) << what << ": " << c.answerBody;
        if (!s.entry.empty()) want.push_back(s.entry);
        EXPECT_EQ(auditRows(), want) << what;
    }
    for (const auto& [action, n] : counted) EXPECT_EQ(actionsCounted(action) - before[action], n) << action;
    // Stamped by the database's clock.
    int64_t recent = 0;
    // NOW(6) keeps the microseconds. Plain NOW() is cut to the whole second, and an entry stamped
    // with a fraction of the current second would lie after it and not be counted.
    ASSERT_TRUE(testsupport::db()
                    ->queryRow("SELECT COUNT(*) FROM admin_audit WHERE created_at BETWEEN NOW(6) - INTERVAL 1 MINUTE "
                               "AND NOW(6)")
                    .scan(recent));
    EXPECT_EQ(recent, static_cast<int64_t>(want.size()));
}

// The entry is part of the change: when the transaction fails, neither the
// change nor an entry remains.
TEST_F(AuditTrail, AFailedConversionRecordsNothing) {
    // The trigger makes every insert into admin_audit fail, so the fault strikes the audit entry
    // alone and the changes to quote, redemption and code have to be rolled back with it.
    testsupport::execOrFail(
        "CREATE TRIGGER audit_refused BEFORE INSERT ON admin_audit FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'audit refused'");
    testsupport::LogCapture log;
    auto convert = act("alice", "convert", "2");
    auto code = act("alice", "switch", "1", R"({"active":false})");
    // Dropped before the checks, because a failing ASSERT leaves the test at once and a trigger
    // left in place would break the audit inserts of later tests.
    testsupport::execOrFail("DROP TRIGGER audit_refused");
    EXPECT_EQ(convert.answerStatus, 500);
    EXPECT_EQ(code.answerStatus, 500);
    std::string quote, redemption;
    bool active = false;
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT status FROM quote_requests WHERE id = 2").scan(quote));
    ASSERT_TRUE(testsupport::db()
                    ->queryRow("SELECT status FROM referral_redemptions WHERE quote_request_id = 2")
                    .scan(redemption));
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT active FROM referral_codes WHERE id = 1").scan(active));
    EXPECT_EQ(quote, "new");
    EXPECT_EQ(redemption, "pending");
    EXPECT_TRUE(active);
    // No alert may go out for credits whose grant was rolled back.
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(auditRows(), std::vector<std::string>{});
}

// Two threads convert the same quote, over five rounds because the interleaving varies from run to
// run. Both must get 200 and an entry, but only one entry may show the credits as granted.
TEST_F(AuditTrail, TwoStaffConvertingAtOnce) {
    for (int round = 0; round < 5; ++round) {
        // Puts back what the previous round changed. Without this, the next round would find the
        // quote converted and nobody would grant anything.
        testsupport::execOrFail("UPDATE referral_redemptions SET status = 'pending', granted_at = NULL");
        testsupport::execOrFail("UPDATE quote_requests SET status = 'new'");
        testsupport::truncateTables({"admin_audit"});
        // Both threads wait here for each other, so the time taken to start them does not spread
        // the two requests apart.
        std::latch start(2);
        // Sized before the threads start: each thread assigns only its own element, and the
        // results are read after both joins, so no lock is needed.
        std::vector<testsupport::FakeContext> answers(2);
        auto run = [&](int i, std::string who) {
            start.arrive_and_wait();
            answers[i] = act(who, "convert", "2");
        };
        std::thread a(run, 0, "alice"), b(run, 1, "bob");
        a.join();
        b.join();
        EXPECT_EQ(answers[0].answerStatus, 200);
        EXPECT_EQ(answers[1].answerStatus, 200);
        auto rows = auditRows();
        // Must stop the test on failure, since rows[0] and rows[1] are indexed below.
        ASSERT_EQ(rows.size(), 2u);
        // The first to commit granted the credits; the second found them granted.
        EXPECT_NE(rows[0].find(R"("old_status":"new","credits_granted":true,"code":"FB-R\u0026D")"), std::string::npos)
            << rows[0];
        EXPECT_NE(rows[1].find(R"("old_status":"converted","credits_granted":false,"code":null)"), std::string::npos)
            << rows[1];
        // Three characters are enough to tell the actors apart: "ali" against "bob".
        EXPECT_NE(rows[0].substr(0, 3), rows[1].substr(0, 3)) << "one entry per staff member";
    }
}

}  // namespace
}  // namespace admin

namespace admin {
namespace {

class AuditListing : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        // The insert below names no ids, so the expected numbers 1 to 6 rely on the truncation
        // restarting the count.
        testsupport::truncateTables({"admin_audit"});
        // ids 1-6, one second apart, the last two a day later.
        testsupport::execOrFail(
            "INSERT INTO admin_audit (created_at, actor, action, target, detail) VALUES "
            "('2026-03-01 10:00:01', 'alice', 'convert', '7', '{\"credits_granted\":true}'), "
            "('2026-03-01 10:00:02', 'bob', 'close', '8', '{}'), "
            "('2026-03-01 10:00:03', 'staff', 'set_code_active', 'PT-X', '{}'), "
            "('2026-03-01 10:00:04', 'alice', 'followup_retry', '7', '{}'), "
            "('2026-03-02 10:00:05', 'alice', 'create_code', 'PT-Y', '{}'), "
            "('2026-03-02 10:00:06', 'bob', 'convert', '7', '{\"credits_granted\":false}')");
    }
    testsupport::FreshPools pools;
};

// The ids of a listing's entries, then " next=" and its cursor when there is one.
std::string listed(const std::string& body) {
    std::string out;
    // Matches an id only as the first key of an object, so a "code_id" inside a detail is not
    // taken for an entry.
    static const std::regex id(R"(\{"id":(\d+),)");
    for (std::sregex_iterator it(body.begin(), body.end(), id), end; it != end; ++it) {
        if (!out.empty()) out += ",";
        out += (*it)[1].str();
    }
    std::smatch m;
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the re delimiter. Only a quoted number matches, so a body without such a
    // cursor adds nothing.
    if (std::regex_search(body, m, std::regex(R"re("next_cursor":"(\d+)")re"))) out += " next=" + m[1].str();
    return out;
}

// Entries come newest first, and the cursor is the id of the last entry on the page; the next page
// continues below it. With target=7 the matches are 6, 4 and 1: limit=2 gives 6,4 and cursor 4,
// and passing cursor=4 gives 1 with no further cursor.
TEST_F(AuditListing, FiltersAndPages) {
    struct Case {
        std::string query;
        int status;
        std::string want;  // listed(), or the error body
    };
    // A last page that is exactly full has no cursor either: limit=3&cursor=4 gives just 3,2,1.
    // The since bound is inclusive, and 11:00:05+01:00 is the same instant as 10:00:05Z; its plus
    // sign is written %2B because a bare one can be decoded as a blank. Blanks around a filter are
    // dropped, and an empty filter counts as absent.
    const Case cases[] = {
        {"", 200, "6,5,4,3,2,1"},
        {"actor=alice", 200, "5,4,1"},
        {"actor=%20alice%20&action=convert", 200, "1"},
        {"target=7", 200, "6,4,1"},
        {"target=7&limit=2", 200, "6,4 next=4"},
        {"target=7&limit=2&cursor=4", 200, "1"},
        {"limit=3", 200, "6,5,4 next=4"},
        {"limit=3&cursor=4", 200, "3,2,1"},
        {"since=2026-03-02T10:00:05Z", 200, "6,5"},
        {"since=2026-03-02T11:00:05%2B01:00", 200, "6,5"},
        {"actor=carol", 200, ""},
        {"actor=&action=&target=", 200, "6,5,4,3,2,1"},
        {"action=delete", 400,
         R"({"error":"action must be one of create_code, set_code_active, convert, close, followup_retry"})"},
        {"limit=0", 400, R"({"error":"limit must be a whole number from 1 to 500"})"},
        {"limit=501", 400, R"({"error":"limit must be a whole number from 1 to 500"})"},
        {"cursor=abc", 400, R"({"error":"cursor must be a next_cursor of an earlier page"})"},
        {"since=yesterday", 400, R"({"error":"since must be an RFC 3339 time such as 2026-03-02T14:05:09Z"})"},
    };
    for (const auto& tc : cases) {
        testsupport::FakeContext c;
        c.reqQuery = tc.query;
        c.run({ListAudit_HTTP});
        EXPECT_EQ(c.answerStatus, tc.status) << tc.query;
        // Successful answers are reduced to their ids and cursor, while error bodies are compared
        // in full.
        EXPECT_EQ(tc.status == 200 ? listed(c.answerBody) : c.answerBody, tc.want) << tc.query << ": " << c.answerBody;
    }
    // One body is compared to the letter, because listed() ignores the other fields. It pins down
    // that the id is a number but the cursor a string, and that the detail is embedded as an
    // object rather than as quoted text.
    testsupport::FakeContext c;
    c.reqQuery = "limit=1";
    c.run({ListAudit_HTTP});
    EXPECT_EQ(c.answerBody,
              R"({"entries":[{"id":6,"created_at":"2026-03-02T10:00:06Z","actor":"bob","action":"convert",)"
              R"("target":"7","detail":{"credits_granted":false}}],"next_cursor":"6"})");
}

// The history of a quote consists of the audit entries whose target is its id. Quote 9 has none
// and must still answer 200 with a history array.
TEST_F(AuditListing, AQuoteShowsItsOwnHistory) {
    // Only the quotes are replaced; the six audit entries from SetUp stay and supply the history.
    testsupport::truncateTables({"quote_requests"});
    testsupport::execOrFail(
        "INSERT INTO quote_requests (id, name, email, foodBankName, status) VALUES (7, 'A', 'a@example.org', 'P', 'new'), "
        "(9, 'B', 'b@example.org', 'Q', 'new')");
    struct Case {
        std::string id, history;
    };
    const Case cases[] = {
        {"7", "6,4,1"},  // the code entries with another target are not its own
        {"9", ""},
    };
    for (const auto& tc : cases) {
        testsupport::FakeContext c;
        c.params = {{"quoteID", tc.id}};
        c.run({GetQuote_HTTP});
        ASSERT_EQ(c.answerStatus, 200) << tc.id;
        auto at = c.answerBody.find("\"history\":[");
        ASSERT_NE(at, std::string::npos) << c.answerBody;
        // Only the part from the history key on is searched, so an id earlier in the body cannot
        // be counted as an entry.
        EXPECT_EQ(listed(c.answerBody.substr(at)), tc.history) << tc.id;
    }
}

}  // namespace
}  // namespace admin
