/*
 * Runs the quote-options and estimate endpoints against a fake request context and checks the
 * status, content type and body they leave there. Prices reach the handlers through a
 * PricingSource, a callable that yields either a catalogue or an error, so one helper supplies
 * fixed prices and another simulates an outage. The options and estimate helpers build a context,
 * run the handler as its only step and return the context for inspection. Expected bodies are
 * compared as whole strings, so member order, omitted members and character escapes are part of
 * the contract. The last test enters through the route handlers instead, with a cache behind the
 * source.
 */
#include <gtest/gtest.h>

#include "common/current.hpp"
#include "pricing/handlers.hpp"
#include "pricing/http.hpp"
#include "pricing/quote_options.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace pricing {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
// One fixed body answers unreadable JSON, wrong types and overflowing amounts alike; the cause
// appears only in the log.
constexpr const char* kInvalid = R"({"error":"invalid request"})";
// Has no closing brace, so a case can append either the brace alone or a financing member first.
// Both frequencies are offered even when the catalogue is empty.
constexpr const char* kBillingOptions =
    R"("billing_frequencies":[{"value":"monthly","label":"Billed monthly"},)"
    R"({"value":"yearly","label":"Billed yearly","note":"Pay yearly and save"}])";

Package pkg(int64_t id, std::string name, std::string desc, int64_t fam, int64_t vol, int64_t items, int64_t monthly,
            int64_t yearly) {
    return Package{id, std::move(name), std::move(desc), fam, vol, items, monthly, yearly, "", "", 0};
}

// The partner name and consent text contain an ampersand and angle brackets so that the expected
// answers can show them escaped. The e-mail address is set but appears in no expected answer.
FinancingProvider provider(int64_t id, std::string hint) {
    return FinancingProvider{id, "Fund & Co", "loans@example.com", "Need financing?", "I agree <terms>", "v3",
                             std::move(hint)};
}

// The worked example's catalogue.
PricingData examplePricing(Config config = {{"outlier_min_families_for_ratio", "20"},
                                            {"outlier_items_per_family_max", "5"},
                                            {"outlier_items_message", "Please check the number of items."}}) {
    // The second package raises each of the first one's three limits, so a request that exceeds
    // any limit of Starter moves to Community, and one beyond 400 families, 80 volunteers or 2000
    // items fits neither.
    return PricingData(std::move(config),
                       {pkg(1, "Starter", "", 100, 25, 500, 4900, 49000),
                        pkg(2, "Community", "For <larger> banks", 400, 80, 2000, 9900, 99000)},
                       {HardwareItem{3, "SCN-1", "Barcode scanner", "Reads <EAN> codes", 12999, "key-3", 1},
                        HardwareItem{5, "LBL-2", "Label printer", "", 24950, "key-5", 2}},
                       {});
}

// The lambda keeps its own copy of the catalogue and hands out a fresh copy per call, so the
// source stays valid after the argument is gone.
PricingSource fixed(PricingData pd) {
    return [pd] { return common::Result<PricingData>(pd); };
}
// The message "db down" matters: the tests expect it at the end of the log line.
PricingSource failing() {
    return [] { return common::Result<PricingData>(common::fail(common::ErrorKind::Unavailable, "db down")); };
}

testsupport::FakeContext options(const PricingSource& src) {
    testsupport::FakeContext c;
    c.run({[&](server::Context& ctx) { server::answer(ctx, getQuoteOptions(ctx, src)); }});
    return c;
}

// Pins which members are left out. A hardware item without a description has no description
// member, while an empty hardware list is still written as an empty array.
TEST(QuoteOptions, AnswerBytes) {
    struct Case {
        const char* name;
        PricingData pricing;
        std::string body;
    };
    // Financing appears only when the setting is "1" and a provider exists. With providers 4 and 1
    // in the list the answer names 4, so the first entry is taken, not the lowest id. An empty
    // hint drops no_consent_hint altogether.
    const Case cases[] = {
        {"empty catalogue", PricingData(),
         std::string(R"({"currency":"CAD","hardware":[],)") + kBillingOptions + "}"},
        {"hardware, financing off",
         PricingData(Config{{"financing_section_enabled", "0"}}, {}, examplePricing().Hardware.operator*(),
                     {provider(4, "")}),
         std::string(R"({"currency":"CAD","hardware":[)"
                     R"({"id":3,"sku":"SCN-1","name":"Barcode scanner","description":"Reads \u003cEAN\u003e codes","unit_price_cents":12999},)"
                     R"({"id":5,"sku":"LBL-2","name":"Label printer","unit_price_cents":24950}],)") +
             kBillingOptions + "}"},
        {"financing on, no hint",
         PricingData(Config{{"financing_section_enabled", "1"}}, {}, {}, {provider(4, ""), provider(1, "x")}),
         std::string(R"({"currency":"CAD","hardware":[],)") + kBillingOptions +
             R"(,"financing":{"provider_id":4,"partner_name":"Fund \u0026 Co","question_text":"Need financing?",)"
             R"("consent_text":"I agree \u003cterms\u003e","consent_version":"v3"}})"},
        {"financing on with hint",
         PricingData(Config{{"financing_section_enabled", "1"}}, {}, {}, {provider(4, "Ask us later")}),
         std::string(R"({"currency":"CAD","hardware":[],)") + kBillingOptions +
             R"(,"financing":{"provider_id":4,"partner_name":"Fund \u0026 Co","question_text":"Need financing?",)"
             R"("consent_text":"I agree \u003cterms\u003e","consent_version":"v3","no_consent_hint":"Ask us later"}})"},
        {"financing on, no provider", PricingData(Config{{"financing_section_enabled", "1"}}, {}, {}, {}),
         std::string(R"({"currency":"CAD","hardware":[],)") + kBillingOptions + "}"},
    };
    for (const auto& tc : cases) {
        auto c = options(fixed(tc.pricing));
        EXPECT_EQ(c.answerStatus, 200) << tc.name;
        EXPECT_EQ(c.contentType, kJson) << tc.name;
        EXPECT_EQ(c.answerBody, tc.body) << tc.name;
    }
}

