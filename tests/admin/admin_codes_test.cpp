// The admin group's secret check and partner referral code management,
// against the real database.
#include <gtest/gtest.h>

#include <regex>

#include "admin/admin.hpp"
#include "admin/http.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace admin {
namespace {

// Compared in full with the content type, so an answer with another charset or different spacing
// fails.
constexpr const char* kJson = "application/json; charset=utf-8";

// Calls checkAdminSecret directly, with no environment, context or log, so each row rests only on
// the secret and header it names.
TEST(AdminSecret, Decisions) {
    const std::string sixteen = "0123456789abcdef";
    struct Case {
        const char* name;
        std::string secret;
        // std::nullopt stands for a request without the header, which differs from a header that
        // is present but carries an empty token.
        std::optional<std::string> header;
        AdminAccess want;
    };
    // The limit is 16 bytes: sixteen itself passes, while sixteen.substr(1) has 15 and gives
    // NotConfigured although its token matches. An unusable secret is reported before the token is
    // judged, so a placeholder sent as its own token is not let in either. Trimming applies to
    // both the secret and the token, but the scheme has to be spelled exactly "Bearer".
    const Case cases[] = {
        {"16 bytes, right token", sixteen, "Bearer " + sixteen, AdminAccess::Allowed},
        {"15 bytes", sixteen.substr(1), "Bearer " + sixteen.substr(1), AdminAccess::NotConfigured},
        {"empty", "", "Bearer ", AdminAccess::NotConfigured},
        {"only spaces", "                    ", "Bearer x", AdminAccess::NotConfigured},
        {"placeholder, long enough", "ZBEEZLOH-BHZ-WL-VAXLJ", "Bearer ZBEEZLOH-BHZ-WL-VAXLJ",
         AdminAccess::NotConfigured},
        {"placeholder with spaces", "  CHANGEME  ", "Bearer CHANGEME", AdminAccess::NotConfigured},
        {"secret with spaces is trimmed", "  " + sixteen + "\n", "Bearer " + sixteen, AdminAccess::Allowed},
        {"token with spaces", sixteen, "Bearer   " + sixteen + "  ", AdminAccess::Allowed},
        {"lower-case scheme", sixteen, "bearer " + sixteen, AdminAccess::Denied},
        {"no scheme", sixteen, sixteen, AdminAccess::Denied},
        {"other scheme", sixteen, "Basic " + sixteen, AdminAccess::Denied},
        {"no header", sixteen, std::nullopt, AdminAccess::Denied},
        {"wrong token, same length", sixteen, "Bearer 0123456789abcdeX", AdminAccess::Denied},
        {"token a prefix of the secret", sixteen, "Bearer 0123456789abcde", AdminAccess::Denied},
        {"token longer", sixteen, "Bearer " + sixteen + "0", AdminAccess::Denied},
        {"scheme alone", sixteen, "Bearer", AdminAccess::Denied},
    };
    for (const auto& tc : cases) {
        // The view points into tc.header, which lives in cases for the whole loop, so it stays
        // valid during the call. Left unset, it passes on the missing header.
        std::optional<std::string_view> header;
        if (tc.header) header = *tc.header;
        EXPECT_EQ(checkAdminSecret(tc.secret, header), tc.want) << tc.name;
    }
}

// Runs the middleware in front of a second handler. That handler stores the actor it sees, which
// shows both whether the chain went on and under which name.
TEST(AdminSecret, Middleware) {
    const std::string unset = "Admin API called but ADMIN_API_SECRET is unset or still a placeholder - refusing.\n";
    const std::string refused = "Admin API request refused from 192.0.2.1: no valid bearer token\n";
    struct Case {
        std::optional<std::string> secret;
        std::string header;
        int status;  // 0: the chain goes on
        std::string logged;
    };
    // A matching token does not help when the secret is CHANGEME: that row answers 503 with the
    // same log line as an unset secret. A usable secret with a wrong token answers 401 instead.
    const Case cases[] = {
        {"a-secret-of-16-b", "Bearer a-secret-of-16-b", 0, ""},
        {"a-secret-of-16-b", "Bearer wrong-token-value", 401, refused},
        {std::nullopt, "Bearer a-secret-of-16-b", 503, unset},
        {"CHANGEME", "Bearer CHANGEME", 503, unset},
    };
    for (const auto& tc : cases) {
        testsupport::EnvGuard env;
        // The variable is set or removed in each row, so no row depends on what the process was
        // started with or on the row before.
        if (tc.secret) env.set("ADMIN_API_SECRET", *tc.secret);
        else env.unset("ADMIN_API_SECRET");
        // Made before the chain runs, so that what the middleware logs is there to compare
        // afterwards.
        testsupport::LogCapture log;
        testsupport::FakeContext c;
        c.reqHeaders["authorization"] = tc.header;
        // Stays empty unless the second handler runs, so expecting "" for a refusal checks that
        // the chain stopped there.
        std::string reachedAs;
        // The lambda's parameter hides the outer c, so actor reads the context that the chain
        // hands on.
        c.run({RequireAdminSecret_HTTP, [&](server::Context& c) { reachedAs = actor(c); }});
        EXPECT_EQ(reachedAs, tc.status == 0 ? "staff" : "") << tc.header;
        // When the chain goes on, the second handler writes no answer, so there is a status and
        // body to check only for refusals.
        if (tc.status != 0) {
            EXPECT_EQ(c.answerStatus, tc.status);
            EXPECT_EQ(c.answerBody, "");
        }
        // An empty text maps to an empty list, not to a list with one empty line, so an accepted
        // request must log nothing at all.
        EXPECT_EQ(log.lines(), tc.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.logged});
    }
}

