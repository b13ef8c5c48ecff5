// Quote submission end to end against the real database: the handler reads,
// prices and stores the quote with its hardware lines and referral
// redemption in one transaction, then hands the stored quote to the
// follow-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/background.hpp"
#include "common/current.hpp"
#include "common/env.hpp"
#include "database/database.hpp"
#include "followup/followup.hpp"
#include "quotes/handlers.hpp"
#include "quotes/http.hpp"
#include "quotes/quotes.hpp"
#include "support/db.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace quotes {
namespace {

using database::Null;
using database::Param;
using Hw = std::vector<std::pair<int64_t, int64_t>>;

// The catalogue of the worked example, with referral credits and an active
// financing provider.
pricing::PricingData pricing() {
    // Starter allows 100 families and Community 400, 80 volunteers and 2000 items, which decides
    // the package in the cases below. A redeemed code is worth 2500 cents to the referee and 5000
    // to the referrer. Provider 4 has consent version v3, the only version accepted as current.
    return pricing::PricingData(
        pricing::Config{{"outlier_min_families_for_ratio", "20"},
               {"outlier_items_per_family_max", "5"},
               {"outlier_items_message", "Please check the number of items."},
               {"referral_credit_referee_cents", "2500"},
               {"referral_credit_referrer_cents", "5000"},
               {"financing_section_enabled", "1"}},
        {pricing::Package{1, "Starter", "", 100, 25, 500, 4900, 49000, "", "", 1},
         pricing::Package{2, "Community", "", 400, 80, 2000, 9900, 99000, "", "", 2}},
        {pricing::HardwareItem{3, "SCN-1", "Barcode scanner", "", 12999, "", 1},
         pricing::HardwareItem{5, "LBL-2", "Label printer", "", 24950, "", 2}},
        {pricing::FinancingProvider{4, "Fund Co", "loans@example.com", "Q?", "I agree", "v3", ""}});
}

pricing::PricingSource fixed(pricing::PricingData pd = pricing()) {
    return [pd] { return common::Result<pricing::PricingData>(pd); };
}
// Submissions must survive this error: the quote is then saved without a price instead of being
// refused.
pricing::PricingSource unavailable() {
    return [] { return common::Result<pricing::PricingData>(common::fail(common::ErrorKind::Unavailable, "db down")); };
}

// One row of quote_requests as stored. The optional members are those the tests expect to be NULL
// in some cases, so that "no estimate" stays distinct from an estimate of 0. Flags are read as
// integers, 0 or 1.
struct StoredQuote {
    int64_t id = 0;
    std::string name, billing;
    std::optional<int64_t> packageID;
    int64_t custom = 0, financingHelp = 0;
    std::optional<int64_t> providerID;
    std::optional<database::TimePoint> consentAt;
    std::optional<std::string> consentVersion;
    std::optional<int64_t> estimateCents;
    std::optional<std::string> breakdown;
    int64_t countsConfirmed = 0;
    std::string status;
    std::optional<int64_t> referralCodeID;
};

// Rows come back in id order, so a test that submits twice finds its first quote at index 0. A
// failed query is recorded as a test failure and gives an empty list.
std::vector<StoredQuote> storedQuotes() {
    std::vector<StoredQuote> out;
    auto rows = testsupport::db()->query(
        "SELECT id, name, billing_frequency, package_id, custom_quote_required, financing_help, "
        "financing_provider_id, financing_consent_at, financing_consent_version, estimate_value_cents, "
        "estimate_breakdown, counts_confirmed, status, referral_code_id FROM quote_requests ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return out;
    while (rows->next()) {
        StoredQuote q;
        // The arguments follow the order of the columns in the SELECT above; adding or moving a
        // column means changing both.
        auto st = rows->scan(q.id, q.name, q.billing, q.packageID, q.custom, q.financingHelp, q.providerID,
                             q.consentAt, q.consentVersion, q.estimateCents, q.breakdown, q.countsConfirmed,
                             q.status, q.referralCodeID);
        EXPECT_TRUE(st) << st.error().message;
        out.push_back(q);
    }
    return out;
}

// Ordering by the row id returns the lines in the order they were inserted, which lets the tests
// check the order as well as the content.
Hw storedHardware(int64_t quoteID) {
    Hw out;
    auto rows = testsupport::db()->query(
        "SELECT hardware_id, qty FROM quote_request_hardware WHERE quote_request_id = ? ORDER BY id", {quoteID});
    EXPECT_TRUE(rows);
    while (rows && rows->next()) {
        int64_t id = 0, qty = 0;
        EXPECT_TRUE(rows->scan(id, qty));
        out.emplace_back(id, qty);
    }
    return out;
}

// Starts at -1 so that a failed read cannot pass for an empty table. The table name is joined into
// the statement because a name cannot be bound as a parameter; callers pass literals.
int64_t count(std::string_view table) {
    int64_t n = -1;
    auto st = testsupport::db()->queryRow("SELECT COUNT(*) FROM " + std::string(table)).scan(n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
}

int64_t useCount(int64_t codeID) {
    int64_t n = -1;
    EXPECT_TRUE(testsupport::db()->queryRow("SELECT use_count FROM referral_codes WHERE id = ?", {codeID}).scan(n));
    return n;
}

// The credits are those written on the redemption row itself, so they can be compared with the
// configured amounts.
struct Redemption {
    int64_t codeID = 0, quoteID = 0;
    std::string status;
    int64_t referrer = 0, referee = 0;
};

std::vector<Redemption> redemptions() {
    std::vector<Redemption> out;
    auto rows = testsupport::db()->query(
        "SELECT code_id, quote_request_id, status, referrer_credit_cents, referee_credit_cents FROM "
        "referral_redemptions ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->next()) {
        Redemption r;
        EXPECT_TRUE(rows->scan(r.codeID, r.quoteID, r.status, r.referrer, r.referee));
        out.push_back(r);
    }
    return out;
}

// Inserts a code with a chosen starting use count, so a test can begin with one that is used up or
// at the edge of its range. No value for maxUses means no limit. A partner code gets a partner
// name, other types get NULL. Returns 0 if the insert fails, after recording the failure.
int64_t insertCode(const std::string& code, const std::string& type, std::optional<int64_t> fbID,
                   std::optional<int64_t> maxUses, int64_t useCount, bool active) {
    auto r = testsupport::db()->exec(
        "INSERT INTO referral_codes (code, type, fbID, partner_name, max_uses, use_count, active) VALUES (?, ?, ?, ?, "
        "?, ?, ?)",
        {code, type, database::opt(fbID), type == "partner" ? Param(std::string("Partner Org")) : Param(Null{}),
         database::opt(maxUses), useCount, int64_t{active ? 1 : 0}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->lastInsertId : 0;
}

// Runs the submission handler on its own, without routing. By the time it returns, the answer is
// in the context, but a follow-up may still be running in the background.
testsupport::FakeContext submit(const std::string& body, const pricing::PricingSource& src = fixed(),
                                std::optional<std::string> idempotencyKey = std::nullopt) {
    testsupport::FakeContext c;
    c.reqMethod = "PUT";
    c.reqPath = "/api/quote";
    c.reqBody = body;
    // No value sends no header at all, while an empty string sends an empty header; the handler
    // treats the two differently.
    if (idempotencyKey) c.reqHeaders["Idempotency-Key"] = *idempotencyKey;
    c.run({[&](server::Context& ctx) { server::answer(ctx, requestQuote(ctx, src)); }});
    return c;
}

// Gives each test empty tables, and leaves neither a running follow-up nor a hook behind for the
// next one.
class SubmitDB : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables(
            {"quote_requests", "quote_request_hardware", "referral_codes", "referral_redemptions", "foodbank"});
    }
    void TearDown() override {
        // Follow-ups a test started may still run its hook, which can hold
        // references to the test's locals: they end before the test does.
        common::drainBackground(std::chrono::seconds(10));
        // Comes after the drain: the hook belongs to the finished test and must not be called for
        // a later test's quotes.
        setFollowUpHook(nullptr);
    }
};

// Follows each body from request to stored rows, checking the cleaned hardware lines, the
// normalised billing frequency and the price together.
TEST_F(SubmitDB, StoresTheSanitisedPricedQuote) {
    struct Case {
        const char* name;
        std::string body;
        pricing::PricingSource pricing;
        Hw hardware;
        const char* billing;
        std::optional<int64_t> packageID;
        std::optional<int64_t> estimateCents;
        int64_t custom;
        int64_t countsConfirmed;
    };
    // The first case keeps two of item 3, giving 4900 + 25998 = 30898. A zero quantity does not
    // reserve its id, so item 5 with 0 and then 2 is stored as 2. "annual" is not a known
    // frequency and becomes monthly. The custom quote has no package, so its estimate is the
    // hardware alone. Without prices there is no catalogue to check ids against, so item 9 stays,
    // though its repeat and the negative quantity still go.
    const Case cases[] = {
        {"repeats and zero quantities dropped",
         R"({"hardware":[{"hardware_id":3,"qty":2},{"hardware_id":3,"qty":5},{"hardware_id":5,"qty":0}]})", fixed(),
         {{3, 2}}, "monthly", 1, 4900 + 25998, 0, 0},
        {"worked example", R"({"numberOfFamilies":150,"numberOfVolunteers":30,"numberOfItems":900,
            "billingFrequency":"  Yearly ","countsConfirmed":true,"hardware":[{"hardware_id":3,"qty":2},
            {"hardware_id":5,"qty":0},{"hardware_id":3,"qty":1},{"hardware_id":9,"qty":4},{"hardware_id":5,"qty":1}]})",
         fixed(), {{3, 2}, {5, 1}}, "yearly", 2, 149948, 0, 1},
        {"first kept occurrence wins", R"({"hardware":[{"hardware_id":5,"qty":0},{"hardware_id":5,"qty":2}]})",
         fixed(), {{5, 2}}, "monthly", 1, 4900 + 49900, 0, 0},
        {"confirmed counts without warning", R"({"numberOfFamilies":10,"countsConfirmed":true,"billingFrequency":"annual"})",
         fixed(), {}, "monthly", 1, 4900, 0, 0},
        {"custom quote", R"({"numberOfFamilies":5000,"hardware":[{"hardware_id":5,"qty":1}]})", fixed(), {{5, 1}},
         "monthly", std::nullopt, 24950, 1, 0},
        {"unpriced keeps unknown ids", R"({"countsConfirmed":true,"billingFrequency":"YEARLY",
            "hardware":[{"hardware_id":9,"qty":4},{"hardware_id":9,"qty":1},{"hardware_id":3,"qty":-1}]})",
         unavailable(), {{9, 4}}, "yearly", std::nullopt, std::nullopt, 0, 1},
        {"empty document", "{}", fixed(), {}, "monthly", 1, 4900, 0, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The table loop runs inside one test, so SetUp does not run between cases; without this
        // the check for exactly one stored quote would fail from the second case on.
        testsupport::truncateTables({"quote_requests", "quote_request_hardware"});
        testsupport::LogCapture log;
        auto c = submit(tc.body, tc.pricing);
        EXPECT_EQ(c.answerStatus, 200);
        EXPECT_EQ(c.answerBody, R"({"referral_applied":false})");
        auto stored = storedQuotes();
        ASSERT_EQ(stored.size(), 1u);
        const auto& q = stored[0];
        EXPECT_EQ(q.status, "new");
        EXPECT_EQ(q.billing, tc.billing);
        EXPECT_EQ(q.packageID, tc.packageID);
        EXPECT_EQ(q.estimateCents, tc.estimateCents);
        EXPECT_EQ(q.custom, tc.custom);
        EXPECT_EQ(q.countsConfirmed, tc.countsConfirmed);
        // The breakdown and the estimate are stored together or not at all; an unpriced quote has
        // NULL in both.
        EXPECT_EQ(q.breakdown.has_value(), tc.estimateCents.has_value());
        if (q.breakdown) {
            EXPECT_TRUE(q.breakdown->starts_with(R"({"currency":"CAD")")) << *q.breakdown;
            // The total must be the last member, right before the closing brace.
            EXPECT_TRUE(q.breakdown->ends_with(",\"total_cents\":" + std::to_string(*tc.estimateCents) + "}"))
                << *q.breakdown;
            // The worked example does raise a warning, at 900 / 150 = 6 items per family, but
            // warnings are kept out of the stored breakdown.
            EXPECT_EQ(q.breakdown->find("warnings"), std::string::npos);
        }
        EXPECT_EQ(storedHardware(q.id), tc.hardware);
        EXPECT_EQ(q.referralCodeID, std::nullopt);
    }
}

