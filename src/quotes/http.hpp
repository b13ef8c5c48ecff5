#pragma once
// Request handlers of the quotes package (route table in app/routes.cpp).
#include "server/context.hpp"

namespace quotes {

// GET /api/quote/options, POST /api/quote/estimate
void GetQuoteOptions_HTTP(server::Context& c);
void HandleRateLimitingQuoteEstimate_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitingQuoteEstimateAsync_HTTP(server::Context& c, server::Continuation k);
void EstimateQuote_HTTP(server::Context& c);

// PUT /api/quote
void RequestQuote_HTTP(server::Context& c);

// POST /api/quote/referral/validate
void HandleRateLimitingReferralValidate_HTTP(server::Context& c);
// The same without a thread waiting for Redis (see server::AsyncHandler).
void HandleRateLimitingReferralValidateAsync_HTTP(server::Context& c, server::Continuation k);
void ValidateReferralCode_HTTP(server::Context& c);

// /api/admin/...
void RequireAdminSecret_HTTP(server::Context& c);
void CreatePartnerReferralCode_HTTP(server::Context& c);
void ListReferralCodes_HTTP(server::Context& c);
void SetReferralCodeActive_HTTP(server::Context& c);
void ConvertQuote_HTTP(server::Context& c);
void CloseQuote_HTTP(server::Context& c);
void FinancingReferralsReport_HTTP(server::Context& c);
void ListQuotes_HTTP(server::Context& c);
void GetQuote_HTTP(server::Context& c);
void ListOwedFollowUps_HTTP(server::Context& c);
void RetryFollowUp_HTTP(server::Context& c);

}  // namespace quotes
