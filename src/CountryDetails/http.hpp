#pragma once
#include "server/context.hpp"

namespace CountryDetails {

// GET /api/countries
void LoadCountries_HTTP(server::Context& c);
// GET /api/provinces/:countryID
void LoadProvincesForCountry_HTTP(server::Context& c);

}  // namespace CountryDetails