TEST(StaffTokens, FileLines) {
    // Has the shape of a SHA-256 in hex, 64 digits. Parsing looks at the shape alone, so no token
    // that hashes to it is needed.
    const std::string h(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: parses
        size_t count;
    };
    const Case cases[] = {
        {"empty", "", "", 0},
        {"comments, blanks, CRLF", "# staff\n\n  \nalice:" + h + "\r\n# end", "", 1},
        {"every allowed name character", "A-z.0_9@x:" + h + "\n", "", 1},
        {"64-character name", std::string(64, 'n') + ":" + h, "", 1},
        {"upper-case hex", "bob:" + std::string(64, 'F'), "", 1},
        {"65-character name", std::string(65, 'n') + ":" + h, "line 1: the name", 0},
        {"empty name", ":" + h, "line 1: the name", 0},
        {"space in the name", "\n\nal ice:" + h, "line 3: the name", 0},
        {"no colon", "alice " + h, "line 1: not name:sha256-hex", 0},
        {"short hash", "alice:" + h.substr(1), "line 1: the hash", 0},
        {"non-hex hash", "alice:" + h.substr(1) + "g", "line 1: the hash", 0},
        {"name twice", "a:" + h + "\na:" + std::string(64, 'b'), "line 2: the name a is on an earlier line", 0},
    };
    for (const auto& tc : cases) {
        auto r = parseStaffTokens(tc.text);
        if (tc.error.empty()) {
            // ASSERT rather than EXPECT, because the next line reads the parsed list, which a
            // failed result does not have. It ends the whole test, so later rows do not run after
            // such a failure.
            ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
            EXPECT_EQ(r->size(), tc.count) << tc.name;
        } else {
            ASSERT_FALSE(r) << tc.name;
            // Only the start of the message is compared: the line number and what was wrong there.
            // The rest of the wording may change.
            EXPECT_TRUE(r.error().message.starts_with(tc.error)) << tc.name << ": " << r.error().message;
        }
    }
}

