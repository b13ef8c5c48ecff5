#pragma once
// What a quote request may record about financing: help is asked for only
// while a financing partner is active, and consent counts only when it was
// given on the partner's current consent text. After the quote is stored,
// a requester who consented is referred to the active partner by e-mail.
// Private to the quotes package.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "quotes/followup.hpp"
#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// Settles FinancingHelp, FinancingConsent, FinancingProviderID,
// FinancingVersion and FinancingConsentStale against the snapshot's active
// financing provider. Consent shown for another provider or another consent
// version (compared byte for byte) is logged and not recorded.
void resolveFinancing(Quote& quote, const PricingData& pricing);

// The outcome of the financing referral.
struct FinancingReferralResult {
    bool Sent = false;     // the referral e-mail went out
    std::string Failure;   // a sentence for the sales alert when a person has to act
    // The mail server's error when the e-mail failed to send: worth another
    // attempt later.
    std::optional<common::Error> SendError;
};

// E-mails the requester's details to the snapshot's active financing
// provider, copied to the requester, when they asked for help and
// consented; records the time of sending on the quote, and the referral as
// sent.
FinancingReferralResult sendFinancingReferral(const Quote& quote, const PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber, const FollowUpServices& services);
FinancingReferralResult sendFinancingReferral(const Quote& quote, const PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber);

common::Status markFinancingReferred_DB(int64_t quoteID, std::chrono::system_clock::time_point at);
common::Status markFinancingReferred_DB(int64_t quoteID);

// "Province, Country" from the ids, or whichever of the two names is found,
// or empty text.
std::string resolveRegion(int64_t countryID, int64_t provinceID);

}  // namespace quotes
