/*
 * Reads countries and provinces through the pool that GetDB(true) returns. A pool that cannot be
 * had ends the call with its error; otherwise collectRows takes the query's result and a lambda
 * that fills one struct.
 */
#include "countries/country.hpp"

#include "database/database.hpp"

namespace countries {

common::Result<std::vector<Country>> GetCountriesFromDB() {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    return database::collectRows<Country>((*db)->query("SELECT id, name, customersAllowed FROM countries"),
                                          [](database::Rows& r, Country& c) {
                                              // Scan targets are matched by position, so their
                                              // order must follow the SELECT list.
                                              return r.scan(c.ID, c.Name, c.CustomersAllowed);
                                          });
}

common::Result<std::vector<Province>> LoadProvincesForCountryDB(int64_t countryID) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    return database::collectRows<Province>(
        (*db)->query("SELECT id, name, country_id FROM province WHERE country_id = ?", {countryID}),
        [](database::Rows& r, Province& p) { return r.scan(p.ID, p.Name, p.CountryID); });
}

}  // namespace countries
