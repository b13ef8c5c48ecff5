/*
 * Prices a subscription with hardware and carries the result to and from JSON. A parsed request
 * supplies the counts and wishes, BuildEstimate chooses the package and adds up the lines, and the
 * writers put out the breakdown that parseEstimateBreakdown can read back. Writers and reader
 * share their key names, so a renamed key has to change on both sides. Pricing works in int64
 * cents and returns an error where a result would not fit.
 */
#include "pricing/estimate.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace pricing {

// Only two results exist, so BuildEstimate can compare with "yearly" exactly. " YEARLY " gives
// "yearly", while "annual" or an empty text gives "monthly".
std::string NormalizeBillingFrequency(std::string_view billingFrequency) {
    return common::equalFold(common::trimSpace(billingFrequency), "yearly") ? "yearly" : "monthly";
}

// Neither price nor size is compared between packages: if two of them fit, the caller's order
// alone decides.
const Package* SelectPackage(const std::vector<Package>& packages, int64_t families, int64_t volunteers,
                             int64_t items) {
    for (const auto& p : packages) {
        if (p.Fits(families, volunteers, items)) return &p;
    }
    return nullptr;
}

namespace {
common::Error overflowError() { return common::Error(common::ErrorKind::Parse, "estimate overflows"); }
}  // namespace

common::Result<EstimateBreakdown> BuildEstimate(const std::vector<Package>& packages, const HardwareMap& hardware,
                                                const std::string& customQuoteMessage, int64_t families,
                                                int64_t volunteers, int64_t items,
                                                std::string_view billingFrequency,
                                                const std::vector<HardwareSelection>& selections) {
    EstimateBreakdown e;
    e.BillingFrequency = NormalizeBillingFrequency(billingFrequency);

    if (const Package* p = SelectPackage(packages, families, volunteers, items)) {
        PackageLine line;
        line.ID = p->ID;
        line.Name = p->Name;
        line.Description = p->Description;
        line.MonthlyPriceCents = p->MonthlyPriceCents;
        line.YearlyPriceCents = p->YearlyPriceCents;
        line.BillingFrequency = e.BillingFrequency;
        line.SubscriptionLineTotalCents = e.BillingFrequency == "yearly" ? p->YearlyPriceCents : p->MonthlyPriceCents;
        int64_t twelveMonths = 0;
        // The builtins return true when the exact result does not fit, which avoids signed
        // overflow, undefined in C++. The savings are worked out for monthly billing too: 4999 a
        // month and 49990 a year give 59988 - 49990 = 9998.
        if (__builtin_mul_overflow(p->MonthlyPriceCents, int64_t{12}, &twelveMonths) ||
            __builtin_sub_overflow(twelveMonths, p->YearlyPriceCents, &line.YearlySavingsCents)) {
            return std::unexpected(overflowError());
        }
        e.TotalCents = line.SubscriptionLineTotalCents;
        e.Package = std::move(line);
    } else {
        // Hardware is still priced below, so the total of a custom quote covers the hardware lines
        // alone.
        e.CustomQuoteRequired = true;
        e.CustomQuoteMessage = customQuoteMessage;
    }

    std::unordered_set<int64_t> priced;
    for (const auto& sel : selections) {
        // Only a priced selection enters the set. Id 7 with quantity 0 followed by id 7 with
        // quantity 2 therefore gives one line of 2, and a third wish for id 7 is skipped. Ids not
        // found in hardware are passed over without an error.
        if (sel.Qty <= 0 || priced.contains(sel.HardwareID)) continue;
        auto it = hardware.find(sel.HardwareID);
        if (it == hardware.end()) continue;
        const HardwareItem& item = it->second;
        HardwareLine line{item.ID, item.SKU, item.Name, sel.Qty, item.UnitPriceCents, 0};
        // The product must be stored before the sum reads it, which the left-to-right order of ||
        // ensures. Two items at 12999 give a line of 25998, and a running total of 49990 becomes
        // 75988.
        if (__builtin_mul_overflow(sel.Qty, item.UnitPriceCents, &line.LineTotalCents) ||
            __builtin_add_overflow(e.TotalCents, line.LineTotalCents, &e.TotalCents)) {
            return std::unexpected(overflowError());
        }
        priced.insert(sel.HardwareID);
        e.Hardware.push_back(std::move(line));
    }
    return e;
}

