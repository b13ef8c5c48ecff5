// The sales alert and the financing referral: the records filled from a
// stored quote and what the built-in templates show for them.
#include <gtest/gtest.h>

#include "email/email.hpp"
#include "followup/quote_alert.hpp"
#include "followup_support.hpp"

namespace followup {
namespace {

using namespace followup_test;

// A request with every section filled in, with markup, an ampersand, quote marks and a padded
// referral code, so that trimming and escaping show in the results. The tests use it priced, and
// with null pricing data as the unpriced quote. Provider 4 and consent text "v3" are what the
// catalogue currently accepts: the stale case below differs by the capital in "V3" alone.
const char* kBody = R"({"name":"Ann <b>Lee</b>","email":"ann&co@example.com","phone":"555 \"0100\"",
    "foodBankName":"North's Food Bank","numberOfFamilies":150,"numberOfVolunteers":30,"numberOfItems":400,
    "billingFrequency":"monthly","hardware":[{"hardware_id":3,"qty":2}],"referralCode":"  fb-<x> ",
    "financingHelp":true,"financingConsent":true,"financingProviderId":4,"financingConsentVersion":"v3"})";

// The template set is loaded on the first call and kept for later ones. A failed render is
// recorded and gives an empty text, so the caller goes on and then reports its expected fragments
// as missing too.
std::string render(const char* name, const email::TemplateData& data) {
    static auto templates = *email::Templates::builtIn();
    auto html = templates->render(name, data);
    EXPECT_TRUE(html.has_value());
    return html.value_or("");
}

// Plain substring search, so case and markup count. A hidden "<b>" proves that the requester's raw
// name did not get through, and the "<strong>" of the templates does not trip it.
void expectShows(const std::string& html, const std::vector<std::string>& shown, const std::vector<std::string>& hidden,
                 const std::string& label) {
    for (const auto& s : shown) EXPECT_NE(html.find(s), std::string::npos) << label << ": missing " << s << "\n" << html;
    for (const auto& s : hidden) EXPECT_EQ(html.find(s), std::string::npos) << label << ": unexpected " << s << "\n" << html;
}

TEST(QuoteAlert, FilledFromTheQuote) {
    const pricing::PricingData pd = catalogue();
    quotes::Quote q = quoteFrom(kBody, &pd);
    // The two outcomes are handed in and not worked out here: Number becomes QuoteNumber, and the
    // true in the referral result becomes FinancingSent.
    auto a = newQuoteAlert(q, quotes::InvoiceNinjaResult{.QuoteURL = "https://in.test/quotes/q1", .Number = "0042"},
                           FinancingReferralResult{true, ""});
    // The record already holds HTML text: the escaping is done while it is filled. The templates
    // must insert these fields as they are, or "&lt;" would turn into "&amp;lt;" in the mail.
    EXPECT_EQ(a.Name, "Ann &lt;b&gt;Lee&lt;/b&gt;");
    EXPECT_EQ(a.Email, "ann&amp;co@example.com");
    EXPECT_EQ(a.Phone, "555 &#34;0100&#34;");
    EXPECT_EQ(a.FoodBankName, "North&#39;s Food Bank");
    EXPECT_EQ(a.ReferralCode, "fb-&lt;x&gt;");  // as typed, trimmed, escaped
    EXPECT_EQ(a.PackageName, "Community");
    EXPECT_EQ(a.SubscriptionLine, "$99.00 CAD per month");
    // Catalogue names go in as they are.
    EXPECT_EQ(a.HardwareLines, (std::vector<std::string>{"2 x Barcode <scanner> - $259.98 CAD"}));
    // Subscription and hardware together: 99.00 + 2 x 129.99 = 99.00 + 259.98 = 358.98.
    EXPECT_EQ(a.Total, "$358.98 CAD");
    EXPECT_FALSE(a.Unpriced);
    // Three separate facts: help was asked for, consent was given for sharing, and the referral
    // mail went out.
    EXPECT_TRUE(a.FinancingHelp && a.FinancingShared && a.FinancingSent);
    EXPECT_EQ(a.QuoteNumber, "0042");

    // The billing frequency is matched without regard to case or surrounding blanks, so " Yearly "
    // selects the yearly price.
    quotes::Quote yearly = quoteFrom(R"({"numberOfFamilies":50,"billingFrequency":" Yearly "})", &pd);
    EXPECT_EQ(newQuoteAlert(yearly, {}, {}).SubscriptionLine, "$490.00 CAD per year");
    // No package covers 5000 families and 9000 items, so the package name and subscription line
    // stay empty. The hardware is still priced, and the total is the one printer alone: 249.50.
    quotes::Quote custom =
        quoteFrom(R"({"numberOfFamilies":5000,"numberOfItems":9000,"hardware":[{"hardware_id":5,"qty":1}]})", &pd);
    auto c = newQuoteAlert(custom, {}, {});
    EXPECT_TRUE(c.CustomQuoteRequired);
    EXPECT_EQ(c.PackageName, "");
    EXPECT_EQ(c.SubscriptionLine, "");
    EXPECT_EQ(c.Total, "$249.50 CAD");
    // Null pricing data stands for tables that could not be read. The total is then empty and not
    // "$0.00", which would look like a real estimate.
    quotes::Quote unpriced = quoteFrom(kBody, nullptr);
    auto u = newQuoteAlert(unpriced, {}, {});
    EXPECT_TRUE(u.Unpriced);
    EXPECT_EQ(u.Total, "");
    EXPECT_TRUE(u.HardwareLines.empty());
    EXPECT_FALSE(u.FinancingHelp);  // no provider was active at submission

    // The partner's record is filled from the same quote and must agree with the sales alert on
    // name, price and number. The region is passed in by the caller.
    auto share = newFinancingShareAlert(q, pd.Providers->at(0), "0042", "Ontario, Canada");
    EXPECT_EQ(share.ProviderName, "Fund Co");
    EXPECT_EQ(share.Name, a.Name);
    EXPECT_EQ(share.Region, "Ontario, Canada");
    EXPECT_EQ(share.SubscriptionLine, a.SubscriptionLine);
    EXPECT_EQ(share.QuoteNumber, "0042");
}

