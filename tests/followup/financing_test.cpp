// What a quote request may record about financing help and consent.
#include <gtest/gtest.h>

#include "followup/financing.hpp"
#include "quotes/quotes.hpp"
#include "support/log_capture.hpp"

namespace followup {
namespace {

// Comes first wherever both providers are listed, and it is the one a quote is recorded against:
// the cases expect provider 4 or none, never 6, even when 6 was the one shown.
const pricing::FinancingProvider fundCo{4, "Fund Co", "loans@example.com", "Q?", "I agree", "v3", ""};
const pricing::FinancingProvider second{6, "Second", "s@example.com", "Q?", "I agree", "v9", ""};

// The switch is passed as the text of the config value, "0" or "1", because that is the form in
// which the snapshot holds it.
pricing::PricingData financing(const char* enabled, std::vector<pricing::FinancingProvider> providers) {
    return pricing::PricingData(pricing::Config{{"financing_section_enabled", enabled}}, {}, {}, std::move(providers));
}

// Must match the logged line to the letter, newline included. The current version is fixed at v3
// because fundCo leads the list in each case that logs.
std::string staleLine(const char* shown) {
    return std::string("Financing consent on a stale provider or version (shown \"") + shown +
           "\", current \"v3\") - not recording consent.\n";
}

TEST(FinancingConsent, Rules) {
    struct Case {
        const char* name;
        pricing::PricingData pricing;
        // What the form sent. The fields below with a trailing underscore are what
        // resolveFinancing must leave in the quote.
        bool help, consent;
        std::optional<int64_t> shownID;
        const char* shownVersion;
        // expected
        bool help_, consent_, stale;
        std::optional<int64_t> providerID;
        const char* version;
        std::string log;  // the one expected line, if any
    };
    // Help and consent are settled separately. With "V3" shown against "v3", help stays true and
    // provider 4 is recorded, but consent becomes false, the stale mark is set and the version
    // stays empty. A version is recorded only together with consent.
    const Case cases[] = {
        {"no snapshot", pricing::PricingData(), true, true, 4, "v3", false, false, false, std::nullopt, "", ""},
        {"section off", financing("0", {fundCo}), true, true, 4, "v3", false, false, false, std::nullopt, "", ""},
        {"section on, no provider", financing("1", {}), true, true, 4, "v3", false, false, false, std::nullopt,
         "", ""},
        {"help false drops consent", financing("1", {fundCo, second}), false, true, 4, "v3", false, false, false, std::nullopt,
         "", ""},
        {"help without consent", financing("1", {fundCo, second}), true, false, 4, "v3", true, false, false, 4, "", ""},
        {"consent on current version", financing("1", {fundCo, second}), true, true, 4, "v3", true, true, false, 4, "v3",
         ""},
        {"version differs in letter case", financing("1", {fundCo, second}), true, true, 4, "V3", true, false, true, 4, "",
         staleLine("V3")},
        {"other provider shown", financing("1", {fundCo, second}), true, true, 6, "v3", true, false, true, 4, "",
         staleLine("v3")},
        {"no provider shown", financing("1", {fundCo, second}), true, true, std::nullopt, "v3", true, false, true, 4, "",
         staleLine("v3")},
    };
    for (const auto& tc : cases) {
        // Made anew for each case, so lines from one case cannot be counted in the next.
        testsupport::LogCapture log;
        quotes::Quote q;
        q.FinancingHelp = tc.help;
        q.FinancingConsent = tc.consent;
        q.FinancingProviderIDShown = tc.shownID;
        q.FinancingConsentVersionShown = tc.shownVersion;
        quotes::resolveFinancing(q, tc.pricing);
        EXPECT_EQ(q.FinancingHelp, tc.help_) << tc.name;
        EXPECT_EQ(q.FinancingConsent, tc.consent_) << tc.name;
        EXPECT_EQ(q.FinancingConsentStale, tc.stale) << tc.name;
        EXPECT_EQ(q.FinancingProviderID, tc.providerID) << tc.name;
        EXPECT_EQ(q.FinancingVersion, tc.version) << tc.name;
        // No line expected needs a check of its own: a vector holding one empty text is not equal
        // to an empty vector.
        if (tc.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << tc.name << ": " << log.all();
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{tc.log}) << tc.name;
        }
    }
}

}  // namespace
}  // namespace followup