std::string FormatCents(int64_t cents) {
    // The magnitude as unsigned, so that the most negative amount has one too.
    uint64_t abs = cents < 0 ? uint64_t{0} - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    // The sign is written apart from the magnitude, because -5 cents has 0 whole dollars and would
    // otherwise lose its minus: it gives "-$0.05 CAD". The padding to two digits keeps 149905 from
    // reading as "$1499.5".
    return fmt::format("{}${}.{:02} CAD", cents < 0 ? "-" : "", abs / 100, abs % 100);
}

std::string formatHardwareLine(int64_t qty, std::string_view name, int64_t lineTotalCents) {
    return fmt::format("{} x {} - {}", qty, name, FormatCents(lineTotalCents));
}

// ---- JSON out ----

void writeJson(common::JsonWriter& w, const PackageLine& line) {
    w.beginObject();
    w.field("id", line.ID);
    w.field("name", line.Name);
    // The key is left out when the text is empty; parseEstimateBreakdown then leaves Description
    // at its empty default.
    if (!line.Description.empty()) w.field("description", line.Description);
    w.field("monthly_price_cents", line.MonthlyPriceCents);
    w.field("yearly_price_cents", line.YearlyPriceCents);
    w.field("billing_frequency", line.BillingFrequency);
    w.field("subscription_line_total_cents", line.SubscriptionLineTotalCents);
    w.field("yearly_savings_cents", line.YearlySavingsCents);
    w.endObject();
}

void writeJson(common::JsonWriter& w, const HardwareLine& line) {
    w.beginObject();
    w.field("id", line.ID);
    w.field("sku", line.SKU);
    w.field("name", line.Name);
    w.field("qty", line.Qty);
    w.field("unit_price_cents", line.UnitPriceCents);
    w.field("line_total_cents", line.LineTotalCents);
    w.endObject();
}

void writeJson(common::JsonWriter& w, const Warning& warning) {
    w.beginObject();
    w.field("code", warning.Code);
    if (!warning.Field.empty()) w.field("field", warning.Field);
    w.field("message", warning.Message);
    w.endObject();
}

namespace {
// The breakdown's keys, inside an object the caller opened.
void writeBreakdownFields(common::JsonWriter& w, const EstimateBreakdown& e) {
    w.field("currency", e.Currency);
    if (e.Package) {
        w.key("package");
        writeJson(w, *e.Package);
    }
    w.field("custom_quote_required", e.CustomQuoteRequired);
    if (!e.CustomQuoteMessage.empty()) w.field("custom_quote_message", e.CustomQuoteMessage);
    w.key("hardware").beginArray();
    for (const auto& line : e.Hardware) writeJson(w, line);
    w.endArray();
    w.field("billing_frequency", e.BillingFrequency);
    w.field("total_cents", e.TotalCents);
}
}  // namespace

void writeJson(common::JsonWriter& w, const EstimateBreakdown& estimate) {
    w.beginObject();
    writeBreakdownFields(w, estimate);
    w.endObject();
}

void writeJson(common::JsonWriter& w, const EstimateResponse& response) {
    w.beginObject();
    // The response is passed as its base type, so its fields land in the object opened here.
    // Calling writeJson for the breakdown would open a second object inside it.
    writeBreakdownFields(w, response);
    if (!response.Warnings.empty()) {
        w.key("warnings").beginArray();
        for (const auto& warning : response.Warnings) writeJson(w, warning);
        w.endArray();
    }
    w.endObject();
}

// The overload follows the static type: an EstimateResponse held through a reference to
// EstimateBreakdown is written without its warnings.
std::string toJson(const EstimateBreakdown& estimate) {
    common::JsonWriter w;
    writeJson(w, estimate);
    return w.take();
}

std::string toJson(const EstimateResponse& response) {
    common::JsonWriter w;
    writeJson(w, response);
    return w.take();
}

// ---- JSON in ----

common::Status readHardwareSelections(const boost::json::object& obj, std::string_view key,
                                      std::vector<HardwareSelection>& out) {
    // Clearing first lets the early return for an absent or null key leave an empty list, whatever
    // the caller's vector held. After an error, out holds the elements read up to that point.
    out.clear();
    const auto* v = common::json::find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return common::fail(common::json::typeError(*v, key, "list"));
    out.reserve(v->get_array().size());
    for (const auto& element : v->get_array()) {
        HardwareSelection sel;
        // A null element falls through both branches and is added as a zero wish, which
        // BuildEstimate skips for its quantity of 0.
        if (element.is_object()) {
            const auto& o = element.get_object();
            if (auto st = common::json::getInt(o, "hardware_id", sel.HardwareID); !st) return st;
            if (auto st = common::json::getInt(o, "qty", sel.Qty); !st) return st;
        } else if (!element.is_null()) {
            return common::fail(common::json::typeError(element, key, "HardwareSelection"));
        }
        out.push_back(sel);
    }
    return {};
}

