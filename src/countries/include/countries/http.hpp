#pragma once
#include "server/context.hpp"

namespace countries {

// GET /api/countries
void LoadCountries_HTTP(server::Context& c);
// GET /api/provinces/:countryID
void LoadProvincesForCountry_HTTP(server::Context& c);

}  // namespace countries