// The route handler prices with the snapshot it is given.
TEST_F(SubmitDB, RouteHandler) {
    // The cache is filled by a loader that returns a fixed snapshot, and the source passed below
    // shares ownership of it.
    auto cache = std::make_shared<pricing::PricingCache>(
        [snapshot = pricing()] { return common::Result<pricing::PricingData>(snapshot); });
    testsupport::FakeContext c;
    c.reqBody = R"({"numberOfFamilies":150,"hardware":[{"hardware_id":5,"qty":1}]})";
    c.run({[&](server::Context& ctx) { RequestQuote_HTTP(ctx, [cache] { return cache->Load(); }); }});
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, R"({"referral_applied":false})");
    auto stored = storedQuotes();
    ASSERT_EQ(stored.size(), 1u);
    // 150 families need Community, at 9900 a month by default, plus one label printer at 24950:
    // 34850 in total.
    EXPECT_EQ(stored[0].estimateCents, 9900 + 24950);
}

// The provider and consent version are checked against the pricing data. When that cannot be
// loaded nothing can be confirmed, so the request for help, the provider and the consent are all
// dropped while the quote itself is kept.
TEST_F(SubmitDB, UnpricedQuoteIsLoggedAndDropsFinancing) {
    testsupport::LogCapture log;
    auto c = submit(R"({"name":"Ann","financingHelp":true,"financingConsent":true,"financingProviderId":4,
                        "financingConsentVersion":"v3"})",
                    unavailable());
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Error loading pricing data for quote submission, saving unpriced. Error db down\n"});
    auto stored = storedQuotes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Ann");
    EXPECT_EQ(stored[0].financingHelp, 0);
    EXPECT_EQ(stored[0].providerID, std::nullopt);
    EXPECT_EQ(stored[0].consentAt, std::nullopt);
}

