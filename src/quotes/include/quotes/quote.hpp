#pragma once
// A quote request: the JSON document the website sends with PUT /api/quote,
// and everything the server works out for it before and after storing it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pricing/estimate.hpp"

namespace quotes {

struct Quote {
    // Read from the request body (keys matched exactly, then without regard
    // to letter case).
    std::string Name;                                     // "name"
    std::string Email;                                    // "email"
    std::string Phone;                                    // "phone"
    std::string FoodBankName;                             // "foodBankName"
    int64_t CountryID = 0;                                // "countryID"
    int64_t ProvinceID = 0;                               // "provinceID"
    int64_t NumberOfFamilies = 0;                         // "numberOfFamilies"
    int64_t NumberOfVolunteers = 0;                       // "numberOfVolunteers"
    int64_t NumberOfItems = 0;                            // "numberOfItems"
    std::string BillingFrequency;                         // "billingFrequency"
    std::vector<pricing::HardwareSelection> Hardware;     // "hardware"
    std::string ReferralCode;                             // "referralCode", as typed
    bool FinancingHelp = false;                           // "financingHelp"
    bool FinancingConsent = false;                        // "financingConsent"
    std::optional<int64_t> FinancingProviderIDShown;      // "financingProviderId"
    std::string FinancingConsentVersionShown;             // "financingConsentVersion"
    bool CountsConfirmed = false;                         // "countsConfirmed"

    // Filled by the server only; a body naming them has no effect.
    pricing::EstimateBreakdown Estimate;
    bool Priced = false;
    std::optional<int64_t> PackageID;
    bool CustomQuoteRequired = false;
    std::optional<int64_t> FinancingProviderID;
    std::string FinancingVersion;
    bool FinancingConsentStale = false;
    int64_t ID = 0;
    std::vector<pricing::Warning> Warnings;
    bool ReferralApplied = false;

    int64_t EstimateTotalCents() const { return Estimate.TotalCents; }
};

// Reads a quote request body. Empty or malformed JSON, a top-level value that
// is not an object, a value of the wrong type for a key, or a text longer
// than its column in quote_requests fails; the text null reads as an empty
// quote; unknown keys are ignored.
common::Result<Quote> parseQuote(std::string_view body);

}  // namespace quotes
