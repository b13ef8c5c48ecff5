#pragma once
// What a quote request may record about financing: help is asked for only
// while a financing partner is active, and consent counts only when it was
// given on the partner's current consent text.
#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// Settles FinancingHelp, FinancingConsent, FinancingProviderID,
// FinancingVersion and FinancingConsentStale against the snapshot's active
// financing provider. Consent shown for another provider or another consent
// version (compared byte for byte) is logged and not recorded.
void resolveFinancing(Quote& quote, const PricingData& pricing);

}  // namespace quotes
