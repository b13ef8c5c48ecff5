#pragma once
// The two e-mails of a quote request's follow-up, as the data their
// templates show: the sales alert (QuoteAlert.html) and the financing
// referral (FinancingReferral.html). Text the requester typed is
// HTML-escaped here; values from the catalogue, Invoice Ninja and the
// service's own formatting go in as they are.
// Private to the followup package.
#include <cstdint>
#include <string>
#include <vector>

#include "email/email.hpp"
#include "financing.hpp"
#include "invoice_ninja_sync.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace followup {

struct QuoteAlert {
    std::string Name;
    std::string Email;
    std::string Phone;
    std::string FoodBankName;
    int64_t Families = 0;
    int64_t Volunteers = 0;
    int64_t Items = 0;
    std::string BillingFrequency;
    std::string PackageName;
    std::string SubscriptionLine;  // "$49.00 CAD per month"
    std::vector<std::string> HardwareLines;
    std::string Total;
    bool CustomQuoteRequired = false;
    bool Unpriced = false;
    std::string ReferralCode;
    bool FinancingHelp = false;
    bool FinancingShared = false;
    bool FinancingSent = false;
    std::string FinancingFailure;
    bool FinancingConsentStale = false;
    std::vector<std::string> WarningLines;
    bool CountsConfirmed = false;
    std::string QuoteURL;
    std::string QuoteNumber;
    std::string InvoiceNinjaFailure;
    bool InvoiceNinjaSkipped = false;
    bool QuoteTermsMissing = false;
};

struct FinancingShareAlert {
    std::string ProviderName;
    std::string Name;
    std::string Email;
    std::string Phone;
    std::string FoodBankName;
    std::string Region;
    int64_t Families = 0;
    int64_t Volunteers = 0;
    int64_t Items = 0;
    std::string BillingFrequency;
    std::string PackageName;
    std::string SubscriptionLine;
    std::vector<std::string> HardwareLines;
    std::string Total;
    bool CustomQuoteRequired = false;
    bool Unpriced = false;
    std::string QuoteNumber;
};

QuoteAlert newQuoteAlert(const quotes::Quote& quote, const quotes::InvoiceNinjaResult& invoiceNinja,
                         const FinancingReferralResult& financing);
FinancingShareAlert newFinancingShareAlert(const quotes::Quote& quote, const pricing::FinancingProvider& provider,
                                           const std::string& invoiceNinjaNumber, const std::string& region);

// The template data, one field per member, under the member's name.
email::TemplateData templateData(const QuoteAlert& alert);
email::TemplateData templateData(const FinancingShareAlert& alert);

}  // namespace followup
