#include "newsletter/http.hpp"

namespace newsletter {

// Not built yet: answers 501 Not Implemented.
void SignupForNewsletter_HTTP(server::Context& c) { c.abortWithStatus(501); }
void HandleMailchimpWebhook(server::Context& c) { c.abortWithStatus(501); }
void VerifyMailchimpWebhook_HTTP(server::Context& c) { c.abortWithStatus(501); }

}  // namespace newsletter
