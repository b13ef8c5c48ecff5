#pragma once
// POST /api/quote/referral/validate: an advisory check of a referral code
// before a quote is submitted, behind a rate limiter of its own. The _HTTP
// handlers of quotes/http.hpp use the process-wide limiter registry, pricing
// snapshot and read pool; the functions here take them as arguments so that
// tests can hand in their own.
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "quotes/quote_options_http.hpp"
#include "quotes/referral.hpp"
#include "server/failure.hpp"

namespace quotes {

using ReferralCodeFinder = std::function<common::Result<ReferralCode>(std::string_view code)>;

server::Outcome rateLimitReferralValidate(server::Context& c, const LimiterSource& getLimiter);
void validateReferralCode(server::Context& c, const PricingSource& loadPricing, const ReferralCodeFinder& find);

}  // namespace quotes