TEST_F(SubmitDB, FinancingConsentIsStoredOnlyWhenCurrent) {
    const char* base = R"({"financingHelp":true,"financingConsent":true,"financingProviderId":4,"financingConsentVersion":)";
    // Set back by one second so that a stored time with less precision than the local clock still
    // compares as later.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(submit(std::string(base) + R"("v3"})").answerStatus, 200);
    // Opened after the first submission, so that it holds only what the outdated consent logs.
    testsupport::LogCapture log;
    // Versions are compared exactly: V3 is not v3, so this consent counts as given for another
    // text.
    EXPECT_EQ(submit(std::string(base) + R"("V3"})").answerStatus, 200);
    EXPECT_TRUE(log.contains("(shown \"V3\", current \"v3\")"));
    auto stored = storedQuotes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].financingHelp, 1);
    EXPECT_EQ(stored[0].providerID, 4);
    EXPECT_EQ(stored[0].consentVersion, "v3");
    ASSERT_TRUE(stored[0].consentAt);
    EXPECT_GT(*stored[0].consentAt, before);
    // Stale consent: help and provider kept, consent not recorded.
    EXPECT_EQ(stored[1].financingHelp, 1);
    EXPECT_EQ(stored[1].providerID, 4);
    EXPECT_EQ(stored[1].consentVersion, std::nullopt);
    EXPECT_EQ(stored[1].consentAt, std::nullopt);
}

