#include "CountryDetails/http.hpp"

namespace CountryDetails {

// Not built yet: answers 501 Not Implemented.
void LoadCountries_HTTP(server::Context& c) { c.abortWithStatus(501); }
void LoadProvincesForCountry_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace CountryDetails