// The list is built from hashes while the headers carry the plain tokens, so checkAdmin has to
// hash what it receives before it can find a name.
TEST(StaffTokens, Decisions) {
    auto tokens = parseStaffTokens("alice:" + hashStaffToken("alice-token-0123456789ab") + "\nbob:" +
                                   hashStaffToken("bob-token-0123456789abcd"));
    ASSERT_TRUE(tokens);
    const std::string secret = "shared-secret-0123";
    struct Case {
        const char* name;
        std::string secret;
        bool withTokens;
        std::optional<std::string> header;
        AdminAccess access;
        std::string actor;
    };
    // With named tokens loaded, an unset secret is no longer NotConfigured: a wrong token is
    // simply Denied. NotConfigured needs both an unusable secret and an empty list. The
    // empty-token row matters because its secret is empty too, and the two must not count as a
    // match. The actor is a name or "staff" when allowed, and empty otherwise.
    const Case cases[] = {
        {"shared secret", secret, true, "Bearer " + secret, AdminAccess::Allowed, "staff"},
        {"named token", secret, true, "Bearer bob-token-0123456789abcd", AdminAccess::Allowed, "bob"},
        {"named token, secret unset", "", true, "Bearer alice-token-0123456789ab", AdminAccess::Allowed, "alice"},
        {"named token, spaces trimmed", "", true, "Bearer  alice-token-0123456789ab ", AdminAccess::Allowed,
         "alice"},
        {"wrong token, secret unset", "", true, "Bearer alice-token-0123456789aX", AdminAccess::Denied, ""},
        {"empty token", "", true, "Bearer ", AdminAccess::Denied, ""},
        {"other scheme", "", true, "Basic alice-token-0123456789ab", AdminAccess::Denied, ""},
        {"no header", secret, true, std::nullopt, AdminAccess::Denied, ""},
        {"neither usable", "CHANGEME", false, "Bearer CHANGEME", AdminAccess::NotConfigured, ""},
        {"secret alone, wrong token", secret, false, "Bearer alice-token-0123456789ab", AdminAccess::Denied, ""},
    };
    for (const auto& tc : cases) {
        std::optional<std::string_view> header;
        if (tc.header) header = *tc.header;
        auto d = checkAdmin(tc.secret, tc.withTokens ? *tokens : std::vector<StaffToken>{}, header);
        EXPECT_EQ(d.Access, tc.access) << tc.name;
        EXPECT_EQ(d.Actor, tc.actor) << tc.name;
    }
}

// Tests for the referral code handlers. They run each handler alone in a new context, without the
// secret middleware in front, and then look at the answer and at the stored rows.
class AdminCodes : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        // The tests insert codes under fixed ids and compare whole listings, so rows left by an
        // earlier test would collide or appear in the answers.
        testsupport::truncateTables({"referral_codes", "referral_redemptions"});
    }
    // Not used by name. As a member it is built before SetUp and destroyed after the test body, so
    // it spans the table clearing as well as the test.
    testsupport::FreshPools pools;

    // Takes the query as the raw string, still percent-encoded, while params holds path values
    // already split by name. Each call starts with a fresh context, so only the database carries
    // state from one request to the next.
    static testsupport::FakeContext call(server::Handler h, std::string method, std::string body,
                                         std::map<std::string, std::string> params = {}, std::string query = "") {
        testsupport::FakeContext c;
        c.reqMethod = std::move(method);
        c.reqBody = std::move(body);
        c.params = std::move(params);
        c.reqQuery = std::move(query);
        c.run({std::move(h)});
        return c;
    }
    static testsupport::FakeContext create(std::string body) {
        return call(CreatePartnerReferralCode_HTTP, "POST", std::move(body));
    }
    static testsupport::FakeContext list(std::string query = "") {
        return call(ListReferralCodes_HTTP, "GET", "", {}, std::move(query));
    }
    static testsupport::FakeContext setActive(std::string id, std::string body) {
        return call(SetReferralCodeActive_HTTP, "PUT", std::move(body), {{"codeID", std::move(id)}});
    }
};

// Nullable text columns are read as "", so NULL and an empty string look alike here. The two
// nullable numbers stay optional, which keeps NULL apart from 0. The starting use count of -1
// differs from the counts the tests expect, so a row that was not read shows up.
struct CodeRow {
    std::string code, type, partner, createdBy;
    std::optional<int64_t> maxUses, fbID;
    int64_t useCount = -1;
    bool active = false;
};
// The scan arguments follow the order of the selected columns, so a column added to one must be
// added at the same place in the other.
CodeRow storedCode(int64_t id) {
    CodeRow r;
    auto st = testsupport::db()
                  ->queryRow("SELECT code, type, COALESCE(partner_name, ''), COALESCE(created_by, ''), max_uses, fbID, "
                             "use_count, active FROM referral_codes WHERE id = ?",
                             {id})
                  .scan(r.code, r.type, r.partner, r.createdBy, r.maxUses, r.fbID, r.useCount, r.active);
    // EXPECT, because gtest's ASSERT macros need a function returning void. After a failure the
    // caller gets the default values and its own checks go on.
    EXPECT_TRUE(st) << st.error().message;
    return r;
}

