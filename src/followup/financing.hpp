#pragma once
// The financing referral: after a quote is stored, a requester who asked
// for financing help and consented is referred to the active partner by
// e-mail. Private to the followup package.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "followup/followup.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace followup {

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
FinancingReferralResult sendFinancingReferral(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber, const FollowUpServices& services);
FinancingReferralResult sendFinancingReferral(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber);

common::Status markFinancingReferred_DB(int64_t quoteID, std::chrono::system_clock::time_point at);
common::Status markFinancingReferred_DB(int64_t quoteID);

// "Province, Country" from the ids, or whichever of the two names is found,
// or empty text.
std::string resolveRegion(int64_t countryID, int64_t provinceID);

}  // namespace followup
