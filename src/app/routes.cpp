// The route table of the service, in registration order. Global middleware
// (after the request log and crash recovery of the HTTP layer) comes first.
#include "app/routes.hpp"

#include "ClientTestimonials/testimonials.hpp"
#include "CountryDetails/http.hpp"
#include "newsletter/http.hpp"
#include "quotes/http.hpp"
#include "quotes/pricing.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "server/middleware.hpp"

namespace app {

using server::RouterGroup;
using server::addSecurityHeaders;
using server::HealthCheck_HTTP;
using server::nonBlocking;
using server::nonBlockingWhen;
using server::PreventCachingHttp;

void registerRoutes(server::Router& r) {
    r.use(ratelimiter::HandleRateLimit_HTTP, ratelimiter::HandleRateLimitAsync_HTTP);

    r.GET("/", {{HealthCheck_HTTP, server::HealthCheckAsync_HTTP}});
    r.GET("health", {{HealthCheck_HTTP, server::HealthCheckAsync_HTTP}});

    RouterGroup api = r.group("api", {nonBlocking(addSecurityHeaders)});
    api.GET("testimonials", {nonBlocking(PreventCachingHttp), ClientTestimonials::GetTestimonials_HTTP});
    api.GET("countries", {CountryDetails::LoadCountries_HTTP});
    api.GET("provinces/:countryID", {CountryDetails::LoadProvincesForCountry_HTTP});
    api.PUT("quote", {quotes::RequestQuote_HTTP});
    // The options and the estimate read only the pricing snapshot: they
    // run on the I/O thread unless it has to be reloaded from the database.
    api.GET("quote/options", {nonBlocking(PreventCachingHttp),
                              nonBlockingWhen(quotes::PricingSnapshotFresh, quotes::GetQuoteOptions_HTTP)});
    api.POST("quote/estimate", {{quotes::HandleRateLimitingQuoteEstimate_HTTP, quotes::HandleRateLimitingQuoteEstimateAsync_HTTP},
                                nonBlockingWhen(quotes::PricingSnapshotFresh, quotes::EstimateQuote_HTTP)});
    api.POST("quote/referral/validate",
             {{quotes::HandleRateLimitingReferralValidate_HTTP, quotes::HandleRateLimitingReferralValidateAsync_HTTP},
              quotes::ValidateReferralCode_HTTP});

    RouterGroup admin = api.group("admin", {quotes::RequireAdminSecret_HTTP});
    admin.POST("referralCodes", {quotes::CreatePartnerReferralCode_HTTP});
    admin.GET("referralCodes", {quotes::ListReferralCodes_HTTP});
    admin.PUT("referralCodes/:codeID/active", {quotes::SetReferralCodeActive_HTTP});
    admin.GET("quotes", {quotes::ListQuotes_HTTP});
    admin.GET("quotes/:quoteID", {quotes::GetQuote_HTTP});
    admin.POST("quotes/:quoteID/convert", {quotes::ConvertQuote_HTTP});
    admin.POST("quotes/:quoteID/close", {quotes::CloseQuote_HTTP});
    admin.GET("reports/financing-referrals", {quotes::FinancingReferralsReport_HTTP});
    admin.GET("followups", {quotes::ListOwedFollowUps_HTTP});
    admin.POST("quotes/:quoteID/followup/retry", {quotes::RetryFollowUp_HTTP});

    api.PUT("newsletter", {newsletter::SignupForNewsletter_HTTP});
    api.POST("newsletter/webhook", {newsletter::HandleMailchimpWebhook});
    // Mailchimp checks a webhook address with a GET before it registers it.
    api.GET("newsletter/webhook", {newsletter::VerifyMailchimpWebhook_HTTP});
}

}  // namespace app
