#include "quotes/http.hpp"

namespace quotes {

// Not built yet: answers 501 Not Implemented.
void RequireAdminSecret_HTTP(server::Context& c) { c.abortWithStatus(501); }
void CreatePartnerReferralCode_HTTP(server::Context& c) { c.abortWithStatus(501); }
void ListReferralCodes_HTTP(server::Context& c) { c.abortWithStatus(501); }
void SetReferralCodeActive_HTTP(server::Context& c) { c.abortWithStatus(501); }
void ConvertQuote_HTTP(server::Context& c) { c.abortWithStatus(501); }
void CloseQuote_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace quotes
