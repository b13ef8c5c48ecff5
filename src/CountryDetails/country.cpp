#include "CountryDetails/country.hpp"

#include <algorithm>
#include <string>

#include "CountryDetails/http.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"

namespace CountryDetails {
namespace {

// The error text of a failed decimal conversion, as the logs have always
// shown it.
std::string atoiError(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    return "strconv.Atoi: parsing " + common::quote(s) + (allDigits ? ": value out of range" : ": invalid syntax");
}

}  // namespace

void writeJson(common::JsonWriter& w, const std::vector<Country>& list) {
    w.beginArray();
    for (const auto& c : list) {
        w.beginObject();
        w.field("id", c.ID);
        w.field("name", c.Name);
        w.endObject();
    }
    w.endArray();
}

void writeJson(common::JsonWriter& w, const std::vector<Province>& list) {
    w.beginArray();
    for (const auto& p : list) {
        w.beginObject();
        w.field("id", p.ID);
        w.field("name", p.Name);
        w.field("countryID", p.CountryID);
        w.endObject();
    }
    w.endArray();
}

void LoadCountries_HTTP(server::Context& c) {
    auto list = GetCountriesFromDB();
    if (!list) {
        foodbankLogging::Printf("Error getting countries. Error {}\n", list.error());
        c.abortWithStatus(500);
        return;
    }
    common::JsonWriter w;
    writeJson(w, *list);
    c.json(200, w.take());
}

void LoadProvincesForCountry_HTTP(server::Context& c) {
    std::string idText = c.param("countryID");
    auto countryID = common::parseInt64(idText);
    if (!countryID) {
        foodbankLogging::Printf("Error parsing countryID. Error {}\n", atoiError(idText));
        c.abortWithStatus(400);
        return;
    }
    auto list = LoadProvincesForCountryDB(*countryID);
    if (!list) {
        foodbankLogging::Printf("Error getting provinces for country. Error {}\n", list.error());
        c.abortWithStatus(500);
        return;
    }
    common::JsonWriter w;
    writeJson(w, *list);
    c.json(200, w.take());
}

}  // namespace CountryDetails
