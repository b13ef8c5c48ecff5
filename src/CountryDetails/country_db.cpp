/*
 * Reads the countries, and the provinces of one country, from the database into structs. Both
 * loads take the same path: a handle from GetDB(true), the query, then one scan per row. A failed
 * step returns its error at once, and rows already read are dropped.
 */
#include "CountryDetails/country.hpp"

#include "database/database.hpp"

namespace CountryDetails {

common::Result<std::vector<Country>> GetCountriesFromDB() {
    auto db = database::GetDB(true);
    if (!db) return common::fail(db.error());
    auto rows = (*db)->query("SELECT id, name, customersAllowed FROM countries");
    if (!rows) return common::fail(rows.error());
    std::vector<Country> list;
    list.reserve(rows->size());
    while (rows->next()) {
        Country c;
        // Scan fills its arguments by position, so they must keep the order of the SELECT columns.
        if (auto st = rows->scan(c.ID, c.Name, c.CustomersAllowed); !st) return common::fail(st.error());
        list.push_back(std::move(c));
    }
    return list;
}

common::Result<std::vector<Province>> LoadProvincesForCountryDB(int64_t countryID) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(db.error());
    // A country without provinces, or an unknown id, gives an empty list and no error.
    auto rows = (*db)->query("SELECT id, name, country_id FROM province WHERE country_id = ?", {countryID});
    if (!rows) return common::fail(rows.error());
    std::vector<Province> list;
    list.reserve(rows->size());
    while (rows->next()) {
        Province p;
        if (auto st = rows->scan(p.ID, p.Name, p.CountryID); !st) return common::fail(st.error());
        list.push_back(std::move(p));
    }
    return list;
}

}  // namespace CountryDetails
