// The financing a quote request may record: help is asked for only while a
// financing partner is active, and consent counts only when it was given on
// the partner's current consent text.
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "quotes/quotes.hpp"

namespace quotes {

void resolveFinancing(Quote& quote, const pricing::PricingData& pricing) {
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
    logging::Printf(
        "Financing consent on a stale provider or version (shown {}, current {}) - not recording consent.\n",
        common::quote(quote.FinancingConsentVersionShown), common::quote(provider->ConsentVersion));
    quote.FinancingConsent = false;
    quote.FinancingConsentStale = true;
    quote.FinancingVersion.clear();
}

}  // namespace quotes
