/*
 * Settles what a quote may keep about financing, and later e-mails a consenting requester's
 * details to the active provider. resolveFinancing edits the quote in place; sendFinancingReferral
 * then relies on the help and consent flags it left, but looks the provider up again in the
 * snapshot it is given. A referral is marked in the database only after its e-mail has gone out.
 * Failures to send come back in the result, where a SendError separates what can be retried from
 * what needs a person.
 */
#include "quotes/financing.hpp"

#include "CountryDetails/country.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/quote_alert.hpp"

namespace quotes {

void resolveFinancing(Quote& quote, const PricingData& pricing) {
    auto provider = pricing.ActiveFinancingProvider();
    if (!provider) {
        // Clearing the help flag forces the early return below, so provider is dereferenced only
        // when there is one.
        quote.FinancingHelp = false;
    }
    if (!quote.FinancingHelp) {
        quote.FinancingConsent = false;
        quote.FinancingProviderID.reset();
        quote.FinancingVersion.clear();
        return;
    }
    // Recorded for a request for help even without consent.
    quote.FinancingProviderID = provider->ID;
    if (!quote.FinancingConsent) return;
    // With version "v1" shown and "v2" current, the consent is dropped and marked stale, while the
    // request for help and the provider id stay.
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

// The two lookups are independent, and one that fails or finds no match just leaves its name
// empty. "Ontario" and "Canada" give "Ontario, Canada"; without the province the result is
// "Canada".
std::string resolveRegion(int64_t countryID, int64_t provinceID) {
    std::string province, country;
    if (auto provinces = CountryDetails::LoadProvincesForCountryDB(countryID)) {
        for (const auto& p : *provinces) {
            if (p.ID == provinceID) {
                province = p.Name;
                break;
            }
        }
    }
    if (auto countries = CountryDetails::GetCountriesFromDB()) {
        for (const auto& c : *countries) {
            if (c.ID == countryID) {
                country = c.Name;
                break;
            }
        }
    }
    if (!province.empty() && !country.empty()) return province + ", " + country;
    return province.empty() ? country : province;
}

common::Status markFinancingReferred_DB(int64_t quoteID, std::chrono::system_clock::time_point at) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    // Time and state change in one statement, so a row cannot end up with only one of them.
    auto r = (*db)->exec("UPDATE quote_requests SET financing_referred_at = ?, financing_state = 'sent' WHERE id = ?",
                         {at, quoteID});
    if (!r) return common::fail(r.error());
    return {};
}

common::Status markFinancingReferred_DB(int64_t quoteID) {
    return markFinancingReferred_DB(quoteID, std::chrono::system_clock::now());
}

FinancingReferralResult sendFinancingReferral(const Quote& quote, const PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber, const FollowUpServices& services) {
    // The referral goes to whichever provider is active now, not
    // necessarily the one recorded at submission.
    auto provider = snapshot.ActiveFinancingProvider();
    // The default result has neither Sent nor SendError, which followUpQuote takes as nothing to
    // send and not as a failure to retry.
    if (!provider || !quote.FinancingHelp || !quote.FinancingConsent) return {};
    if (common::trimSpace(provider->ContactEmail).empty()) {
        foodbankLogging::Printf("Financing provider {} has no contact email - not sharing quote {}.\n", provider->ID,
                                quote.ID);
        // Carries no SendError, because trying again cannot help until an address is configured.
        // The sentence reaches sales through the alert.
        return {false,
                "The requester consented to a financing referral, but the provider has no contact address configured. "
                "Nothing was sent."};
    }
    auto alert = newFinancingShareAlert(quote, *provider, invoiceNinjaNumber, resolveRegion(quote.CountryID, quote.ProvinceID));
    if (auto st = services.mailer().SendFinancingReferralEmail(provider->ContactEmail, quote.Email, templateData(alert));
        !st) {
        foodbankLogging::Printf("Error sending financing referral for quote {}. Error {}\n", quote.ID, st.error());
        // The third member, SendError, keeps the referral owed in followUpQuote, so it can be
        // tried again.
        return {false,
                "The financing referral email failed to send. The requester consented, so this needs following up by "
                "hand.",
                st.error()};
    }
    // A failure here is only logged. The e-mail is already out, and reporting the referral as
    // unsent would lead to a second one.
    if (auto st = markFinancingReferred_DB(quote.ID, services.now()); !st) {
        foodbankLogging::Printf("Error recording financing referral timestamp for quote {}. Error {}\n", quote.ID,
                                st.error());
    }
    return {true, ""};
}

FinancingReferralResult sendFinancingReferral(const Quote& quote, const PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber) {
    return sendFinancingReferral(quote, snapshot, invoiceNinjaNumber, processFollowUpServices());
}

}  // namespace quotes