// Pricing is unavailable on purpose. Were it available, the server's own package and estimate
// would be stored, and could hide values taken from the body.
TEST_F(SubmitDB, ServerSideKeysInTheBodyAreIgnored) {
    auto c = submit(R"({"id":999,"ID":999,"estimate":{"total_cents":1},"priced":true,"packageID":2,
                        "customQuoteRequired":true,"financingVersion":"v3",
                        "financingConsentStale":true,"warnings":[],"referralApplied":true})",
                    unavailable());
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, R"({"referral_applied":false})");
    auto stored = storedQuotes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].id, 999);
    EXPECT_EQ(stored[0].packageID, std::nullopt);
    EXPECT_EQ(stored[0].custom, 0);
    EXPECT_EQ(stored[0].estimateCents, std::nullopt);
    EXPECT_EQ(stored[0].providerID, std::nullopt);
    EXPECT_EQ(stored[0].consentVersion, std::nullopt);
}

// Each case starts from the same two food banks and five codes and submits one quote. A code that
// cannot be redeemed never blocks the submission: the quote is stored, the answer is 200, and only
// referral_applied tells the difference.
TEST_F(SubmitDB, ReferralOutcomes) {
    struct Case {
        const char* name;
        const char* code;
        const char* foodBankName;
        const char* email;
        bool applied;
        std::optional<std::pair<int64_t, int64_t>> credits;  // (referrer, referee) of the redemption
        const char* usedCode;                                // the code redeemed, whose use_count goes up by one
        std::string log;
        pricing::PricingSource pricing = fixed();
    };
    const std::string selfLine = "Rejected self-referral attempt on quote from ";
    // " fb-open " matches FB-OPEN because codes are trimmed and compared in upper case. Food bank
    // 7 is recognised as the code's own owner by its name, ignoring case and outer blanks, or by
    // its e-mail domain. gmail.com is shared by unrelated people, so a match there is ignored. The
    // partner code redeems even though the submitted name equals its partner name, and earns no
    // referrer credit. Without pricing data both credits are 0, yet the use still counts.
    const Case cases[] = {
        {"no code", "", "New Bank", "a@newbank.org", false, std::nullopt, nullptr, ""},
        {"blank code", " \t ", "New Bank", "a@newbank.org", false, std::nullopt, nullptr, ""},
        {"redeemed, typed loosely", " fb-open ", "New Bank", "a@newbank.org", true, std::pair{5000, 2500}, "FB-OPEN",
         ""},
        {"unknown", "NOPE", "New Bank", "a@newbank.org", false, std::nullopt, nullptr, ""},
        {"inactive", "FB-OFF", "New Bank", "a@newbank.org", false, std::nullopt, nullptr, ""},
        {"used up", "FB-USED", "New Bank", "a@newbank.org", false, std::nullopt, nullptr, ""},
        {"self-referral by name", "fb-open", " hope PANTRY ", "a@newbank.org", false, std::nullopt, nullptr,
         selfLine + "\" hope PANTRY \" using code \"FB-OPEN\"\n"},
        {"self-referral by company domain", "FB-OPEN", "New Bank", "new@HopePantry.CA", false, std::nullopt, nullptr,
         selfLine + "\"New Bank\" using code \"FB-OPEN\"\n"},
        {"same free-mail domain is no self-referral", "FB-GMAIL", "New Bank", "someone@gmail.com", true,
         std::pair{5000, 2500}, "FB-GMAIL", ""},
        {"partner code: no referrer credit, no owner check", "PT-PARTNER", "Partner Org", "x@partner.org", true,
         std::pair{0, 2500}, "PT-PARTNER", ""},
        {"no pricing data: credits 0, still redeemed", "FB-OPEN", "New Bank", "a@newbank.org", true,
         std::pair{0, 0}, "FB-OPEN", "Error loading pricing data for quote submission, saving unpriced. Error db down\n",
         unavailable()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testsupport::truncateTables(
            {"quote_requests", "quote_request_hardware", "referral_codes", "referral_redemptions", "foodbank"});
        // The ids are set by hand because the codes inserted below name 7 and 8 as their owners.
        testsupport::execOrFail(
            "INSERT INTO foodbank (id, Name, Email) VALUES (7, 'Hope Pantry', 'boss@hopepantry.ca'), "
            "(8, 'Other Bank', 'owner@gmail.com')");
        // FB-USED begins with its single use spent, while FB-GMAIL allows five; the ids are kept
        // so that the use counts can be compared afterwards.
        std::map<std::string, int64_t> ids{
            {"FB-OPEN", insertCode("FB-OPEN", "foodbank", 7, std::nullopt, 0, true)},
            {"FB-OFF", insertCode("FB-OFF", "foodbank", 7, std::nullopt, 0, false)},
            {"FB-USED", insertCode("FB-USED", "foodbank", 7, 1, 1, true)},
            {"FB-GMAIL", insertCode("FB-GMAIL", "foodbank", 8, 5, 0, true)},
            {"PT-PARTNER", insertCode("PT-PARTNER", "partner", std::nullopt, std::nullopt, 0, true)},
        };
        testsupport::LogCapture log;
        // Serialising through the JSON library escapes the tab in the blank code, which would be
        // invalid inside a hand-written JSON string.
        boost::json::object body{{"foodBankName", tc.foodBankName}, {"email", tc.email}, {"referralCode", tc.code}};
        auto c = submit(boost::json::serialize(body), tc.pricing);
        EXPECT_EQ(c.answerStatus, 200);
        EXPECT_EQ(c.answerBody, tc.applied ? R"({"referral_applied":true})" : R"({"referral_applied":false})");

        auto stored = storedQuotes();
        ASSERT_EQ(stored.size(), 1u);
        auto reds = redemptions();
        // A redemption row and the quote's referral_code_id go together: both are present for a
        // redeemed code and both are missing otherwise.
        if (tc.credits) {
            ASSERT_EQ(reds.size(), 1u);
            EXPECT_EQ(reds[0].codeID, ids.at(tc.usedCode));
            EXPECT_EQ(reds[0].quoteID, stored[0].id);
            EXPECT_EQ(reds[0].status, "pending");
            EXPECT_EQ(std::pair(reds[0].referrer, reds[0].referee), *tc.credits);
            EXPECT_EQ(stored[0].referralCodeID, ids.at(tc.usedCode));
        } else {
            EXPECT_TRUE(reds.empty());
            EXPECT_EQ(stored[0].referralCodeID, std::nullopt);
        }
        // Checks the codes that were not used too, so an update that touched more than one row
        // would be noticed. FB-USED is expected to stay at 1.
        for (const auto& [code, id] : ids) {
            int64_t before = code == "FB-USED" ? 1 : 0;
            bool used = tc.usedCode && code == tc.usedCode;
            EXPECT_EQ(useCount(id), before + (used ? 1 : 0)) << code;
        }
        if (tc.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.all();
        } else {
            // In the self-referral lines the food bank name appears as typed, blanks included, but
            // the code in its normalised form.
            EXPECT_EQ(log.lines(), std::vector<std::string>{tc.log});
        }
    }
}

// Ten submissions compete for a code with one use left. Losing the race must cost only the credit:
// all ten quotes and their hardware lines are stored, and exactly one redemption exists.
TEST_F(SubmitDB, ConcurrentSubmissionsRedeemALastUseOnce) {
    const int64_t codeID = insertCode("PT-ONCE", "partner", std::nullopt, 1, 0, true);
    constexpr int kRequests = 10;
    // Sized in advance so that each thread writes to an element of its own; growing the vector
    // while threads run would invalidate their references.
    std::vector<testsupport::FakeContext> answers(kRequests);
    std::latch start(kRequests);
    std::vector<std::thread> threads;
    auto src = fixed();
    for (int i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto& c = answers[i];
            c.reqBody = R"({"referralCode":"pt-once","hardware":[{"hardware_id":3,"qty":1}]})";
            // Holds each thread until all ten have arrived, which makes the submissions overlap as
            // much as possible.
            start.arrive_and_wait();
            c.run({[&](server::Context& ctx) { server::answer(ctx, requestQuote(ctx, src)); }});
        });
    }
    for (auto& t : threads) t.join();

    int applied = 0;
    for (const auto& c : answers) {
        EXPECT_EQ(c.answerStatus, 200) << c.answerBody;
        if (c.answerBody == R"({"referral_applied":true})") ++applied;
        else EXPECT_EQ(c.answerBody, R"({"referral_applied":false})");
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(useCount(codeID), 1);
    EXPECT_EQ(redemptions().size(), 1u);
    EXPECT_EQ(count("quote_requests"), kRequests);
    EXPECT_EQ(count("quote_request_hardware"), kRequests);
}