TEST_F(AdminCodes, CreateGeneratesAnActivePartnerCode) {
    auto c = create(R"({"partner_name":"  Food Partners  "})");
    ASSERT_EQ(c.answerStatus, 200) << c.answerBody;
    EXPECT_EQ(c.contentType, kJson);
    std::smatch m;
    // The whole body must match, so any extra field fails. The generated part is six characters
    // from an alphabet without I, L, O, 0 and 1. The raw string has the delimiter "re" because the
    // pattern itself contains a parenthesis followed by a quote.
    ASSERT_TRUE(std::regex_match(c.answerBody, m,
                                 std::regex(R"re(\{"code":"(PT-[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6})","id":(\d+)\})re")))
        << c.answerBody;
    // m refers into c.answerBody, so c has to stay alive and unchanged while the groups are read.
    auto row = storedCode(std::stoll(m[2]));
    EXPECT_EQ(row.code, m[1]);
    EXPECT_EQ(row.type, "partner");
    EXPECT_EQ(row.partner, "Food Partners");
    // No middleware ran in this call, so "staff" is also the name stored when nothing set an
    // actor.
    EXPECT_EQ(row.createdBy, "staff");
    EXPECT_EQ(row.maxUses, std::nullopt);
    EXPECT_EQ(row.fbID, std::nullopt);
    EXPECT_EQ(row.useCount, 0);
    EXPECT_TRUE(row.active);
}

TEST_F(AdminCodes, CreateAnswers) {
    struct Case {
        std::string body;
        int status;
        std::string answer;  // exact, or a prefix for 200
        // Checked for the accepted rows only; the refused ones leave it out.
        std::optional<int64_t> maxUses;
    };
    // The table is not cleared between rows, so each accepted row needs a code of its own or it
    // would answer 409. A given code is trimmed and upper-cased: " spring-24 " becomes SPRING-24.
    // A max_uses that is a whole number below 1 gets its own message, while "3" and 1.5 have the
    // wrong type and fall under the general one. The lengths are tried on both sides of each
    // limit: 200 and 201, 64 and 65.
    const Case cases[] = {
        {R"({"partner_name":"P","code":" spring-24 "})", 200, R"({"code":"SPRING-24","id":)", std::nullopt},
        {R"({"partner_name":"P","code":"x1","max_uses":null})", 200, R"({"code":"X1","id":)", std::nullopt},
        {R"({"partner_name":"P","code":"x2","max_uses":5})", 200, R"({"code":"X2","id":)", 5},
        {R"({"partner_name":"P","max_uses":0})", 400, R"({"error":"max_uses must be at least 1, or null for unlimited"})"},
        {R"({"partner_name":"P","max_uses":-3})", 400, R"({"error":"max_uses must be at least 1, or null for unlimited"})"},
        {R"({"partner_name":"   "})", 400, R"({"error":"partner_name is required"})"},
        {R"({"code":"ABC"})", 400, R"({"error":"partner_name is required"})"},
        {R"({"partner_name":"P","max_uses":"3"})", 400, R"({"error":"invalid request"})"},
        {R"({"partner_name":"P","max_uses":1.5})", 400, R"({"error":"invalid request"})"},
        {"", 400, R"({"error":"invalid request"})"},
        {"[1]", 400, R"({"error":"invalid request"})"},
        // The columns hold 200 characters of name and 64 of code.
        {R"({"partner_name":")" + std::string(200, 'p') + R"(","code":")" + std::string(64, 'L') + R"("})", 200,
         R"({"code":")" + std::string(64, 'L') + R"(","id":)", std::nullopt},
        {R"({"partner_name":")" + std::string(201, 'p') + R"("})", 400, R"({"error":"invalid request"})"},
        {R"({"partner_name":"P","code":")" + std::string(65, 'C') + R"("})", 400, R"({"error":"invalid request"})"},
    };
    for (const auto& tc : cases) {
        auto c = create(tc.body);
        EXPECT_EQ(c.answerStatus, tc.status) << tc.body;
        EXPECT_EQ(c.contentType, kJson) << tc.body;
        if (tc.status != 200) {
            EXPECT_EQ(c.answerBody, tc.answer) << tc.body;
            continue;
        }
        // Has to stop the test on a mismatch, since substr on the next line throws if the answer
        // is shorter than the prefix.
        ASSERT_TRUE(c.answerBody.starts_with(tc.answer)) << tc.body << " -> " << c.answerBody;
        // What remains after the prefix is the id and a closing brace; stoll reads the digits and
        // stops at the brace.
        auto id = std::stoll(c.answerBody.substr(tc.answer.size()));
        EXPECT_EQ(storedCode(id).maxUses, tc.maxUses) << tc.body;
    }
}

