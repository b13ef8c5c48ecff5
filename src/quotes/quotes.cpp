#include "quotes/quotes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/financing.hpp"
#include "quotes/followup.hpp"
#include "quotes/handlers.hpp"
#include "quotes/http.hpp"
#include "quotes/referral.hpp"
#include "quotes/tx_guard.hpp"

namespace quotes {

std::vector<HardwareSelection> sanitizeHardwareSelections(const std::vector<HardwareSelection>& selections) {
    std::vector<HardwareSelection> kept;
    std::unordered_set<int64_t> seen;
    for (const auto& s : selections) {
        if (s.Qty <= 0) continue;
        if (!seen.insert(s.HardwareID).second) continue;
        kept.push_back(s);
    }
    return kept;
}

common::Status applyPricing(Quote& quote, const PricingData& pricing) {
    quote.Priced = true;
    auto estimate = BuildEstimate(*pricing.Packages, pricing.HardwareByID(), pricing.CustomQuoteMessage(),
                                  quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems,
                                  quote.BillingFrequency, quote.Hardware);
    if (!estimate) return common::fail(std::move(estimate.error()));
    quote.Estimate = std::move(*estimate);
    quote.CustomQuoteRequired = quote.Estimate.CustomQuoteRequired;
    quote.Warnings = DetectWarnings(*pricing.Config, quote.NumberOfFamilies, quote.NumberOfVolunteers,
                                    quote.NumberOfItems, quote.CustomQuoteRequired);
    quote.CountsConfirmed = quote.CountsConfirmed && !quote.Warnings.empty();
    quote.PackageID = quote.Estimate.Package ? std::optional<int64_t>(quote.Estimate.Package->ID) : std::nullopt;
    quote.Hardware.clear();
    for (const auto& line : quote.Estimate.Hardware) quote.Hardware.push_back({line.ID, line.Qty});
    return {};
}

namespace {

database::Param flag(bool b) { return int64_t{b ? 1 : 0}; }

}  // namespace

common::Result<FollowUpState> SaveQuote_DB(Quote& quote, const Config& config, std::chrono::milliseconds lease) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    TxGuard guard(*tx, "quote");

    database::Param estimateTotal = database::Null{};
    database::Param estimateJson = database::Null{};
    if (quote.Priced) {
        estimateJson = toJson(quote.Estimate);
        estimateTotal = quote.EstimateTotalCents();
    }
    database::Param consentAt = database::Null{};
    database::Param consentVersion = database::Null{};
    if (quote.FinancingConsent && !quote.FinancingVersion.empty()) {
        consentAt = std::chrono::system_clock::now();
        consentVersion = quote.FinancingVersion;
    }

    // The live follow-up holds the row from the start, by the database's
    // clock like every lease.
    database::TimePoint leaseUntil;
    if (auto st = tx->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND",
                               {int64_t(std::chrono::duration_cast<std::chrono::microseconds>(lease).count())})
                      .scan(leaseUntil);
        !st) {
        return common::fail(std::move(st.error()));
    }
    FollowUpState followUp = initialFollowUpState(quote, leaseUntil);
    auto ins = tx->exec(
        "INSERT INTO quote_requests (name, email, phone, foodBankName, countryID, provinceID, families, volunteers, "
        "items, billing_frequency, package_id, custom_quote_required, financing_help, financing_provider_id, "
        "financing_consent_at, financing_consent_version, estimate_value_cents, estimate_breakdown, "
        "counts_confirmed, status, alert_state, financing_state, followup_claimed_until) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'new', 'owed', ?, ?)",
        {quote.Name, quote.Email, quote.Phone, quote.FoodBankName, quote.CountryID, quote.ProvinceID,
         quote.NumberOfFamilies, quote.NumberOfVolunteers, quote.NumberOfItems, quote.BillingFrequency,
         database::opt(quote.PackageID), flag(quote.CustomQuoteRequired), flag(quote.FinancingHelp),
         database::opt(quote.FinancingProviderID), consentAt, consentVersion, estimateTotal, estimateJson,
         flag(quote.CountsConfirmed), database::opt(sendStateName(followUp.financing)), leaseUntil});
    if (!ins) return common::fail(std::move(ins.error()));
    quote.ID = ins->lastInsertId;

    for (const auto& h : quote.Hardware) {
        auto r = tx->exec("INSERT INTO quote_request_hardware (quote_request_id, hardware_id, qty) VALUES (?, ?, ?)",
                          {quote.ID, h.HardwareID, h.Qty});
        if (!r) return common::fail(std::move(r.error()));
    }

    auto redeemed = redeemReferralCode(*tx, quote, config);
    if (redeemed) {
        quote.ReferralApplied = *redeemed != 0;
    } else if (redeemed.error().is(common::ErrorKind::NotRedeemable)) {
        quote.ReferralApplied = false;
    } else if (redeemed.error().is(common::ErrorKind::SelfReferral)) {
        quote.ReferralApplied = false;
        foodbankLogging::Printf("Rejected self-referral attempt on quote from {} using code {}\n",
                                common::quote(quote.FoodBankName), common::quote(NormalizeCode(quote.ReferralCode)));
    } else {
        return common::fail(std::move(redeemed.error()));
    }
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    return followUp;
}

server::Outcome requestQuote(server::Context& c, const PricingSource& loadPricing) {
    auto parsed = parseQuote(c.body());
    if (!parsed) return server::fail(400, "Error parsing quote. Error {}\n", parsed.error());
    Quote& quote = *parsed;
    quote.BillingFrequency = NormalizeBillingFrequency(quote.BillingFrequency);
    quote.Hardware = sanitizeHardwareSelections(quote.Hardware);

    PricingData snapshot;
    if (auto pricing = loadPricing(); !pricing) {
        foodbankLogging::Printf("Error loading pricing data for quote submission, saving unpriced. Error {}\n",
                                pricing.error());
    } else {
        snapshot = std::move(*pricing);
        if (auto st = applyPricing(quote, snapshot); !st) {
            // Counts or quantities so large that the amounts leave the money
            // range: the document is as unusable as an unreadable one.
            return server::fail(400, "Error parsing quote. Error {}\n", st.error());
        }
    }
    resolveFinancing(quote, snapshot);

    auto followUp = SaveQuote_DB(quote, *snapshot.Config);
    if (!followUp) return server::fail(500, "Error saving quote. Error {}\n", followUp.error());

    startFollowUp(quote, snapshot, std::move(*followUp));

    common::JsonWriter w;
    w.beginObject().field("referral_applied", quote.ReferralApplied).endObject();
    c.json(200, w.take());
    return {};
}

void RequestQuote_HTTP(server::Context& c) { server::answer(c, requestQuote(c, LoadPricingData)); }

}  // namespace quotes