TEST_F(SubmitDB, FailureInsideTheTransactionLeavesNoTrace) {
    const int64_t codeID = insertCode("FB-OPEN", "partner", std::nullopt, std::nullopt, 0, true);
    // Saved without the handler's sanitising: the second hardware row breaks
    // the quantity check after the quote row and the first line were written.
    Quote q;
    q.Name = "Ann";
    q.ReferralCode = "FB-OPEN";
    q.Hardware = {{3, 2}, {5, 0}};
    // An empty config is enough here: the save takes only referral amounts from it, and it fails
    // before a redemption can be kept.
    auto st = SaveQuote_DB(q, pricing::Config{});
    ASSERT_FALSE(st);
    // The flag on the caller's object must not claim a redemption that was undone.
    EXPECT_FALSE(q.ReferralApplied);
    EXPECT_EQ(count("quote_requests"), 0);
    EXPECT_EQ(count("quote_request_hardware"), 0);
    EXPECT_EQ(count("referral_redemptions"), 0);
    EXPECT_EQ(useCount(codeID), 0);
}

TEST_F(SubmitDB, FailedRedemptionRollsBackAndAnswers500) {
    // The use counter cannot go past the column's range: the redemption fails
    // after the quote, its hardware and the counter update were written.
    const int64_t codeID = insertCode("FB-FULL", "partner", std::nullopt, std::nullopt, 2147483647, true);
    // Atomic because the hook may be called from a background thread while this one goes on.
    std::atomic<bool> followed{false};
    setFollowUpHook([&](const Quote&, const pricing::PricingData&, const FollowUpState&) { followed = true; });
    testsupport::LogCapture log;
    auto c = submit(R"({"referralCode":"fb-full","hardware":[{"hardware_id":3,"qty":1},{"hardware_id":5,"qty":1}]})");
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(c.contentType, "");
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    // The client gets an empty 500, and the cause goes to the log in a single line.
    EXPECT_TRUE(log.lines()[0].starts_with("Error saving quote. Error ")) << log.all();
    EXPECT_EQ(count("quote_requests"), 0);
    EXPECT_EQ(count("quote_request_hardware"), 0);
    EXPECT_EQ(count("referral_redemptions"), 0);
    EXPECT_EQ(useCount(codeID), 2147483647);
    // Wait before looking at the flag. Otherwise a follow-up started by mistake might simply not
    // have run yet, and the check would pass.
    EXPECT_TRUE(common::drainBackground(std::chrono::seconds(5)));
    EXPECT_FALSE(followed);
}

