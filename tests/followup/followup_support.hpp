#pragma once
// A catalogue and priced quotes for the follow-up tests.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "email/email.hpp"
#include "followup/financing.hpp"
#include "followup/followup.hpp"
#include "followup/followup_resume.hpp"
#include "followup/followup_resume.hpp"
#include "invoiceninja/invoiceninja.hpp"
#include "pricing/estimate.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotes.hpp"
#include "support/fake_invoiceninja.hpp"
#include "support/fake_smtp.hpp"
#include "support/http_client.hpp"

namespace followup::followup_test {

inline pricing::PricingData catalogue(std::string providerEmail = "loans@fund.test", bool withTerms = true) {
    pricing::Config config{{"outlier_min_families_for_ratio", "20"},
                  {"outlier_items_per_family_max", "5"},
                  {"outlier_items_message", "Please check the number of items."},
                  {"financing_section_enabled", "1"}};
    if (withTerms) config["quote_terms_text"] = "These terms supersede the website estimate.";
    return pricing::PricingData(
        std::move(config),
        {pricing::Package{1, "Starter", "", 100, 25, 500, 4900, 49000, "PKG-START-M", "", 1},
         pricing::Package{2, "Community", "", 400, 80, 2000, 9900, 99000, "PKG-COM-M", "PKG-COM-Y", 2}},
        {pricing::HardwareItem{3, "SCN-1", "Barcode <scanner>", "", 12999, "HW-SCN", 1},
         pricing::HardwareItem{5, "LBL-2", "Label printer", "", 24950, "", 2}},
        {pricing::FinancingProvider{4, "Fund Co", std::move(providerEmail), "Q?", "I agree", "v3", ""}});
}

// A quote as the submission leaves it: read, priced with the snapshot (none:
// unpriced) and its financing settled.
inline quotes::Quote quoteFrom(const std::string& body, const pricing::PricingData* snapshot, int64_t id = 17) {
    auto parsed = quotes::parseQuote(body);
    EXPECT_TRUE(parsed.has_value()) << body;
    quotes::Quote q = parsed.value_or(quotes::Quote{});
    q.BillingFrequency = pricing::NormalizeBillingFrequency(q.BillingFrequency);
    q.Hardware = quotes::sanitizeHardwareSelections(q.Hardware);
    if (snapshot) {
        EXPECT_TRUE(quotes::applyPricing(q, *snapshot).has_value());
    }
    quotes::resolveFinancing(q, snapshot ? *snapshot : pricing::PricingData());
    q.ID = id;
    return q;
}

// Mail through the loopback SMTP server, from website@ to sales@velkaro.test.
inline email::Mailer mailerFor(const testsupport::FakeSmtp& smtp) {
    email::SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = smtp.port();
    s.connectTimeout = std::chrono::seconds(5);
    s.timeout = std::chrono::seconds(10);
    return email::Mailer(s, "website@velkaro.test", "sales@velkaro.test", *email::Templates::builtIn());
}

// Mail that never leaves: nothing listens on the SMTP port.
inline email::Mailer failingMailer() {
    email::SmtpSettings closed;
    closed.host = "127.0.0.1";
    closed.port = testsupport::closedLoopbackPort();
    return email::Mailer(closed, "website@velkaro.test", "sales@velkaro.test", *email::Templates::builtIn());
}

// Follow-up services that reach the fakes (no Invoice Ninja when in is
// null); the fresh snapshot is `current`.
inline FollowUpServices fakeServices(const email::Mailer& mailer, testsupport::FakeInvoiceNinja* in,
                                     invoiceninja::Shared& shared, pricing::PricingData current) {
    FollowUpServices s;
    s.mailer = [&mailer]() -> const email::Mailer& { return mailer; };
    s.invoiceNinja = [in, &shared]() -> std::optional<invoiceninja::Client> {
        if (!in) return std::nullopt;
        return invoiceninja::New(in->token(), in->baseURL(), {.shared = &shared});
    };
    s.loadPricing = [current] { return common::Result<pricing::PricingData>(current); };
    s.now = std::chrono::system_clock::now;
    s.syncDeadline = std::chrono::seconds(20);
    return s;
}

// Resume services that run the real follow-up with `follow` on the calling
// thread, resumed quotes priced with `pricing`.
inline FollowUpResumeServices resumeServices(FollowUpServices follow, pricing::PricingData pricing) {
    FollowUpResumeServices s;
    s.loadPricing = [pricing] { return common::Result<pricing::PricingData>(pricing); };
    s.followUp = [follow = std::move(follow)](const quotes::Quote& q, const pricing::PricingData& snapshot,
                                              const quotes::FollowUpState& state) {
        return followUpQuote(q, snapshot, follow, state);
    };
    s.execute = [](std::function<void()> fn) { fn(); };
    return s;
}

}  // namespace followup::followup_test
