#pragma once
// Estimates: the package that fits a food bank's size, its price for the
// billing frequency, priced hardware lines and the total, all in whole
// Canadian cents before tax; the outlier warnings about unusual counts; and
// the money text used in e-mails and notes. Nothing here touches the
// database or keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "pricing/pricing.hpp"

namespace pricing {

// One hardware wish: {"hardware_id": ..., "qty": ...}.
struct HardwareSelection {
    int64_t HardwareID = 0;
    int64_t Qty = 0;
};

// Body of POST /api/quote/estimate.
struct EstimateRequest {
    int64_t NumberOfFamilies = 0;
    int64_t NumberOfVolunteers = 0;
    int64_t NumberOfItems = 0;
    std::string BillingFrequency;
    std::vector<HardwareSelection> Hardware;
};

// The subscription line of an estimate.
struct PackageLine {
    int64_t ID = 0;
    std::string Name;
    std::string Description;
    int64_t MonthlyPriceCents = 0;
    int64_t YearlyPriceCents = 0;
    std::string BillingFrequency;            // "monthly" or "yearly"
    int64_t SubscriptionLineTotalCents = 0;  // price for BillingFrequency
    int64_t YearlySavingsCents = 0;          // 12 x monthly - yearly; may be negative
};

// One priced hardware item.
struct HardwareLine {
    int64_t ID = 0;
    std::string SKU;
    std::string Name;
    int64_t Qty = 0;
    int64_t UnitPriceCents = 0;
    int64_t LineTotalCents = 0;
};

struct EstimateBreakdown {
    std::string Currency = "CAD";
    std::optional<PackageLine> Package;  // absent when a custom quote is required
    bool CustomQuoteRequired = false;
    std::string CustomQuoteMessage;      // only when a custom quote is required
    std::vector<HardwareLine> Hardware;
    std::string BillingFrequency;        // "monthly" or "yearly"
    int64_t TotalCents = 0;
};

struct Warning {
    std::string Code;     // "items_per_family", "volunteers_per_family", "custom_quote"
    std::string Field;    // "numberOfItems", "numberOfVolunteers" or empty
    std::string Message;  // never empty
};

// Answer of the estimate endpoint: the breakdown's keys, then "warnings".
struct EstimateResponse : EstimateBreakdown {
    std::vector<Warning> Warnings;  // empty: key omitted
};

// "yearly" when the trimmed text equals "yearly" without regard to case,
// else "monthly".
std::string NormalizeBillingFrequency(std::string_view billingFrequency);

// The first package, in the order given, that fits the counts; nullptr when
// none does. The pointer points into packages.
const Package* SelectPackage(const std::vector<Package>& packages, int64_t families, int64_t volunteers,
                             int64_t items);

using HardwareMap = std::unordered_map<int64_t, HardwareItem>;

// Prices a food bank of the given size with the hardware wishes:
// - the first fitting package gives the subscription line (its price for the
//   normalised billing frequency); none fits -> CustomQuoteRequired with
//   customQuoteMessage;
// - each selection with qty > 0 whose id is in hardware and not priced yet
//   gives one line (the first priced occurrence of an id wins);
// - TotalCents = subscription line + hardware lines.
// Arguments come from a snapshot: Packages, HardwareByID(), CustomQuoteMessage().
// Fails (kind Parse, "estimate overflows") only when a product or sum leaves
// the int64 range; callers treat that as invalid input.
common::Result<EstimateBreakdown> BuildEstimate(const std::vector<Package>& packages, const HardwareMap& hardware,
                                                const std::string& customQuoteMessage, int64_t families,
                                                int64_t volunteers, int64_t items,
                                                std::string_view billingFrequency,
                                                const std::vector<HardwareSelection>& selections);

// The outlier warnings for the counts, in the order items, volunteers,
// custom quote; warnings whose configured message is empty are left out.
// Empty when there is none.
std::vector<Warning> DetectWarnings(const Config& config, int64_t families, int64_t volunteers, int64_t items,
                                    bool customQuoteRequired);

// numerator > denominator x threshold, computed without overflow; false when
// threshold <= 0.
bool exceedsRatio(int64_t numerator, int64_t denominator, int64_t threshold);

// Money text: "$1499.48 CAD", "-$0.05 CAD"; no thousands separator.
std::string FormatCents(int64_t cents);
// "2 x Barcode scanner - $259.98 CAD".
std::string formatHardwareLine(int64_t qty, std::string_view name, int64_t lineTotalCents);
// The warnings' messages, in order.
std::vector<std::string> warningLines(const std::vector<Warning>& warnings);

// JSON: keys in field order, empty optional texts and absent records left
// out, "hardware" always a list.
void writeJson(common::JsonWriter& w, const PackageLine& line);
void writeJson(common::JsonWriter& w, const HardwareLine& line);
void writeJson(common::JsonWriter& w, const Warning& warning);
void writeJson(common::JsonWriter& w, const EstimateBreakdown& estimate);
void writeJson(common::JsonWriter& w, const EstimateResponse& response);
std::string toJson(const EstimateBreakdown& estimate);
std::string toJson(const EstimateResponse& response);

// Reads the list of hardware wishes under key (matched like every body key)
// into out: absent or null gives an empty list; anything but a list of
// objects is an error (a null element reads as a zero wish), as is a wrong
// type for "hardware_id" or "qty".
common::Status readHardwareSelections(const boost::json::object& obj, std::string_view key,
                                      std::vector<HardwareSelection>& out);
// Reads an estimate request body (JSON; the text null is an empty request).
common::Result<EstimateRequest> parseEstimateRequest(std::string_view body);
// Reads an estimate back from the JSON that writeJson made of it (the stored
// estimate of a quote request).
common::Result<EstimateBreakdown> parseEstimateBreakdown(std::string_view json);

}  // namespace pricing