// The follow-up must see what storing added, the new id and the applied referral, as well as the
// price and warnings worked out before.
TEST_F(SubmitDB, FollowUpGetsTheStoredQuoteAndSnapshot) {
    insertCode("PT-OPEN", "partner", std::nullopt, std::nullopt, 0, true);
    std::promise<std::pair<Quote, pricing::PricingData>> received;
    // The values are copied into the promise because the references are only known to be valid
    // during the call. A second call would throw, since a promise can be set once.
    setFollowUpHook([&](const Quote& q, const pricing::PricingData& pd, const FollowUpState&) {
        received.set_value({q, pd});
    });
    const pricing::PricingData snapshot = pricing();
    auto c = submit(R"({"name":"Ann","referralCode":"PT-OPEN","numberOfFamilies":150,"numberOfItems":900,
                        "hardware":[{"hardware_id":3,"qty":2}]})",
                    fixed(snapshot));
    ASSERT_EQ(c.answerStatus, 200);
    // Taking the future after the value may already have been set is fine, as the shared state
    // keeps it.
    auto fut = received.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [q, pd] = fut.get();
    auto stored = storedQuotes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(q.ID, stored[0].id);
    EXPECT_NE(q.ID, 0);
    EXPECT_TRUE(q.ReferralApplied);
    EXPECT_TRUE(q.Priced);
    // Community at 9900 a month plus two scanners at 12999 each gives 35898.
    EXPECT_EQ(q.EstimateTotalCents(), 9900 + 25998);
    EXPECT_EQ(q.PackageID, 2);
    // 900 items for 150 families is 6 per family, above the configured 5.
    ASSERT_EQ(q.Warnings.size(), 1u);
    EXPECT_EQ(q.Warnings[0].Code, "items_per_family");
    EXPECT_EQ(q.Name, "Ann");
    EXPECT_EQ(pd.Config, snapshot.Config);  // the very snapshot the quote was priced with
    EXPECT_EQ(pd.Packages, snapshot.Packages);
}

// The body is valid JSON, but 9223372036854775807 x 12999 does not fit 64 bits. This is treated as
// bad input with a 400 and not as a pricing outage, which would have stored the quote unpriced.
TEST_F(SubmitDB, OverflowingAmountsAreUnreadable) {
    testsupport::LogCapture log;
    auto c = submit(R"({"hardware":[{"hardware_id":3,"qty":9223372036854775807}]})");
    EXPECT_EQ(c.answerStatus, 400);
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error parsing quote. Error estimate overflows\n"});
    EXPECT_EQ(count("quote_requests"), 0);
}

// Each text at its column's size is stored; one character more is invalid
// input, refused before pricing or any database work.
TEST_F(SubmitDB, TextsLongerThanTheirColumnsAreRefused) {
    struct Case {
        const char* key;
        size_t limit;
    };
    // The keys are the request's own spelling, since they are also put into the body and expected
    // in the log message. The limits count characters and have to match the column sizes.
    const Case cases[] = {{"name", 300}, {"email", 320}, {"phone", 100}, {"foodBankName", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // "é" is two bytes but one character, as the column counts.
        std::string fits;
        // For name this gives 300 characters in 600 bytes, so a limit counted in bytes would
        // refuse it.
        for (size_t i = 0; i < c.limit; ++i) fits += "\u00e9";
        EXPECT_EQ(submit(std::string(R"({")") + c.key + R"(":")" + fits + "\"}").answerStatus, 200);

        testsupport::LogCapture log;
        bool priced = false;
        // The source records whether it was called; it must not be, because the length is checked
        // before prices are loaded.
        auto r = submit(std::string(R"({")") + c.key + R"(":")" + std::string(c.limit + 1, 'a') + "\"}", [&] {
            priced = true;
            return common::Result<pricing::PricingData>(pricing());
        });
        EXPECT_EQ(r.answerStatus, 400);
        EXPECT_EQ(r.answerBody, "");
        EXPECT_FALSE(priced);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{fmt::format("Error parsing quote. Error {} is longer than {} characters\n", c.key, c.limit)});
    }
    // One row per key, from the texts that fit; the four that were too long left nothing.
    EXPECT_EQ(count("quote_requests"), 4);
}

