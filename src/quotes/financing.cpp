#include "quotes/financing.hpp"

#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"

namespace quotes {

void resolveFinancing(Quote& quote, const PricingData& pricing) {
    auto provider = pricing.ActiveFinancingProvider();
    if (!provider) {
        quote.FinancingHelp = false;
    }
    if (!quote.FinancingHelp) {
        quote.FinancingConsent = false;
        quote.FinancingProviderID.reset();
        quote.FinancingVersion.clear();
        return;
    }
    quote.FinancingProviderID = provider->ID;
    if (!quote.FinancingConsent) return;
    if (quote.FinancingProviderIDShown == provider->ID &&
        quote.FinancingConsentVersionShown == provider->ConsentVersion) {
        quote.FinancingVersion = provider->ConsentVersion;
        return;
    }
    foodbankLogging::Printf(
        "Financing consent on a stale provider or version (shown {}, current {}) - not recording consent.\n",
        common::quote(quote.FinancingConsentVersionShown), common::quote(provider->ConsentVersion));
    quote.FinancingConsent = false;
    quote.FinancingConsentStale = true;
    quote.FinancingVersion.clear();
}

}  // namespace quotes
