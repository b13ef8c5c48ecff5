#include "quotes/http.hpp"

namespace quotes {

// Not built yet: answers 501 Not Implemented.
void HandleRateLimitingReferralValidate_HTTP(server::Context& c) { c.abortWithStatus(501); }
void ValidateReferralCode_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace quotes
