// Outlier warnings: counts that look unlikely for a food bank of the given
// size, and the notice that a custom quote is needed. Each warning is
// switched off by clearing its message in quote_config.
#include "pricing/estimate.hpp"

namespace pricing {

bool exceedsRatio(int64_t numerator, int64_t denominator, int64_t threshold) {
    if (threshold <= 0) return false;
    int64_t limit = 0;
    if (__builtin_mul_overflow(denominator, threshold, &limit)) {
        // With a positive threshold the true product has the denominator's
        // sign: beyond the int64 range above, no numerator exceeds it; below,
        // every numerator does.
        return denominator < 0;
    }
    return numerator > limit;
}

std::vector<Warning> DetectWarnings(const Config& config, int64_t families, int64_t volunteers, int64_t items,
                                    bool customQuoteRequired) {
    std::vector<Warning> warnings;
    auto add = [&](std::string code, std::string field, std::string message) {
        if (!message.empty()) warnings.push_back(Warning{std::move(code), std::move(field), std::move(message)});
    };

    int64_t minFamilies = config.Int("outlier_min_families_for_ratio", 0);
    if (families > 0 && minFamilies > 0 && families >= minFamilies) {
        if (exceedsRatio(items, families, config.Int("outlier_items_per_family_max", 0))) {
            add("items_per_family", "numberOfItems", config.String("outlier_items_message", ""));
        }
        if (exceedsRatio(volunteers, families, config.Int("outlier_volunteers_per_family_max", 0))) {
            add("volunteers_per_family", "numberOfVolunteers", config.String("outlier_volunteers_message", ""));
        }
    }
    if (customQuoteRequired) add("custom_quote", "", config.String("custom_quote_verify_message", ""));
    return warnings;
}

std::vector<std::string> warningLines(const std::vector<Warning>& warnings) {
    std::vector<std::string> lines;
    lines.reserve(warnings.size());
    for (const auto& w : warnings) lines.push_back(w.Message);
    return lines;
}

}  // namespace pricing