TEST_F(SubmitDB, FailedRollbackIsLogged) {
    const int64_t codeID = insertCode("PT-LOCK", "partner", std::nullopt, std::nullopt, 0, true);
    // Hold the code's row so that the save waits in its counter update, then
    // cut the saving connection: both the update and the rollback fail.
    auto holder = testsupport::db()->begin();
    ASSERT_TRUE(holder) << holder.error().message;
    int64_t locked = 0;
    // FOR UPDATE locks the row until the holder's transaction ends, so the save blocks when it
    // tries to raise the use count.
    ASSERT_TRUE(holder->queryRow("SELECT id FROM referral_codes WHERE id = ? FOR UPDATE", {codeID}).scan(locked));

    testsupport::LogCapture log;
    // The async policy is needed: a deferred call would not start until the future is read, and
    // the loop below would wait for nothing.
    auto saved = std::async(std::launch::async, [] {
        Quote q;
        q.ReferralCode = "PT-LOCK";
        return SaveQuote_DB(q, pricing::Config{});
    });
    std::optional<int64_t> waiting;
    // Polls up to 200 times at 25 ms, about 5 seconds, and stops as soon as the blocked statement
    // is seen.
    for (int i = 0; i < 200 && !waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        int64_t id = 0;
        // Finds the saving connection by the text of the statement it is running. The pattern must
        // match the beginning of the save's counter update, so rewording that statement means
        // changing it here too.
        if (testsupport::db()
                ->queryRow("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                           "INFO LIKE 'UPDATE referral_codes SET use_count = use_count + 1%'")
                .scan(id)) {
            waiting = id;
        }
    }
    ASSERT_TRUE(waiting) << "the save never reached the counter update";
    // Ends the connection on the server side, so the rollback that follows the failed update has
    // no connection to run on.
    testsupport::execOrFail("KILL CONNECTION " + std::to_string(*waiting));
    ASSERT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(saved.get());
    EXPECT_EQ(log.count("Error rolling back quote transaction. Error "), 1u) << log.all();
    // Releases the lock first. The server undoes the work of the killed connection by itself,
    // which is why no quote is left even though the explicit rollback failed.
    ASSERT_TRUE(holder->rollback());
    EXPECT_EQ(count("quote_requests"), 0);
    EXPECT_EQ(useCount(codeID), 0);
}

// Needs no database fixture, because these bodies are refused before prices are loaded or anything
// is stored.
TEST(Submit, UnreadableBody) {
    for (const char* body : {"", "not json", R"({"numberOfFamilies":"many"})", "[1]"}) {
        testsupport::LogCapture log;
        bool loaded = false;
        auto c = submit(body, [&] {
            loaded = true;
            return common::Result<pricing::PricingData>(pricing());
        });
        EXPECT_EQ(c.answerStatus, 400) << body;
        EXPECT_EQ(c.answerBody, "") << body;
        EXPECT_FALSE(loaded) << body;
        ASSERT_EQ(log.lines().size(), 1u) << body;
        EXPECT_TRUE(log.lines()[0].starts_with("Error parsing quote. Error ")) << log.all();
    }
}

TEST(Submit, SanitizeHardwareSelections) {
    // Only the first entry with a positive quantity counts for each id, and the result follows the
    // order of those entries. {3,2} is kept and both later 3s are repeats. {4,0} and {5,-1} are
    // dropped without claiming their ids, so {5,1} and then {4,3} are kept: 3, 5, 4.
    std::vector<pricing::HardwareSelection> in{{3, 2}, {3, 5}, {4, 0}, {5, -1}, {5, 1}, {4, 3}, {3, 1}};
    auto out = sanitizeHardwareSelections(in);
    Hw got;
    // Copied into plain pairs so that the lists can be compared with one check.
    for (const auto& s : out) got.emplace_back(s.HardwareID, s.Qty);
    EXPECT_EQ(got, (Hw{{3, 2}, {5, 1}, {4, 3}}));
}

// A submission with an Idempotency-Key is stored once: a repeat with the
// same body gets the first answer and stores, redeems and follows up
// nothing; the same key with another body is refused.
TEST_F(SubmitDB, ARepeatedSubmissionIsStoredOnce) {
    insertCode("PT-OPEN", "partner", std::nullopt, std::nullopt, 0, true);
    std::atomic<int> followUps{0};
    setFollowUpHook([&](const Quote&, const pricing::PricingData&, const FollowUpState&) { ++followUps; });
    const std::string body = R"({"name":"Ann","email":"ann@example.com","referralCode":"PT-OPEN"})";
    const std::string key = "3f2c9a1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> key;
        int status;
        std::string answer;
        int64_t rows;  // quotes stored afterwards
    };
    const std::string badKey = R"({"error":"Idempotency-Key must be 1 to 100 visible ASCII characters"})";
    // The cases build on each other and must stay in this order, as the row count is cumulative.
    // One added blank makes another body, although the JSON means the same, and gives 422. 100
    // characters is the longest key accepted. An empty header is an error, while a missing one
    // turns the protection off, so identical bodies are then stored again.
    const Case cases[] = {
        {"first", body, key, 200, R"({"referral_applied":true})", 1},
        {"repeat: the first answer", body, key, 200, R"({"referral_applied":true})", 1},
        {"same key, another body", body + " ", key, 422,
         R"({"error":"this Idempotency-Key was sent before with another request body"})", 1},
        {"another key: a new quote (the code is used once per food bank)", body, "other-key", 200,
         R"({"referral_applied":true})", 2},
        {"empty key", body, "", 400, badKey, 2},
        {"101 characters", body, std::string(101, 'k'), 400, badKey, 2},
        {"a control character", body, "key\x01", 400, badKey, 2},
        {"a blank", body, "a key", 400, badKey, 2},
        {"100 characters", body, std::string(100, 'k'), 200, R"({"referral_applied":true})", 3},
        {"no key: stored again", body, std::nullopt, 200, R"({"referral_applied":true})", 4},
        {"no key: and again", body, std::nullopt, 200, R"({"referral_applied":true})", 5},
    };
    for (const auto& c : cases) {
        auto answer = submit(c.body, fixed(), c.key);
        EXPECT_EQ(answer.answerStatus, c.status) << c.name;
        EXPECT_EQ(answer.answerBody, c.answer) << c.name;
        EXPECT_EQ(count("quote_requests"), c.rows) << c.name;
    }
    // The follow-ups run in the background, so their number is final only after this.
    common::drainBackground(std::chrono::seconds(10));
    // Five quotes were stored: the first, the one with another key, the one with the 100-character
    // key and the two without a key. The repeat and the refusals add neither a follow-up nor a
    // redemption.
    EXPECT_EQ(followUps.load(), 5);
    EXPECT_EQ(count("referral_redemptions"), 5);

    // Keys of quotes stored more than a day ago are forgotten.
    testsupport::execOrFail("UPDATE quote_requests SET created_at = created_at - INTERVAL 25 HOUR WHERE idempotency_key = ?",
                            {key});
    ASSERT_TRUE(dropExpiredIdempotencyKeys_DB());
    // The same key and body that gave a repeated answer above now store a sixth quote, because the
    // key is no longer held against them.
    EXPECT_EQ(submit(body, fixed(), key).answerStatus, 200);
    EXPECT_EQ(count("quote_requests"), 6);
}

