/*
 * Serves countries and provinces as JSON. Each loader runs the query, builds the whole array and
 * sends it, or returns a failure with a status and text; the public handlers pass that outcome to
 * server::answer. Nothing is sent before the query has succeeded, so an error never follows half a
 * list.
 */
#include "countries/country.hpp"

#include <string>

#include "common/text.hpp"
#include "countries/http.hpp"
#include "server/failure.hpp"

namespace countries {

// An empty list gives [] rather than null. CustomersAllowed is left out on purpose of the two keys
// clients receive.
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

namespace {

server::Outcome loadCountries(server::Context& c) {
    auto list = GetCountriesFromDB();
    if (!list) return server::fail(500, "Error getting countries. Error {}\n", list.error());
    common::JsonWriter w;
    writeJson(w, *list);
    c.json(200, w.take());
    return {};
}

server::Outcome loadProvincesForCountry(server::Context& c) {
    std::string idText = c.param("countryID");
    auto countryID = common::parseInt64(idText);
    // A malformed id ends here with 400, before the database is asked; an unknown but well-formed
    // one gives 200 with an empty array.
    if (!countryID) return server::fail(400, "Error parsing countryID. Error {}\n", common::atoiError(idText));
    auto list = LoadProvincesForCountryDB(*countryID);
    if (!list) return server::fail(500, "Error getting provinces for country. Error {}\n", list.error());
    common::JsonWriter w;
    writeJson(w, *list);
    c.json(200, w.take());
    return {};
}

}  // namespace

void LoadCountries_HTTP(server::Context& c) { server::answer(c, loadCountries(c)); }
void LoadProvincesForCountry_HTTP(server::Context& c) { server::answer(c, loadProvincesForCountry(c)); }

}  // namespace countries
