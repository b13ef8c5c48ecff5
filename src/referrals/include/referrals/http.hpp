#pragma once
// Request handlers of the referrals package (route table in app/routes.cpp).
#include "pricing/pricing.hpp"
#include "server/context.hpp"

namespace referrals {

// POST /api/quote/referral/validate
void HandleRateLimitingReferralValidate_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitingReferralValidateAsync_HTTP(server::Context& c, server::Continuation k);
void ValidateReferralCode_HTTP(server::Context& c, const pricing::PricingSource& loadPricing);

}  // namespace referrals
