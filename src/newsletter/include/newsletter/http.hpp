#pragma once
#include "server/context.hpp"

namespace newsletter {

// PUT /api/newsletter
void SignupForNewsletter_HTTP(server::Context& c);
// POST /api/newsletter/webhook (Mailchimp's unsubscribe callback)
void HandleMailchimpWebhook(server::Context& c);
// GET /api/newsletter/webhook (Mailchimp's check of the callback address)
void VerifyMailchimpWebhook_HTTP(server::Context& c);

}  // namespace newsletter
