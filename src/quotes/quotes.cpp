#include "quotes/http.hpp"

namespace quotes {

// Not built yet: answers 501 Not Implemented.
void RequestQuote_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace quotes
