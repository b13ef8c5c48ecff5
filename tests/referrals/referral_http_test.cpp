// POST /api/quote/referral/validate: its rate limiter and its two answers.
#include <gtest/gtest.h>

#include "common/current.hpp"
#include "database/database.hpp"
#include "referrals/handlers.hpp"
#include "referrals/http.hpp"
#include "support/db.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace referrals {
namespace {

// The one answer to every refusal: unknown, inactive, used up, malformed or failed lookup. The
// caller cannot tell from it which of them happened.
constexpr const char* kNotValid = R"({"valid":false,"message":"This code doesn't appear to be valid"})";
constexpr const char* kJson = "application/json; charset=utf-8";

// Passing nullptr leaves the referee key out of the config altogether, which is a different case
// from the text "0". The returned function holds its own copy of the data, so it can outlive this
// call.
pricing::PricingSource credits(const char* referee) {
    pricing::Config config{{"referral_credit_referrer_cents", "5000"}};
    if (referee) config.emplace("referral_credit_referee_cents", referee);
    pricing::PricingData pd(std::move(config), {}, {}, {});
    return [pd] { return common::Result<pricing::PricingData>(pd); };
}
// A source that always fails; its "db down" text turns up again in the log line expected by the
// pricing case.
pricing::PricingSource unavailable() {
    return [] { return common::Result<pricing::PricingData>(common::fail(common::ErrorKind::Unavailable, "db down")); };
}

// Runs the handler on a fake request and returns the context, so the test can read status, content
// type and body. With the default finder the code is looked up in the database; passing another
// one tests the handler without it.
testsupport::FakeContext validate(const std::string& body, const pricing::PricingSource& pricing,
                                  const ReferralCodeFinder& find = FindReferralCode) {
    testsupport::FakeContext c;
    c.reqMethod = "POST";
    c.reqBody = body;
    c.run({[&](server::Context& ctx) { validateReferralCode(ctx, pricing, find); }});
    return c;
}

class ValidateDB : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"referral_codes"});
        // FB-OPEN has no limit, so 40 uses do not exhaust it. PT-OPEN has one of its 3 uses left,
        // PT-USED has none, and FB-OFF is inactive. The use counts add up to 45, the sum checked
        // at the end of Answers.
        testsupport::execOrFail(
            "INSERT INTO referral_codes (code, type, fbID, partner_name, max_uses, use_count, active) VALUES "
            "('FB-OPEN', 'foodbank', 7, NULL, NULL, 40, 1), ('PT-OPEN', 'partner', NULL, 'Partner', 3, 2, 1), "
            "('FB-OFF', 'foodbank', 7, NULL, NULL, 0, 0), ('PT-USED', 'partner', NULL, NULL, 3, 3, 1)");
    }
    testsupport::FreshPools pools;
};

