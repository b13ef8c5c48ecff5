/*
 * Builds the contents of two e-mails, the sales alert and the financing referral, in two stages. A
 * quote and the outcomes of the earlier steps become a flat record, and templateData then turns
 * that record into named template values. The parts common to both go through one pair of helpers,
 * so a new shared field has to be added to fillShared and setShared alike, and to both record
 * types.
 */
#include "quote_alert.hpp"

#include "common/text.hpp"
#include "pricing/estimate.hpp"

namespace followup {
namespace {

// The requester, size and estimate parts that both e-mails show; the money
// and package parts only for a priced quote.
template <class Alert>
void fillShared(Alert& a, const quotes::Quote& quote) {
    using common::htmlEscape;
    // The requester's own text is escaped here, as the record is filled, and setShared passes it
    // on unchanged. Escaping it again later would show the entity instead of an ampersand.
    a.Name = htmlEscape(quote.Name);
    a.Email = htmlEscape(quote.Email);
    a.Phone = htmlEscape(quote.Phone);
    a.FoodBankName = htmlEscape(quote.FoodBankName);
    a.Families = quote.NumberOfFamilies;
    a.Volunteers = quote.NumberOfVolunteers;
    a.Items = quote.NumberOfItems;
    a.BillingFrequency = quote.BillingFrequency;
    a.CustomQuoteRequired = quote.CustomQuoteRequired;
    // Set before the early return, because it is what tells a template that the money, package and
    // hardware fields were left at their defaults.
    a.Unpriced = !quote.Priced;
    if (!quote.Priced) return;
    a.Total = pricing::FormatCents(quote.EstimateTotalCents());
    // A priced quote may have no package; the total and the hardware lines are still filled then.
    if (const auto& line = quote.Estimate.Package) {
        a.PackageName = line->Name;
        a.SubscriptionLine = pricing::FormatCents(line->SubscriptionLineTotalCents) + " per " +
                             (line->BillingFrequency == "yearly" ? "year" : "month");
    }
    for (const auto& hw : quote.Estimate.Hardware)
        a.HardwareLines.push_back(pricing::formatHardwareLine(hw.Qty, hw.Name, hw.LineTotalCents));
}

// The fields that fillShared fills, under their own names.
template <class Alert>
void setShared(email::TemplateData& d, const Alert& a) {
    // The strings are the names under which templates find the values, so renaming one means
    // changing the templates too.
    d.set("Name", a.Name).set("Email", a.Email).set("Phone", a.Phone).set("FoodBankName", a.FoodBankName);
    d.set("Families", a.Families).set("Volunteers", a.Volunteers).set("Items", a.Items);
    d.set("BillingFrequency", a.BillingFrequency).set("PackageName", a.PackageName);
    d.set("SubscriptionLine", a.SubscriptionLine).set("HardwareLines", a.HardwareLines).set("Total", a.Total);
    d.set("CustomQuoteRequired", a.CustomQuoteRequired).set("Unpriced", a.Unpriced);
}

}  // namespace

QuoteAlert newQuoteAlert(const quotes::Quote& quote, const quotes::InvoiceNinjaResult& invoiceNinja,
                         const FinancingReferralResult& financing) {
    QuoteAlert a;
    fillShared(a, quote);
    // Shown as entered apart from trimming and escaping, and whether or not the code was applied.
    a.ReferralCode = common::htmlEscape(common::trimSpace(quote.ReferralCode));
    a.FinancingHelp = quote.FinancingHelp;
    // Sharing takes both the request for help and the consent: help without consent leaves
    // FinancingHelp true and this false. Whether the referral actually went out is told separately
    // by FinancingSent and FinancingFailure.
    a.FinancingShared = quote.FinancingHelp && quote.FinancingConsent;
    a.FinancingSent = financing.Sent;
    a.FinancingFailure = financing.Failure;
    a.FinancingConsentStale = quote.FinancingConsentStale;
    a.WarningLines = pricing::warningLines(quote.Warnings);
    a.CountsConfirmed = quote.CountsConfirmed;
    // Copied without conditions, so these fields can be partly empty: a draft taken over from an
    // interrupted run has an id but no number, and a skipped step has neither link nor failure.
    a.QuoteURL = invoiceNinja.QuoteURL;
    a.QuoteNumber = invoiceNinja.Number;
    a.InvoiceNinjaFailure = invoiceNinja.Failure;
    a.InvoiceNinjaSkipped = invoiceNinja.Skipped;
    a.QuoteTermsMissing = invoiceNinja.TermsMissing;
    return a;
}

// Adds only the provider, region and quote number to the shared part. Referral code, warnings and
// Invoice Ninja problems stay in the sales alert.
FinancingShareAlert newFinancingShareAlert(const quotes::Quote& quote, const pricing::FinancingProvider& provider,
                                           const std::string& invoiceNinjaNumber, const std::string& region) {
    FinancingShareAlert a;
    fillShared(a, quote);
    a.ProviderName = provider.Name;
    a.Region = region;
    a.QuoteNumber = invoiceNinjaNumber;
    return a;
}

email::TemplateData templateData(const QuoteAlert& a) {
    email::TemplateData d;
    setShared(d, a);
    d.set("ReferralCode", a.ReferralCode);
    d.set("FinancingHelp", a.FinancingHelp).set("FinancingShared", a.FinancingShared);
    d.set("FinancingSent", a.FinancingSent).set("FinancingFailure", a.FinancingFailure);
    d.set("FinancingConsentStale", a.FinancingConsentStale);
    d.set("WarningLines", a.WarningLines).set("CountsConfirmed", a.CountsConfirmed);
    d.set("QuoteURL", a.QuoteURL).set("QuoteNumber", a.QuoteNumber);
    d.set("InvoiceNinjaFailure", a.InvoiceNinjaFailure).set("InvoiceNinjaSkipped", a.InvoiceNinjaSkipped);
    d.set("QuoteTermsMissing", a.QuoteTermsMissing);
    return d;
}

email::TemplateData templateData(const FinancingShareAlert& a) {
    email::TemplateData d;
    setShared(d, a);
    d.set("ProviderName", a.ProviderName).set("Region", a.Region).set("QuoteNumber", a.QuoteNumber);
    return d;
}

}  // namespace followup