// The stored row differs from the request in type, partner and max_uses, so an insert that
// overwrote or merged on conflict would be seen. The request sends "taken" in lower case, which
// collides only after upper-casing.
TEST_F(AdminCodes, DuplicateCodeLeavesTheRowUntouched) {
    testsupport::execOrFail(
        "INSERT INTO referral_codes (id, code, type, fbID, partner_name, max_uses, use_count, active) "
        "VALUES (7, 'TAKEN', 'foodbank', 3, NULL, 10, 4, 0)");
    testsupport::LogCapture log;
    auto c = create(R"({"partner_name":"Someone","code":"taken","max_uses":2})");
    EXPECT_EQ(c.answerStatus, 409);
    EXPECT_EQ(c.answerBody, R"({"error":"that code already exists"})");
    // A taken code is an ordinary answer to the caller and must not be logged as a database error.
    EXPECT_EQ(log.all(), "");
    auto row = storedCode(7);
    EXPECT_EQ(row.type, "foodbank");
    // The stored name is NULL, which storedCode reads as "".
    EXPECT_EQ(row.partner, "");
    EXPECT_EQ(row.maxUses, 10);
    EXPECT_EQ(row.useCount, 4);
    EXPECT_FALSE(row.active);
}

TEST_F(AdminCodes, ListingCountsAndFilters) {
    // With no codes the key is still there and holds an empty array, not null.
    EXPECT_EQ(list().answerBody, R"({"codes":[]})");

    // Codes 1 and 3 share a creation time, so their order in the listing has to come from the id,
    // higher first. Code 1 has NULL and code 3 has '' for the partner name and creator; both must
    // be left out of the answer.
    testsupport::execOrFail(
        "INSERT INTO referral_codes (id, code, type, fbID, partner_name, max_uses, use_count, active, created_by, "
        "created_at) VALUES "
        "(1, 'FB-A', 'foodbank', 12, NULL, NULL, 4, 1, NULL, '2026-01-02 03:04:05'), "
        "(2, 'PT-B', 'partner', NULL, 'Partner B', 3, 0, 0, 'staff', '2026-01-03 00:00:00'), "
        "(3, 'PT-C', 'partner', NULL, '', 5, 1, 1, '', '2026-01-02 03:04:05')");
    testsupport::execOrFail(
        "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
        "referee_credit_cents, created_at) VALUES "
        "(1, 10, 'pending', 5000, 2500, NOW()), (1, 11, 'granted', 5000, 2500, NOW()), "
        "(1, 12, 'granted', 4000, 2000, NOW()), (1, 13, 'void', 5000, 2500, NOW()), "
        "(3, 14, 'pending', 0, 2500, NOW())");

    // The credit adds both sides of the granted redemptions: (5000 + 2500) + (4000 + 2000) =
    // 13500. The pending one is counted but adds no credit, and the void one appears in neither
    // count.
    const std::string fbA =
        R"({"id":1,"code":"FB-A","type":"foodbank","foodbank_id":12,"max_uses":null,"use_count":4,"active":true,)"
        R"("pending_count":1,"granted_count":2,"granted_credit_cents":13500,"created_at":"2026-01-02T03:04:05Z"})";
    const std::string ptB =
        R"({"id":2,"code":"PT-B","type":"partner","partner_name":"Partner B","max_uses":3,"use_count":0,)"
        R"("active":false,"pending_count":0,"granted_count":0,"granted_credit_cents":0,)"
        R"("created_at":"2026-01-03T00:00:00Z","created_by":"staff"})";
    const std::string ptC =
        R"({"id":3,"code":"PT-C","type":"partner","max_uses":5,"use_count":1,"active":true,"pending_count":1,)"
        R"("granted_count":0,"granted_credit_cents":0,"created_at":"2026-01-02T03:04:05Z"})";

    struct Case {
        std::string query;
        int status;
        std::string answer;
    };
    // An empty type filters nothing, the same as none at all. Spaces around the value are trimmed
    // but its case counts, so "Partner" is refused rather than giving an empty list.
    const Case cases[] = {
        {"", 200, R"({"codes":[)" + ptB + "," + ptC + "," + fbA + "]}"},
        {"type=partner", 200, R"({"codes":[)" + ptB + "," + ptC + "]}"},
        {"type=%20partner%20", 200, R"({"codes":[)" + ptB + "," + ptC + "]}"},
        {"type=foodbank", 200, R"({"codes":[)" + fbA + "]}"},
        {"type=", 200, R"({"codes":[)" + ptB + "," + ptC + "," + fbA + "]}"},
        {"type=Partner", 400, R"({"error":"type must be foodbank or partner"})"},
        {"type=all", 400, R"({"error":"type must be foodbank or partner"})"},
    };
    for (const auto& tc : cases) {
        auto c = list(tc.query);
        EXPECT_EQ(c.answerStatus, tc.status) << tc.query;
        EXPECT_EQ(c.contentType, kJson) << tc.query;
        EXPECT_EQ(c.answerBody, tc.answer) << tc.query;
    }
}

