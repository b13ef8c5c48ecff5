#pragma once
// Private to the pricing package: the choices the quote form offers (the
// answer of GET /api/quote/options) and their JSON form.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "pricing/pricing.hpp"

namespace pricing {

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

}  // namespace pricing
