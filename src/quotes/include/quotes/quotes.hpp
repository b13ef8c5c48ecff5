#pragma once
// The quotes package: the quote request record, its submission and its
// storage with the referral redemption, and the hand-off to its follow-up.
//
// Quote requests (PUT /api/quote): read the document, price it with the
// current pricing snapshot, settle financing consent, store the quote, its
// hardware lines and its referral redemption in one transaction, answer
// {"referral_applied": ...} and hand the stored quote to the background
// follow-up.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pricing/estimate.hpp"
#include "pricing/pricing.hpp"
#include "quotes/handoff.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// Drops selections with a quantity of 0 or less and every repeat of an id
// already kept (the first occurrence wins with its own quantity).
std::vector<pricing::HardwareSelection> sanitizeHardwareSelections(
    const std::vector<pricing::HardwareSelection>& selections);

// Prices the quote with the snapshot: estimate, package, custom-quote flag,
// warnings, confirmed counts, and the hardware list reduced to the priced
// lines. Fails only when the amounts leave the money range.
common::Status applyPricing(Quote& quote, const pricing::PricingData& pricing);

// Settles FinancingHelp, FinancingConsent, FinancingProviderID,
// FinancingVersion and FinancingConsentStale against the snapshot's active
// financing provider. Consent shown for another provider or another consent
// version (compared byte for byte) is logged and not recorded.
void resolveFinancing(Quote& quote, const pricing::PricingData& pricing);

// A submission's Idempotency-Key and the SHA-256 (hex) of its body bytes.
struct IdempotencyKey {
    std::string key;
    std::string digest;
};

// What an earlier submission with the same key left: the digest of its body
// and whether its referral code was applied.
struct EarlierSubmission {
    std::string digest;
    bool referralApplied = false;
    bool expired = false;  // stored more than 24 hours ago: the key is free again
};
// The quote stored with the key, if any.
common::Result<std::optional<EarlierSubmission>> findSubmission_DB(const std::string& key);
// Forgets the keys (or this key) of quotes stored more than 24 hours ago.
common::Status dropExpiredIdempotencyKeys_DB(std::optional<std::string> key = std::nullopt);

// Stores the quote in one transaction: the quote_requests row ("new") with
// what its follow-up owes and a lease on it for `lease` (so that no resume
// pass takes it from the live follow-up), its hardware rows and the
// redemption of its referral code. Sets ID and ReferralApplied; returns the
// follow-up's state. A code that cannot be redeemed does not fail the save;
// any other error rolls everything back. With a key, the row keeps it and
// its digest; a key that another stored quote holds fails the save.
common::Result<FollowUpState> SaveQuote_DB(Quote& quote, const pricing::Config& config,
                                           std::chrono::milliseconds lease = processFollowUpSettings().lease,
                                           const IdempotencyKey* key = nullptr);

}  // namespace quotes