// The rows form one sequence: each starts from the state the row before it left, so they cannot be
// reordered or removed singly.
TEST_F(AdminCodes, SwitchingActive) {
    testsupport::execOrFail(
        "INSERT INTO referral_codes (id, code, type, use_count, active) VALUES (5, 'ON', 'partner', 0, 1), "
        "(6, 'OFF', 'partner', 0, 0)");
    auto active = [](int64_t id) { return storedCode(id).active; };
    struct Case {
        std::string id, body;
        int status;
        std::string answer;
        // Both codes are checked after each row, so a refused request that still wrote, or a write
        // to the wrong code, is noticed.
        bool on5, on6;  // afterwards
    };
    // Setting a code to the state it already has answers 200 and only the unknown id 99 answers
    // 404, so an update that changes nothing must not be taken for a missing row. The id has to be
    // a number from end to end: "+5" is read as 5, "5x" is refused. A body of null counts as an
    // object without the key, but an empty body is invalid.
    const Case cases[] = {
        {"6", R"({"active":false})", 200, "", true, false},   // already off
        {"5", "{}", 200, "", false, false},                    // missing key reads as false
        {"6", R"({"active":true})", 200, "", false, true},
        {"6", R"({"active":true})", 200, "", false, true},    // already on
        {"99", R"({"active":true})", 404, "", false, true},
        {"0", R"({"active":true})", 400, R"({"error":"invalid id"})", false, true},
        {"-5", R"({"active":true})", 400, R"({"error":"invalid id"})", false, true},
        {"five", R"({"active":true})", 400, R"({"error":"invalid id"})", false, true},
        {"5x", R"({"active":true})", 400, R"({"error":"invalid id"})", false, true},
        {"5", R"({"active":"yes"})", 400, R"({"error":"invalid request"})", false, true},
        {"5", "", 400, R"({"error":"invalid request"})", false, true},
        {"+5", "null", 200, "", false, true},
    };
    for (const auto& tc : cases) {
        auto c = setActive(tc.id, tc.body);
        EXPECT_EQ(c.answerStatus, tc.status) << tc.id << " " << tc.body;
        EXPECT_EQ(c.answerBody, tc.answer) << tc.id << " " << tc.body;
        EXPECT_EQ(active(5), tc.on5) << tc.id << " " << tc.body;
        EXPECT_EQ(active(6), tc.on6) << tc.id << " " << tc.body;
    }
}

}  // namespace
}  // namespace admin
