#pragma once
// Countries and their provinces, as the website's address forms and the quote
// follow-up know them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace countries {

struct Country {
    int64_t ID = 0;
    std::string Name;
    bool CustomersAllowed = false;  // read from the table, never written to JSON
};

struct Province {
    int64_t ID = 0;
    std::string Name;
    int64_t CountryID = 0;
};

// Every country, from the read pool (or the main pool when the read pool
// cannot be opened).
common::Result<std::vector<Country>> GetCountriesFromDB();
// The provinces of one country (none for an unknown id), from the read pool.
common::Result<std::vector<Province>> LoadProvincesForCountryDB(int64_t countryID);

// JSON arrays: countries with keys id, name; provinces with id, name, countryID.
void writeJson(common::JsonWriter& w, const std::vector<Country>& list);
void writeJson(common::JsonWriter& w, const std::vector<Province>& list);

}  // namespace countries
