/*
 * Refers a quote's requester to the financing provider active in the given pricing snapshot and
 * reports the outcome to the follow-up run. Consent and a contact address are checked first, then
 * the region is looked up, the e-mail is sent, and only after that is the quote's row marked. The
 * result steers the caller: an error in SendError keeps the referral owed for another attempt,
 * while a Failure without one settles it as not sent.
 */
#include "financing.hpp"

#include "common/text.hpp"
#include "countries/country.hpp"
#include "database/database.hpp"
#include "logging/logger.hpp"
#include "quote_alert.hpp"

namespace followup {

std::string resolveRegion(int64_t countryID, int64_t provinceID) {
    std::string province, country;
    // A failed load counts like an unknown id: the name stays empty and the referral still goes
    // out with what is left.
    if (auto provinces = countries::LoadProvincesForCountryDB(countryID)) {
        for (const auto& p : *provinces) {
            if (p.ID == provinceID) {
                province = p.Name;
                break;
            }
        }
    }
    if (auto countries = countries::GetCountriesFromDB()) {
        for (const auto& c : *countries) {
            if (c.ID == countryID) {
                country = c.Name;
                break;
            }
        }
    }
    if (!province.empty() && !country.empty()) return province + ", " + country;
    // With only the country found this gives "Canada"; with neither, the empty country.
    return province.empty() ? country : province;
}

common::Status markFinancingReferred_DB(int64_t quoteID, std::chrono::system_clock::time_point at) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    // Time and state change in one statement, so a row never shows one without the other.
    auto r = (*db)->exec("UPDATE quote_requests SET financing_referred_at = ?, financing_state = 'sent' WHERE id = ?",
                         {at, quoteID});
    if (!r) return common::fail(r.error());
    return {};
}

common::Status markFinancingReferred_DB(int64_t quoteID) {
    return markFinancingReferred_DB(quoteID, std::chrono::system_clock::now());
}

FinancingReferralResult sendFinancingReferral(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber, const FollowUpServices& services) {
    // The referral goes to whichever provider is active now, not
    // necessarily the one recorded at submission.
    auto provider = snapshot.ActiveFinancingProvider();
    // The provider test comes first because the code below dereferences it. The empty result
    // carries no Failure, so the sales alert has nothing to act on.
    if (!provider || !quote.FinancingHelp || !quote.FinancingConsent) return {};
    if (common::trimSpace(provider->ContactEmail).empty()) {
        logging::Printf("Financing provider {} has no contact email - not sharing quote {}.\n", provider->ID, quote.ID);
        return {false,
                "The requester consented to a financing referral, but the provider has no contact address configured. "
                "Nothing was sent."};
    }
    auto alert = newFinancingShareAlert(quote, *provider, invoiceNinjaNumber, resolveRegion(quote.CountryID, quote.ProvinceID));
    if (auto st = services.mailer().SendFinancingReferralEmail(provider->ContactEmail, quote.Email, templateData(alert));
        !st) {
        logging::Printf("Error sending financing referral for quote {}. Error {}\n", quote.ID, st.error());
        return {false,
                "The financing referral email failed to send. The requester consented, so this needs following up by "
                "hand.",
                st.error()};
    }
    // The e-mail is already out, so a failed write is only logged; reporting it as unsent would
    // lead to a second referral.
    if (auto st = markFinancingReferred_DB(quote.ID, services.now()); !st) {
        logging::Printf("Error recording financing referral timestamp for quote {}. Error {}\n", quote.ID, st.error());
    }
    return {true, ""};
}

FinancingReferralResult sendFinancingReferral(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                              const std::string& invoiceNinjaNumber) {
    return sendFinancingReferral(quote, snapshot, invoiceNinjaNumber, processFollowUpServices());
}

}  // namespace followup
