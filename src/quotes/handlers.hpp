#pragma once
// Private to the quotes package: the submission handler behind
// quotes/http.hpp, taking the pricing snapshot as a parameter. The entry
// point passes the process's own; tests pass fakes.
#include "pricing/pricing.hpp"
#include "server/failure.hpp"

namespace quotes {

// PUT /api/quote
server::Outcome requestQuote(server::Context& c, const pricing::PricingSource& loadPricing);

}  // namespace quotes