// Runs the whole path for each case: quote and outcomes into the record, the record into template
// data, then the rendered mail. The hidden fragments show that the branches of the template
// exclude each other.
TEST(QuoteAlert, WhatTheSalesAlertShows) {
    const pricing::PricingData pd = catalogue();
    const quotes::Quote priced = quoteFrom(kBody, &pd);
    // The fields in and fin hold what the Invoice Ninja step and the financing referral reported;
    // a default value means that nothing was reported.
    struct Case {
        const char* name;
        quotes::Quote quote;
        quotes::InvoiceNinjaResult in;
        FinancingReferralResult fin;
        std::vector<std::string> shown, hidden;
    };
    quotes::Quote custom =
        quoteFrom(R"({"numberOfFamilies":5000,"numberOfItems":9000,"hardware":[{"hardware_id":5,"qty":1}]})", &pd);
    // 400 items for 50 families raises the item warning, while the same 400 items for the 150
    // families of kBody do not. This quote and the next differ in countsConfirmed alone.
    quotes::Quote warned = quoteFrom(R"({"numberOfFamilies":50,"numberOfItems":400,"countsConfirmed":true})", &pd);
    quotes::Quote unconfirmed = quoteFrom(R"({"numberOfFamilies":50,"numberOfItems":400})", &pd);
    // With no phone given, the follow-up sentence must end right after the address, without the "
    // / " that joins the two.
    quotes::Quote plain = quoteFrom(R"({"email":"bob@example.com","numberOfFamilies":50})", &pd);
    quotes::Quote noConsent = quoteFrom(R"({"financingHelp":true,"numberOfFamilies":50})", &pd);
    // Consent to a different version counts as no consent, and the version is compared with case:
    // "V3" is not "v3". The alert then says both that consent is lacking and that its text was
    // outdated.
    quotes::Quote stale = quoteFrom(
        R"({"financingHelp":true,"financingConsent":true,"financingProviderId":4,"financingConsentVersion":"V3"})", &pd);
    // Fragments that run up to a closing tag also prove that nothing follows: "q1</a></p>" fails
    // if a quote number is printed after the link. The referral result {false, ""} means neither
    // sent nor failed, so the alert claims no referral.
    const std::vector<Case> cases = {
        {"priced package", priced, {}, {true, ""},
         {"Quote Request Received", "Ann &lt;b&gt;Lee&lt;/b&gt; from <strong>North&#39;s Food Bank</strong>",
          "Families served: 150", "Volunteers: 30", "Inventory items: 400",
          "Package <strong>Community</strong> - $99.00 CAD per month (billed monthly)", "Hardware:",
          "<li>2 x Barcode <scanner> - $259.98 CAD</li>", "<strong>$358.98 CAD</strong> (pre-tax)",
          "Invoice Ninja quote is the one that governs", "<strong>fb-&lt;x&gt;</strong>",
          "Please follow up with ann&amp;co@example.com / 555 &#34;0100&#34;."},
         {"Custom quote required", "No estimate was generated", "Numbers flagged", "<b>"}},
        {"custom quote", custom, {}, {},
         {"<strong>Custom quote required.</strong>", "<li>1 x Label printer - $249.50 CAD</li>", "$249.50 CAD"},
         {"Package <strong>", "No estimate was generated"}},
        {"unpriced", quoteFrom(kBody, nullptr), {}, {},
         {"No estimate was generated because the pricing tables could not be read"},
         {"Package <strong>", "Hardware:", "Estimated total", "Custom quote required", "<h3>Financing</h3>"}},
        {"warnings confirmed", warned, {}, {},
         {"Numbers flagged for review", "<li>Please check the number of items.</li>", "<strong>confirmed</strong>"},
         {"<strong>not</strong>"}},
        {"warnings not confirmed", unconfirmed, {}, {}, {"did <strong>not</strong> confirm"}, {"<strong>confirmed</strong>"}},
        {"no hardware, no warnings, no phone, no code", plain, {}, {},
         {"Please follow up with bob@example.com.</p>"},
         {"Hardware:", "Numbers flagged", "<h3>Referral</h3>", "<h3>Financing</h3>"}},
        {"Invoice Ninja failure wins over the link", plain,
         {.QuoteURL = "https://in.test/quotes/q1", .Failure = "Invoice Ninja quote creation failed - create the quote manually."},
         {},
         {"<strong>Action needed: Invoice Ninja quote creation failed - create the quote manually.</strong>"},
         {"https://in.test/quotes/q1", "not configured"}},
        {"Invoice Ninja skipped", plain, {.Skipped = true}, {}, {"integration is not configured"}, {"Action needed", "<a href"}},
        {"Invoice Ninja link and number", plain,
         {.QuoteID = "q1", .QuoteURL = "https://in.test/quotes/q1", .Number = "0042"}, {},
         {"<a href=\"https://in.test/quotes/q1\">https://in.test/quotes/q1</a> (quote 0042)", "has not been sent"},
         {"quote_terms_text"}},
        {"Invoice Ninja link without number, terms missing", plain,
         {.QuoteURL = "https://in.test/quotes/q1", .TermsMissing = true}, {},
         {"https://in.test/quotes/q1</a></p>", "<strong>Warning: the quote_terms_text configuration row is missing"},
         {"(quote"}},
        {"financing referred", priced, {}, {true, ""},
         {"<h3>Financing</h3>", "consented to sharing", "referral was sent to the financing partner, with the requester copied"},
         {"did not consent", "outdated", "Action needed"}},
        {"financing shared but no provider now", priced, {}, {false, ""}, {"consented to sharing"}, {"referral was sent"}},
        {"financing failure", priced, {},
         {false, "The financing referral email failed to send. The requester consented, so this needs following up by hand."},
         {"<strong>Action needed: The financing referral email failed to send."}, {"referral was sent"}},
        {"financing without consent", noConsent, {}, {}, {"did not consent", "Follow up with them directly"},
         {"consented to sharing", "outdated"}},
        {"stale consent", stale, {}, {},
         {"did not consent", "<strong>The requester consented against outdated consent text"}, {"consented to sharing"}},
    };
    // The case name goes along as the label, since a failure inside the helper would not tell
    // which row it came from. A failing row does not stop the others.
    for (const auto& c : cases) {
        expectShows(render("QuoteAlert.html", templateData(newQuoteAlert(c.quote, c.in, c.fin))), c.shown, c.hidden, c.name);
    }
}