// An outage aborts the request with a bare 500: no body and no content type, with the cause
// written to the log alone.
TEST(QuoteOptions, PricingUnavailable) {
    testsupport::LogCapture log;
    auto c = options(failing());
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_TRUE(c.isAborted());
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(c.contentType, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error loading pricing data for quote options. Error db down\n"});
}

// The default source is a temporary bound to a reference. It lives until the full call expression
// ends, which covers the handler's run inside.
testsupport::FakeContext estimate(std::string body, const PricingSource& src = fixed(examplePricing())) {
    testsupport::FakeContext c;
    c.reqMethod = "POST";
    c.reqPath = "/api/quote/estimate";
    c.reqBody = std::move(body);
    c.run({[&](server::Context& ctx) { server::answer(ctx, estimateQuote(ctx, src)); }});
    return c;
}

TEST(EstimateEndpoint, Answers) {
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
    };
    // In the worked example 150 families exceed Starter's 100, so Community applies at 99000 a
    // year, saving 12 x 9900 - 99000 = 19800. Item 3 keeps its first quantity, 2; item 5 skips the
    // zero and keeps 1; item 9 is not in the catalogue and is dropped. The total is 99000 + 25998
    // + 24950 = 149948. The warning comes from 900 / 150 = 6 items per family, above the limit of
    // 5.
    const Case cases[] = {
        {"worked example",
         R"({"numberOfFamilies":150,"numberOfVolunteers":30,"numberOfItems":900,"billingFrequency":" Yearly ",)"
         R"("hardware":[{"hardware_id":3,"qty":2},{"hardware_id":5,"qty":0},{"hardware_id":3,"qty":1},)"
         R"({"hardware_id":9,"qty":4},{"hardware_id":5,"qty":1}]})",
         R"({"currency":"CAD","package":{"id":2,"name":"Community","description":"For \u003clarger\u003e banks",)"
         R"("monthly_price_cents":9900,"yearly_price_cents":99000,"billing_frequency":"yearly",)"
         R"("subscription_line_total_cents":99000,"yearly_savings_cents":19800},"custom_quote_required":false,)"
         R"("hardware":[{"id":3,"sku":"SCN-1","name":"Barcode scanner","qty":2,"unit_price_cents":12999,"line_total_cents":25998},)"
         R"({"id":5,"sku":"LBL-2","name":"Label printer","qty":1,"unit_price_cents":24950,"line_total_cents":24950}],)"
         R"("billing_frequency":"yearly","total_cents":149948,)"
         R"("warnings":[{"code":"items_per_family","field":"numberOfItems","message":"Please check the number of items."}]})"},
        {"empty object", "{}",
         R"({"currency":"CAD","package":{"id":1,"name":"Starter","monthly_price_cents":4900,"yearly_price_cents":49000,)"
         R"("billing_frequency":"monthly","subscription_line_total_cents":4900,"yearly_savings_cents":9800},)"
         R"("custom_quote_required":false,"hardware":[],"billing_frequency":"monthly","total_cents":4900})"},
        {"null body", "null",
         R"({"currency":"CAD","package":{"id":1,"name":"Starter","monthly_price_cents":4900,"yearly_price_cents":49000,)"
         R"("billing_frequency":"monthly","subscription_line_total_cents":4900,"yearly_savings_cents":9800},)"
         R"("custom_quote_required":false,"hardware":[],"billing_frequency":"monthly","total_cents":4900})"},
        {"custom quote", R"({"numberOfFamilies":5000,"hardware":[{"hardware_id":5,"qty":2}]})",
         R"({"currency":"CAD","custom_quote_required":true,"hardware":[)"
         R"({"id":5,"sku":"LBL-2","name":"Label printer","qty":2,"unit_price_cents":24950,"line_total_cents":49900}],)"
         R"("billing_frequency":"monthly","total_cents":49900})"},
    };
    // One capture spans all the cases, so the check after the loop shows that successful
    // estimates, including the one with an unknown hardware id, log nothing.
    testsupport::LogCapture log;
    for (const auto& tc : cases) {
        auto c = estimate(tc.body);
        EXPECT_EQ(c.answerStatus, 200) << tc.name;
        EXPECT_EQ(c.contentType, kJson) << tc.name;
        EXPECT_EQ(c.answerBody, tc.answer) << tc.name;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(EstimateEndpoint, CustomQuoteMessageAndWarning) {
    // This replaces the whole default config, so the outlier settings are absent. 2001 items is
    // one more than the largest package allows, which leaves no package and a total of 0. The
    // verify message becomes a warning without a field member; the earlier custom-quote case has
    // no such setting and no warnings.
    auto pricing = examplePricing(
        {{"custom_quote_message", "We'll be in touch"}, {"custom_quote_verify_message", "Are these right?"}});
    auto c = estimate(R"({"numberOfItems":2001})", fixed(pricing));
    EXPECT_EQ(c.answerBody, R"({"currency":"CAD","custom_quote_required":true,)"
                            R"("custom_quote_message":"We'll be in touch","hardware":[],"billing_frequency":"monthly",)"
                            R"("total_cents":0,"warnings":[{"code":"custom_quote","message":"Are these right?"}]})");
}

TEST(EstimateEndpoint, InvalidRequests) {
    // Numbers given as text or with a fraction are refused, not converted, and
    // 99999999999999999999 does not fit 64 bits. The last body parses, but its quantity times
    // 24950 overflows, and it gets the same answer as unreadable JSON.
    const char* bodies[] = {
        "",
        "not json",
        R"({"numberOfFamilies":"12"})",
        R"({"numberOfFamilies":12.5})",
        R"({"numberOfItems":99999999999999999999})",
        R"({"hardware":{"hardware_id":3,"qty":1}})",
        R"({"hardware":"3"})",
        R"({"hardware":[3]})",
        "[1,2]",
        // Amounts beyond the money range.
        R"({"hardware":[{"hardware_id":5,"qty":9223372036854775807}]})",
    };
    for (const char* body : bodies) {
        // A new capture per body makes the count of one line apply to that body alone.
        testsupport::LogCapture log;
        auto c = estimate(body);
        EXPECT_EQ(c.answerStatus, 400) << body;
        EXPECT_TRUE(c.isAborted()) << body;
        EXPECT_EQ(c.contentType, kJson) << body;
        EXPECT_EQ(c.answerBody, kInvalid) << body;
        auto lines = log.lines();
        // Must be an ASSERT, since the next check indexes the first line.
        ASSERT_EQ(lines.size(), 1u) << body;
        EXPECT_TRUE(lines[0].starts_with("Error parsing estimate request. Error ")) << lines[0];
    }
}

TEST(EstimateEndpoint, PricingUnavailable) {
    testsupport::LogCapture log;
    auto c = estimate("{}", failing());
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_TRUE(c.isAborted());
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(c.contentType, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error loading pricing data for estimate. Error db down\n"});
    // A body that cannot be read is refused before pricing is needed.
    EXPECT_EQ(estimate("{", failing()).answerStatus, 400);
}

// The route handlers price with the snapshot they are given.
TEST(QuoteRoutes, ServeFromTheSnapshot) {
    // The cache sits between the handlers and the snapshot. The source below captures the shared
    // pointer by value, which keeps the cache alive for as long as the source exists.
    auto cache =
        std::make_shared<PricingCache>([snapshot = examplePricing()] { return common::Result<PricingData>(snapshot); });
    const PricingSource loadPricing = [cache] { return cache->Load(); };
    testsupport::FakeContext opts;
    opts.run({[&](server::Context& c) { GetQuoteOptions_HTTP(c, loadPricing); }});
    EXPECT_EQ(opts.answerStatus, 200);
    EXPECT_TRUE(opts.answerBody.starts_with(R"({"currency":"CAD","hardware":[{"id":3,)")) << opts.answerBody;

    testsupport::FakeContext est;
    est.reqBody = R"({"numberOfFamilies":150,"billingFrequency":"yearly"})";
    est.run({[&](server::Context& c) { EstimateQuote_HTTP(c, loadPricing); }});
    EXPECT_EQ(est.answerStatus, 200);
    // The closing brace right after the total shows that no warnings member follows: the item
    // count is absent, so there is no ratio to warn about.
    EXPECT_NE(est.answerBody.find(R"("total_cents":99000})"), std::string::npos) << est.answerBody;
}

}  // namespace
}  // namespace pricing
