// The route table of the service, in registration order. Global middleware
// (after the request log and crash recovery of the HTTP layer) comes first.
#include "routes.hpp"

#include "admin/http.hpp"
#include "console/console.hpp"
#include "countries/http.hpp"
#include "newsletter/http.hpp"
#include "pricing/http.hpp"
#include "pricing/pricing.hpp"
#include "quotes/http.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "referrals/http.hpp"
#include "server/middleware.hpp"
#include "testimonials/testimonials.hpp"

namespace app {

using server::RouterGroup;
using server::addSecurityHeaders;
using server::HealthCheck_HTTP;
using server::nonBlocking;
using server::nonBlockingWhen;
using server::PreventCachingHttp;

void registerRoutes(server::Router& r, pricing::PricingCache& pricingCache) {
    const pricing::PricingSource loadPricing = [&pricingCache] { return pricingCache.Load(); };
    const auto pricingFresh = [&pricingCache] { return pricingCache.Fresh(); };
    // A handler of the chain that is given the snapshot.
    auto priced = [loadPricing](void (*handler)(server::Context&, const pricing::PricingSource&)) {
        return [handler, loadPricing](server::Context& c) { handler(c, loadPricing); };
    };

    r.use(ratelimiter::HandleRateLimit_HTTP, ratelimiter::HandleRateLimitAsync_HTTP);

    r.GET("/", {{HealthCheck_HTTP, server::HealthCheckAsync_HTTP}});
    r.GET("health", {{HealthCheck_HTTP, server::HealthCheckAsync_HTTP}});

    RouterGroup api = r.group("api", {nonBlocking(addSecurityHeaders)});
    api.GET("testimonials", {nonBlocking(PreventCachingHttp), testimonials::GetTestimonials_HTTP});
    api.GET("countries", {countries::LoadCountries_HTTP});
    api.GET("provinces/:countryID", {countries::LoadProvincesForCountry_HTTP});
    api.PUT("quote", {priced(quotes::RequestQuote_HTTP)});
    // The options and the estimate read only the pricing snapshot: they
    // run on the I/O thread unless it has to be reloaded from the database.
    api.GET("quote/options", {nonBlocking(PreventCachingHttp),
                              nonBlockingWhen(pricingFresh, priced(pricing::GetQuoteOptions_HTTP))});
    api.POST("quote/estimate",
             {{pricing::HandleRateLimitingQuoteEstimate_HTTP, pricing::HandleRateLimitingQuoteEstimateAsync_HTTP},
              nonBlockingWhen(pricingFresh, priced(pricing::EstimateQuote_HTTP))});
    api.POST("quote/referral/validate", {{referrals::HandleRateLimitingReferralValidate_HTTP,
                                          referrals::HandleRateLimitingReferralValidateAsync_HTTP},
                                         priced(referrals::ValidateReferralCode_HTTP)});

    RouterGroup staff = api.group("admin", {admin::RequireAdminSecret_HTTP});
    staff.GET("whoami", {admin::Whoami_HTTP});
    staff.GET("audit", {admin::ListAudit_HTTP});
    staff.POST("referralCodes", {admin::CreatePartnerReferralCode_HTTP});
    staff.GET("referralCodes", {admin::ListReferralCodes_HTTP});
    staff.PUT("referralCodes/:codeID/active", {admin::SetReferralCodeActive_HTTP});
    staff.GET("quotes", {admin::ListQuotes_HTTP});
    staff.GET("quotes/:quoteID", {admin::GetQuote_HTTP});
    staff.POST("quotes/:quoteID/convert", {admin::ConvertQuote_HTTP});
    staff.POST("quotes/:quoteID/close", {admin::CloseQuote_HTTP});
    staff.GET("reports/financing-referrals", {admin::FinancingReferralsReport_HTTP});
    staff.GET("followups", {admin::ListOwedFollowUps_HTTP});
    staff.POST("quotes/:quoteID/followup/retry", {admin::RetryFollowUp_HTTP});

    // The staff console, from the program's own bytes: it answers on the
    // I/O thread. ADMIN_CONSOLE=off leaves /admin/ to the not-found answer.
    if (console::ConsoleEnabled().value_or(false)) {
        for (const console::ConsoleFile& f : console::Files()) {
            r.GET("/admin/" + f.path, {nonBlocking([&f](server::Context& c) { console::ServeConsoleFile_HTTP(c, f); })});
        }
    }

    api.PUT("newsletter", {newsletter::SignupForNewsletter_HTTP});
    api.POST("newsletter/webhook", {newsletter::HandleMailchimpWebhook});
    // Mailchimp checks a webhook address with a GET before it registers it.
    api.GET("newsletter/webhook", {newsletter::VerifyMailchimpWebhook_HTTP});
}

}  // namespace app