TEST_F(ValidateDB, Answers) {
    struct Case {
        const char* name;
        std::string body;
        pricing::PricingSource pricing;
        std::string answer;
    };
    const std::string valid2500 = R"({"valid":true,"message":"Valid code","referee_credit_cents":2500})";
    const std::string validNoCredit = R"({"valid":true,"message":"Valid code"})";
    // The credit only decorates a valid answer: when it is absent, "0" or cannot be loaded, the
    // field is left out and the code stays valid. Bad input of any kind gets the ordinary refusal
    // rather than an error status.
    const Case cases[] = {
        {"food bank code typed loosely", R"({"code":"  fb-open "})", credits("2500"), valid2500},
        {"partner code, same referee credit", R"({"CODE":"PT-OPEN"})", credits("2500"), valid2500},
        {"referee credit absent", R"({"code":"FB-OPEN"})", credits(nullptr), validNoCredit},
        {"referee credit 0", R"({"code":"FB-OPEN"})", credits("0"), validNoCredit},
        {"pricing unavailable", R"({"code":"FB-OPEN"})", unavailable(), validNoCredit},
        {"unknown", R"({"code":"NOPE"})", credits("2500"), kNotValid},
        {"inactive", R"({"code":"FB-OFF"})", credits("2500"), kNotValid},
        {"uses exhausted", R"({"code":"PT-USED"})", credits("2500"), kNotValid},
        {"empty body", "", credits("2500"), kNotValid},
        {"not JSON", "code=FB-OPEN", credits("2500"), kNotValid},
        {"code not a string", R"({"code":42})", credits("2500"), kNotValid},
        {"empty code", R"({"code":""})", credits("2500"), kNotValid},
        {"code of spaces", R"({"code":"   "})", credits("2500"), kNotValid},
        {"null body", "null", credits("2500"), kNotValid},
    };
    for (const auto& tc : cases) {
        testsupport::LogCapture log;
        auto c = validate(tc.body, tc.pricing);
        EXPECT_EQ(c.answerStatus, 200) << tc.name;
        EXPECT_EQ(c.contentType, kJson) << tc.name;
        EXPECT_EQ(c.answerBody, tc.answer) << tc.name;
        // The name is a const char*, so wrapping the literal in std::string makes this compare
        // text rather than pointers.
        if (tc.name == std::string("pricing unavailable")) {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"Error loading config for referral credit amount. Error db down\n"});
        } else {
            // A refused code or an unreadable body is an ordinary outcome and must leave no log
            // message.
            EXPECT_TRUE(log.lines().empty()) << tc.name << ": " << log.all();
        }
    }
    // The check is advisory: nothing was counted.
    int64_t uses = 0;
    // 40 + 2 + 0 + 3 = 45, as inserted, although several cases accepted a code.
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT SUM(use_count) FROM referral_codes").scan(uses));
    EXPECT_EQ(uses, 45);
}

// The route handler reads the snapshot it is given and the read pool.
TEST_F(ValidateDB, RouteHandler) {
    // The loader returns a copy of a fixed snapshot, so the 1500 in the answer can come only from
    // this cache. The handler's lambda holds the shared pointer by value and so keeps the cache
    // alive.
    auto cache = std::make_shared<pricing::PricingCache>(
        [snapshot = pricing::PricingData(pricing::Config{{"referral_credit_referee_cents", "1500"}}, {}, {}, {})] {
            return common::Result<pricing::PricingData>(snapshot);
        });
    testsupport::FakeContext c;
    c.reqBody = R"({"code":"pt-open"})";
    c.run({[&](server::Context& ctx) { ValidateReferralCode_HTTP(ctx, [cache] { return cache->Load(); }); }});
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, R"({"valid":true,"message":"Valid code","referee_credit_cents":1500})");
}

// A failed lookup still answers 200 with the ordinary refusal; the cause goes to the log alone.
TEST(Validate, LookupFailureIsLoggedAndNotValid) {
    testsupport::LogCapture log;
    bool looked = false;
    auto c = validate(R"({"code":"FB-OPEN"})", credits("2500"), [&](std::string_view) -> common::Result<ReferralCode> {
        // The refusal looks the same whether or not the lookup ran, so this flag is what tells the
        // two paths apart.
        looked = true;
        return common::fail(common::ErrorKind::Unavailable, "connection refused");
    });
    EXPECT_TRUE(looked);
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, kNotValid);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error validating referral code. Error connection refused\n"});

    // A blank code never reaches the lookup.
    looked = false;
    // The blank here includes a tab, so trimming has to cover more than spaces. The finder's own
    // error would lead to a refusal too, which is why the flag is checked as well as the body.
    auto blank = validate(R"({"code":" \t"})", credits("2500"), [&](std::string_view) -> common::Result<ReferralCode> {
        looked = true;
        return common::fail(errCodeNotRedeemable);
    });
    EXPECT_FALSE(looked);
    EXPECT_EQ(blank.answerBody, kNotValid);
}

}  // namespace
}  // namespace referrals
