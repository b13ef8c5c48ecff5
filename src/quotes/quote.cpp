/*
 * Turns the body of a quote request into a Quote or a single error. The body is parsed to one JSON
 * object, its keys are read one after another into the fields, and four of the texts are then
 * measured against their columns. These steps share one status, so the first failure stops the
 * rest and is the one reported.
 */
#include "quotes/quote.hpp"

#include <utility>

#include "common/json.hpp"
#include "database/column_limits.hpp"

namespace quotes {

common::Result<Quote> parseQuote(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(std::move(obj.error()));
    namespace json = common::json;
    Quote q;
    common::Status st;
    // Runs a reader only while st is good; without this test a later success would overwrite an
    // earlier error.
    auto read = [&](auto&& reader) {
        if (st) st = reader();
    };
    read([&] { return json::getString(*obj, "name", q.Name); });
    read([&] { return json::getString(*obj, "email", q.Email); });
    read([&] { return json::getString(*obj, "phone", q.Phone); });
    read([&] { return json::getString(*obj, "foodBankName", q.FoodBankName); });
    read([&] { return json::getInt(*obj, "countryID", q.CountryID); });
    read([&] { return json::getInt(*obj, "provinceID", q.ProvinceID); });
    read([&] { return json::getInt(*obj, "numberOfFamilies", q.NumberOfFamilies); });
    read([&] { return json::getInt(*obj, "numberOfVolunteers", q.NumberOfVolunteers); });
    read([&] { return json::getInt(*obj, "numberOfItems", q.NumberOfItems); });
    read([&] { return json::getString(*obj, "billingFrequency", q.BillingFrequency); });
    read([&] { return pricing::readHardwareSelections(*obj, "hardware", q.Hardware); });
    read([&] { return json::getString(*obj, "referralCode", q.ReferralCode); });
    read([&] { return json::getBool(*obj, "financingHelp", q.FinancingHelp); });
    read([&] { return json::getBool(*obj, "financingConsent", q.FinancingConsent); });
    // Kept apart from FinancingProviderID: this is what the client says it was shown, not the
    // provider that the server settles on.
    read([&] { return json::getOptionalInt(*obj, "financingProviderId", q.FinancingProviderIDShown); });
    read([&] { return json::getString(*obj, "financingConsentVersion", q.FinancingConsentVersionShown); });
    read([&] { return json::getBool(*obj, "countsConfirmed", q.CountsConfirmed); });
    // Texts that would not fit their columns make the document invalid.
    for (auto [column, value] : {std::pair{"name", &q.Name}, std::pair{"email", &q.Email},
                                 std::pair{"phone", &q.Phone}, std::pair{"foodBankName", &q.FoodBankName}}) {
        // Goes through read as well, so lengths are checked only if the keys were read without
        // error.
        read([&] { return database::checkLength("quote_requests", column, *value, column); });
    }
    if (!st) return common::fail(std::move(st.error()));
    return q;
}

}  // namespace quotes