// The second case carries no consent and still gets a filled mail, so consent is not decided at
// this step.
TEST(QuoteAlert, WhatTheFinancingPartnerSees) {
    const pricing::PricingData pd = catalogue();
    // Refers to an element held by pd, so pd has to stay alive while the cases are rendered.
    const pricing::FinancingProvider& provider = pd.Providers->at(0);
    struct Case {
        const char* name;
        quotes::Quote quote;
        std::string number, region;
        std::vector<std::string> shown, hidden;
    };
    // An empty region, phone or number drops its whole line, label included, which is why the
    // labels themselves are listed as hidden.
    const std::vector<Case> cases = {
        {"priced, with region and number", quoteFrom(kBody, &pd), "0042", "Ontario, Canada",
         {"Financing Assistance Requested", "Hello Fund Co,", "<strong>explicitly consented</strong>", "copied",
          "<li>Name: Ann &lt;b&gt;Lee&lt;/b&gt;</li>", "<li>Food bank: North&#39;s Food Bank</li>",
          "<li>Region: Ontario, Canada</li>", "<li>E-mail: ann&amp;co@example.com</li>",
          "<li>Phone: 555 &#34;0100&#34;</li>", "Families served: 150",
          "Package <strong>Community</strong> - $99.00 CAD per month (billed monthly)",
          "<li>2 x Barcode <scanner> - $259.98 CAD</li>", "<strong>$358.98 CAD</strong>", "not binding",
          "Our reference for this quote: 0042", "Velkaro"},
         {"<b>", "individually", "No estimate figure"}},
        {"custom quote, no region, phone or number",
         quoteFrom(R"({"numberOfFamilies":5000,"hardware":[{"hardware_id":5,"qty":1}]})", &pd), "", "",
         {"quoted individually", "<li>1 x Label printer - $249.50 CAD</li>"},
         {"Region:", "Phone:", "Our reference", "Package <strong>"}},
        {"unpriced", quoteFrom(kBody, nullptr), "", "", {"No estimate figure is available"}, {"Hardware:", "Estimated total"}},
    };
    for (const auto& c : cases) {
        // Only the provider, the number and the region are added to the quote here; the partner's
        // mail takes no Invoice Ninja failure or referral outcome.
        auto html = render("FinancingReferral.html", templateData(newFinancingShareAlert(c.quote, provider, c.number, c.region)));
        expectShows(html, c.shown, c.hidden, c.name);
    }
}

}  // namespace
}  // namespace followup
