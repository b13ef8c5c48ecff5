#include "quotes/http.hpp"

namespace quotes {

// Not built yet: answers 501 Not Implemented.
void GetQuoteOptions_HTTP(server::Context& c) { c.abortWithStatus(501); }
void HandleRateLimitingQuoteEstimate_HTTP(server::Context& c) { c.abortWithStatus(501); }
void EstimateQuote_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace quotes
