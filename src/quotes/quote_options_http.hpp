#pragma once
// The quote form's public endpoints: the choices to offer (GET
// /api/quote/options) and a live estimate (POST /api/quote/estimate, behind
// its own rate limiter). The _HTTP handlers of quotes/http.hpp use the
// process-wide pricing snapshot and limiter registry; the functions here take
// those dependencies as arguments so that tests can hand in their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "quotes/pricing.hpp"
#include "ratelimiter/route_limit.hpp"
#include "server/failure.hpp"

namespace quotes {

struct HardwareOption {
    int64_t ID = 0;
    std::string SKU;
    std::string Name;
    std::string Description;  // omitted when empty
    int64_t UnitPriceCents = 0;
};

struct BillingFrequencyOption {
    std::string Value;
    std::string Label;
    std::string Note;  // omitted when empty
};

// The active financing provider as the quote form shows it (never its
// contact address).
struct FinancingBlock {
    int64_t ProviderID = 0;
    std::string PartnerName;
    std::string QuestionText;
    std::string ConsentText;
    std::string ConsentVersion;
    std::string NoConsentHint;  // omitted when empty
};

struct QuoteOptionsResponse {
    std::string Currency = "CAD";
    std::vector<HardwareOption> Hardware;
    std::vector<BillingFrequencyOption> BillingFrequencies;
    std::optional<FinancingBlock> Financing;  // only with an active provider
};

// Monthly, then yearly.
const std::vector<BillingFrequencyOption>& billingFrequencyOptions();

QuoteOptionsResponse buildQuoteOptions(const PricingData& pricing);
void writeJson(common::JsonWriter& w, const QuoteOptionsResponse& options);
std::string toJson(const QuoteOptionsResponse& options);

using PricingSource = std::function<common::Result<PricingData>()>;
using LimiterSource = ratelimiter::LimiterSource;

server::Outcome getQuoteOptions(server::Context& c, const PricingSource& loadPricing);
server::Outcome rateLimitQuoteEstimate(server::Context& c, const LimiterSource& getLimiter);
server::Outcome estimateQuote(server::Context& c, const PricingSource& loadPricing);

}  // namespace quotes
