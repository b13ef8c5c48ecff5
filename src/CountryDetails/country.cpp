/*
 * Answers the two location lookups with JSON: each handler loads a list from the database, passes
 * it to the matching writeJson overload and sends the text with 200. A failed load is logged and
 * answered with a bare 500, so the error text goes to the log and not into the answer.
 */
#include "CountryDetails/country.hpp"

#include <string>

#include "CountryDetails/http.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"

namespace CountryDetails {

// CustomersAllowed is loaded with each country but left out here, so clients see only id and name.
// An empty list becomes an empty array.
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
    // Text that is no number ends here with 400, before any query runs.
    if (!countryID) {
        foodbankLogging::Printf("Error parsing countryID. Error {}\n", common::atoiError(idText));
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