// Stops at the first value that cannot be read and returns its error. It adds no range checks of
// its own; quantities that are not above 0 are dropped later by BuildEstimate.
common::Result<EstimateRequest> parseEstimateRequest(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(std::move(obj.error()));
    EstimateRequest req;
    if (auto st = common::json::getInt(*obj, "numberOfFamilies", req.NumberOfFamilies); !st) return std::unexpected(st.error());
    if (auto st = common::json::getInt(*obj, "numberOfVolunteers", req.NumberOfVolunteers); !st) return std::unexpected(st.error());
    if (auto st = common::json::getInt(*obj, "numberOfItems", req.NumberOfItems); !st) return std::unexpected(st.error());
    if (auto st = common::json::getString(*obj, "billingFrequency", req.BillingFrequency); !st) return std::unexpected(st.error());
    if (auto st = readHardwareSelections(*obj, "hardware", req.Hardware); !st) return std::unexpected(st.error());
    return req;
}

common::Result<EstimateBreakdown> parseEstimateBreakdown(std::string_view json) {
    namespace j = common::json;
    auto obj = j::parseBody(json);
    if (!obj) return common::fail(std::move(obj.error()));
    EstimateBreakdown e;
    // st carries the first error through the function: each later step runs or counts only while
    // it is still good, and the error is returned at the end.
    common::Status st = j::getString(*obj, "currency", e.Currency);
    if (const auto* pkg = j::find(*obj, "package"); st && pkg && !pkg->is_null()) {
        if (!pkg->is_object()) return std::unexpected(j::typeError(*pkg, "package", "PackageLine"));
        const auto& o = pkg->get_object();
        // The optional gets its value before the fields are read, since the reads below write
        // straight into it. An absent or null package leaves it empty, as BuildEstimate does for a
        // custom quote.
        PackageLine& line = e.Package.emplace();
        // The braced list runs all the reads, in order, before the loop body starts. A failure
        // does not stop the reads after it, but the loop keeps only the first error.
        for (auto step : {j::getInt(o, "id", line.ID), j::getString(o, "name", line.Name),
                          j::getString(o, "description", line.Description),
                          j::getInt(o, "monthly_price_cents", line.MonthlyPriceCents),
                          j::getInt(o, "yearly_price_cents", line.YearlyPriceCents),
                          j::getString(o, "billing_frequency", line.BillingFrequency),
                          j::getInt(o, "subscription_line_total_cents", line.SubscriptionLineTotalCents),
                          j::getInt(o, "yearly_savings_cents", line.YearlySavingsCents)}) {
            if (st) st = step;
        }
    }
    if (st) st = j::getBool(*obj, "custom_quote_required", e.CustomQuoteRequired);
    if (st) st = j::getString(*obj, "custom_quote_message", e.CustomQuoteMessage);
    if (const auto* hw = j::find(*obj, "hardware"); st && hw && !hw->is_null()) {
        if (!hw->is_array()) return std::unexpected(j::typeError(*hw, "hardware", "list"));
        for (const auto& element : hw->get_array()) {
            // Stricter than readHardwareSelections: a null element is an error here, because
            // writeJson puts out an object for each line.
            if (!element.is_object()) return std::unexpected(j::typeError(element, "hardware", "HardwareLine"));
            const auto& o = element.get_object();
            // The reference holds only until the next emplace_back may move the vector's storage,
            // so it must not outlive this pass of the loop.
            HardwareLine& line = e.Hardware.emplace_back();
            for (auto step : {j::getInt(o, "id", line.ID), j::getString(o, "sku", line.SKU),
                              j::getString(o, "name", line.Name), j::getInt(o, "qty", line.Qty),
                              j::getInt(o, "unit_price_cents", line.UnitPriceCents),
                              j::getInt(o, "line_total_cents", line.LineTotalCents)}) {
                if (st) st = step;
            }
        }
    }
    if (st) st = j::getString(*obj, "billing_frequency", e.BillingFrequency);
    // The total is taken as written and not added up again from the lines, so a stored estimate
    // keeps the amounts it was made with.
    if (st) st = j::getInt(*obj, "total_cents", e.TotalCents);
    // Errors gathered in st leave here, and the partly filled breakdown is discarded.
    if (!st) return common::fail(std::move(st.error()));
    return e;
}

}  // namespace pricing
