/*
 * Turns a pricing snapshot into the two answers of the quote API: the choices for the form, and a
 * priced estimate with its warnings. Each of these requests asks its PricingSource once and works
 * from that one snapshot, so prices, messages and warnings within an answer agree. The inner
 * functions write a successful answer themselves and return an empty Outcome, or return a failure;
 * the _HTTP wrappers at the end pass that Outcome to server::answer. The rate limit exists in a
 * blocking form and in one that takes a continuation, both tied to the same limiter name.
 */
#include "quote_options.hpp"

#include <string>
#include <utility>

#include "handlers.hpp"
#include "pricing/estimate.hpp"
#include "pricing/http.hpp"

namespace pricing {

const std::vector<BillingFrequencyOption>& billingFrequencyOptions() {
    // Built once, on the first call, and shared by reference afterwards. "yearly" must stay the
    // word that Package::PriceCentsFor compares the normalised frequency with.
    static const std::vector<BillingFrequencyOption> options{
        {"monthly", "Billed monthly", ""},
        {"yearly", "Billed yearly", "Pay yearly and save"},
    };
    return options;
}

QuoteOptionsResponse buildQuoteOptions(const PricingData& pricing) {
    QuoteOptionsResponse r;
    r.Hardware.reserve(pricing.Hardware->size());
    for (const auto& h : *pricing.Hardware) {
        // Filled by position: SKU, Name and Description are all strings, so reordering the members
        // of HardwareOption would mix them up without a compile error. The invoice product key is
        // left out of the public answer.
        r.Hardware.push_back(HardwareOption{h.ID, h.SKU, h.Name, h.Description, h.UnitPriceCents});
    }
    r.BillingFrequencies = billingFrequencyOptions();
    // Without an active provider Financing stays empty, and writeJson then leaves out the whole
    // "financing" key.
    if (auto p = pricing.ActiveFinancingProvider()) {
        r.Financing = FinancingBlock{p->ID,          p->Name,          p->QuestionText,
                                     p->ConsentText, p->ConsentVersion, p->NoConsentHint};
    }
    return r;
}

void writeJson(common::JsonWriter& w, const QuoteOptionsResponse& options) {
    w.beginObject();
    w.field("currency", options.Currency);
    // Both lists are written even when empty, as [], unlike the optional texts, whose keys
    // disappear. Prices go out as whole cents: 1250 means 12.50 in the stated currency.
    w.key("hardware").beginArray();
    for (const auto& h : options.Hardware) {
        w.beginObject();
        w.field("id", h.ID);
        w.field("sku", h.SKU);
        w.field("name", h.Name);
        if (!h.Description.empty()) w.field("description", h.Description);
        w.field("unit_price_cents", h.UnitPriceCents);
        w.endObject();
    }
    w.endArray();
    w.key("billing_frequencies").beginArray();
    for (const auto& b : options.BillingFrequencies) {
        w.beginObject();
        w.field("value", b.Value);
        w.field("label", b.Label);
        if (!b.Note.empty()) w.field("note", b.Note);
        w.endObject();
    }
    w.endArray();
    if (const auto& f = options.Financing) {
        w.key("financing").beginObject();
        w.field("provider_id", f->ProviderID);
        w.field("partner_name", f->PartnerName);
        w.field("question_text", f->QuestionText);
        w.field("consent_text", f->ConsentText);
        w.field("consent_version", f->ConsentVersion);
        if (!f->NoConsentHint.empty()) w.field("no_consent_hint", f->NoConsentHint);
        w.endObject();
    }
    w.endObject();
}

std::string toJson(const QuoteOptionsResponse& options) {
    common::JsonWriter w;
    writeJson(w, options);
    return w.take();
}

server::Outcome getQuoteOptions(server::Context& c, const PricingSource& loadPricing) {
    auto pricing = loadPricing();
    // With PricingCache as the source, this happens only when a load fails and the caller had no
    // older snapshot to fall back on.
    if (!pricing) return server::fail(500, "Error loading pricing data for quote options. Error {}\n", pricing.error());
    c.json(200, toJson(buildQuoteOptions(*pricing)));
    return {};
}

namespace {
// The route's own limit.
constexpr std::string_view estimateLimit = "quote estimate";
// Shared by the two functions below, so that the lookup finds the limiter the other one asks for.
const std::string estimateLimiterName = "QuoteEstimateRateLimiter";

common::Result<std::shared_ptr<ratelimiter::RateLimiter>> estimateLimiter() {
    return ratelimiter::GetRateLimiter(estimateLimiterName, 1, 30);
}
std::shared_ptr<ratelimiter::RateLimiter> estimateLimiterAtHand() {
    return ratelimiter::FindRateLimiter(estimateLimiterName);
}
}  // namespace

server::Outcome rateLimitQuoteEstimate(server::Context& c, const LimiterSource& getLimiter) {
    return ratelimiter::limitRoute(c, getLimiter, estimateLimit);
}

// Returns no Outcome, so its wrapper does not call server::answer; how the request goes on is left
// to limitRouteAsync and k, which is moved away here.
void rateLimitQuoteEstimateAsync(server::Context& c, const LimiterLookup& findLimiter, const LimiterSource& getLimiter,
                                 server::Continuation k) {
    ratelimiter::limitRouteAsync(c, findLimiter, getLimiter, estimateLimit, std::move(k));
}

namespace {
std::unexpected<server::Failure> invalidRequest(const common::Error& err) {
    return server::failJSON(400, "invalid request", fmt::format("Error parsing estimate request. Error {}\n", err));
}
}  // namespace

server::Outcome estimateQuote(server::Context& c, const PricingSource& loadPricing) {
    // Parsing comes first, so a malformed body gets its 400 without waiting for a pricing load.
    auto req = parseEstimateRequest(c.body());
    if (!req) return invalidRequest(req.error());
    auto pricing = loadPricing();
    if (!pricing) return server::fail(500, "Error loading pricing data for estimate. Error {}\n", pricing.error());
    // HardwareByID() makes a new map for this call, which is gone when the statement ends; the
    // estimate must not keep references into it.
    auto estimate = BuildEstimate(*pricing->Packages, pricing->HardwareByID(), pricing->CustomQuoteMessage(),
                                  req->NumberOfFamilies, req->NumberOfVolunteers, req->NumberOfItems,
                                  req->BillingFrequency, req->Hardware);
    // Counts and quantities so large that the amounts leave the money range.
    if (!estimate) return invalidRequest(estimate.error());
    // The estimate is moved from here, so CustomQuoteRequired is read from response below.
    EstimateResponse response{std::move(*estimate), {}};
    // Warnings accompany the estimate and do not block it: the status stays 200. With a ratio
    // minimum of 10 families and at most 50 items per family, 20 families allow 20 * 50 = 1000
    // items; 1001 adds a warning if its message is set.
    response.Warnings = DetectWarnings(*pricing->Config, req->NumberOfFamilies, req->NumberOfVolunteers,
                                       req->NumberOfItems, response.CustomQuoteRequired);
    c.json(200, toJson(response));
    return {};
}

void GetQuoteOptions_HTTP(server::Context& c, const PricingSource& loadPricing) {
    server::answer(c, getQuoteOptions(c, loadPricing));
}

void HandleRateLimitingQuoteEstimate_HTTP(server::Context& c) {
    server::answer(c, rateLimitQuoteEstimate(c, estimateLimiter));
}

void HandleRateLimitingQuoteEstimateAsync_HTTP(server::Context& c, server::Continuation k) {
    rateLimitQuoteEstimateAsync(c, estimateLimiterAtHand, estimateLimiter, std::move(k));
}

void EstimateQuote_HTTP(server::Context& c, const PricingSource& loadPricing) {
    server::answer(c, estimateQuote(c, loadPricing));
}

}  // namespace pricing
