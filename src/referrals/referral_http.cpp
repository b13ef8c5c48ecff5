/*
 * Limits the rate of referral code checks and answers them with JSON. The two rate limit entry
 * points use one limiter name; the validation handler parses the body, looks the code up, tests it
 * and then reads the referee's credit from the pricing configuration. A bad body, an unknown or
 * spent code and a failed lookup all get the same not-valid answer. No use is counted here, so a
 * code reported valid can be used up before it is redeemed.
 */
#include <string>
#include <utility>

#include "common/json.hpp"
#include "handlers.hpp"
#include "logging/logger.hpp"
#include "referrals/http.hpp"

namespace referrals {

namespace {

// Body of the validation request.
struct validateReferralRequest {
    std::string Code;  // "code"
};

struct ValidateReferralResponse {
    bool Valid = false;
    std::string Message;
    int64_t RefereeCreditCents = 0;  // omitted when 0
};

common::Result<validateReferralRequest> bindValidateRequest(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(std::move(obj.error()));
    validateReferralRequest req;
    if (auto st = common::json::getString(*obj, "code", req.Code); !st) return common::fail(std::move(st.error()));
    return req;
}

// The status is 200 for valid and not-valid codes alike, so clients must read the valid field.
void answer(server::Context& c, const ValidateReferralResponse& r) {
    common::JsonWriter w;
    w.beginObject();
    w.field("valid", r.Valid);
    w.field("message", r.Message);
    if (r.RefereeCreditCents != 0) w.field("referee_credit_cents", r.RefereeCreditCents);
    w.endObject();
    c.json(200, w.take());
}

void answerNotValid(server::Context& c) { answer(c, {false, "This code doesn't appear to be valid", 0}); }

// The route's own limit.
constexpr std::string_view validateLimit = "referral validate";
// Both functions below must pass the same name, so that they refer to one limiter.
const std::string validateLimiterName = "ReferralValidateRateLimiter";

common::Result<std::shared_ptr<ratelimiter::RateLimiter>> validateLimiter() {
    return ratelimiter::GetRateLimiter(validateLimiterName, 0.2, 10);
}
std::shared_ptr<ratelimiter::RateLimiter> validateLimiterAtHand() {
    return ratelimiter::FindRateLimiter(validateLimiterName);
}
}  // namespace

server::Outcome rateLimitReferralValidate(server::Context& c, const LimiterSource& getLimiter) {
    return ratelimiter::limitRoute(c, getLimiter, validateLimit);
}

void rateLimitReferralValidateAsync(server::Context& c, const LimiterLookup& findLimiter,
                                    const LimiterSource& getLimiter, server::Continuation k) {
    ratelimiter::limitRouteAsync(c, findLimiter, getLimiter, validateLimit, std::move(k));
}

void validateReferralCode(server::Context& c, const pricing::PricingSource& loadPricing,
                          const ReferralCodeFinder& find) {
    auto req = bindValidateRequest(c.body());
    // A blank code is answered before the lookup, so it costs no query.
    if (!req || NormalizeCode(req->Code).empty()) {
        answerNotValid(c);
        return;
    }
    auto code = find(req->Code);
    if (!code) {
        // An unknown code is an ordinary outcome and stays out of the log; any other lookup
        // failure is logged, though the client sees the same text.
        if (!code.error().is(common::ErrorKind::NotRedeemable)) {
            logging::Printf("Error validating referral code. Error {}\n", code.error());
        }
        answerNotValid(c);
        return;
    }
    // FindReferralCode also returns inactive and used-up codes, so the row must be tested here.
    if (!code->Redeemable()) {
        answerNotValid(c);
        return;
    }
    // Stays 0 when pricing cannot be loaded: the code is still reported valid, and answer leaves
    // the credit field out.
    int64_t refereeCredit = 0;
    if (auto pricing = loadPricing(); !pricing) {
        logging::Printf("Error loading config for referral credit amount. Error {}\n", pricing.error());
    } else {
        refereeCredit = code->CreditsCents(*pricing->Config).second;
    }
    answer(c, {true, "Valid code", refereeCredit});
}

void HandleRateLimitingReferralValidate_HTTP(server::Context& c) {
    server::answer(c, rateLimitReferralValidate(c, validateLimiter));
}

void HandleRateLimitingReferralValidateAsync_HTTP(server::Context& c, server::Continuation k) {
    rateLimitReferralValidateAsync(c, validateLimiterAtHand, validateLimiter, std::move(k));
}

void ValidateReferralCode_HTTP(server::Context& c, const pricing::PricingSource& loadPricing) {
    validateReferralCode(c, loadPricing, FindReferralCode);
}

}  // namespace referrals