TEST_F(SubmitDB, ConcurrentRepeatsStoreOneQuote) {
    // Replaces the real follow-up with one that does nothing, as only storing matters here.
    setFollowUpHook([](const Quote&, const pricing::PricingData&, const FollowUpState&) {});
    constexpr int kRepeats = 8;
    std::latch start(kRepeats);
    std::vector<std::thread> threads;
    // Guards the status map, which the threads share.
    std::mutex mu;
    std::map<int, int> statuses;
    for (int i = 0; i < kRepeats; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto c = submit(R"({"name":"Ann","email":"ann@example.com"})", fixed(), "double-click");
            std::lock_guard lk(mu);
            ++statuses[c.answerStatus];
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("quote_requests"), 1);
    // The seven that lose the race also get 200: they receive the first attempt's answer rather
    // than a conflict, as long as the wait for it is short enough.
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kRepeats}}));
}

// A repeat that waits for a first attempt's transaction longer than the
// database's lock wait time-out stores nothing and gets 409, as a repeat
// that finds the key taken does; once the first attempt has rolled back,
// the same key stores the quote.
TEST_F(SubmitDB, ARepeatThatLosesTheLockWaitGets409) {
    const std::string socket = common::getEnv("VELKARO_TEST_DB_SOCKET");
    // Without the socket there is no root connection, and the lock wait of the whole server cannot
    // be changed.
    if (socket.empty()) GTEST_SKIP() << "VELKARO_TEST_DB_SOCKET is set by scripts/test.sh";
    setFollowUpHook([](const Quote&, const pricing::PricingData&, const FollowUpState&) {});
    // The server's lock wait, for connections opened from now on (root sets it).
    std::string schema = common::getEnv("BRAMLOT_DB_SCHEMA");
    // The schema setting may carry connection options after a question mark, which are cut off
    // here. When there is none, find returns npos and the whole name is used.
    auto root = database::openPool("root@unix(" + socket + ")/" + schema.substr(0, schema.find('?')), {1, 1, std::chrono::seconds(180)});
    ASSERT_TRUE(root);
    int64_t previous = 0;
    // Read before the change so that the setting can be put back; it is global and would otherwise
    // slow or break later tests.
    ASSERT_TRUE((*root)->queryRow("SELECT @@GLOBAL.innodb_lock_wait_timeout").scan(previous));
    ASSERT_TRUE((*root)->exec("SET GLOBAL innodb_lock_wait_timeout = 1"));
    // A destructor does the restoring because a failed ASSERT returns from the test early. It
    // shares ownership of the pool, so the connection is still there at that moment.
    struct Restore {
        std::shared_ptr<database::DB> root;
        int64_t seconds;
        ~Restore() { (void)root->exec("SET GLOBAL innodb_lock_wait_timeout = ?", {seconds}); }
    } restore{*root, previous};

    const std::string body = R"({"name":"Ann","email":"ann@example.com"})";
    const std::string key = "held-by-a-first-attempt";
    // Plays the first attempt: its row with the key is inserted but not committed, so another
    // insert of the same key has to wait. It begins before the fresh pools are set up and so keeps
    // its existing connection.
    auto held = testsupport::db()->begin();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->exec("INSERT INTO quote_requests (name, idempotency_key, idempotency_digest) VALUES ('first attempt', ?, 'x')",
                           {key}));
    {
        // An existing session keeps the lock wait it started with, so the 1 second applies only to
        // connections opened after the change.
        testsupport::FreshPools pools;  // connections that take the short lock wait
        testsupport::LogCapture logs;
        auto repeat = submit(body, fixed(), key);
        EXPECT_EQ(repeat.answerStatus, 409);
        EXPECT_EQ(repeat.answerBody, R"({"error":"a submission with this Idempotency-Key is being stored; send it again shortly"})");
        // Losing the wait is an expected conflict and must not be logged as a failed save.
        EXPECT_FALSE(logs.contains("Error saving quote")) << logs.all();
    }
    ASSERT_TRUE(held->rollback());
    // Neither attempt left a row: the first was rolled back and the repeat gave up without
    // storing.
    EXPECT_EQ(count("quote_requests"), 0);
    auto again = submit(body, fixed(), key);
    EXPECT_EQ(again.answerStatus, 200);
    EXPECT_EQ(count("quote_requests"), 1);
}

}  // namespace
}  // namespace quotes
