#include "quotes/followup.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "common/background.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/financing.hpp"
#include "quotes/followup_resume.hpp"
#include "quotes/invoice_ninja_sync.hpp"
#include "quotes/quote_alert.hpp"

namespace quotes {

namespace {
std::mutex hookMu;
FollowUpHook& installedHook() {
    static FollowUpHook hook;
    return hook;
}
}  // namespace

FollowUpServices processFollowUpServices() {
    FollowUpServices s;
    s.mailer = email::getEmailDialer;
    s.invoiceNinja = [] { return invoiceninja::New(); };
    s.loadPricing = LoadPricingData;
    s.now = std::chrono::system_clock::now;
    return s;
}

void followUpQuote(const Quote& quote, const PricingData& snapshot, const FollowUpServices& services,
                   const FollowUpProgress& done) {
    // The only catch-all of the follow-up: a fault in one step ends this
    // quote's follow-up, never the process.
    try {
        InvoiceNinjaResult invoiceNinja = done.invoiceNinjaQuoteID.empty()
                                              ? syncQuoteToInvoiceNinja(quote, snapshot, services)
                                              : existingInvoiceNinjaQuote(done.invoiceNinjaQuoteID, services);

        PricingData current = snapshot;
        if (auto fresh = services.loadPricing()) current = std::move(*fresh);

        FinancingReferralResult financing = done.financingReferred
                                                ? FinancingReferralResult{.Sent = true}
                                                : sendFinancingReferral(quote, current, invoiceNinja.Number, services);

        QuoteAlert alert = newQuoteAlert(quote, invoiceNinja, financing);
        if (auto st = services.mailer().SendQuoteAlertEmail(templateData(alert)); !st) {
            foodbankLogging::Printf("Error sending quote alert email. Error {}\n", st.error());
        }
    } catch (const std::exception& e) {
        foodbankLogging::Printf("Recovered from panic in post-quote processing for quote {}: {}\n", quote.ID, e.what());
    } catch (...) {
        foodbankLogging::Printf("Recovered from panic in post-quote processing for quote {}: {}\n", quote.ID,
                                "unknown exception");
    }
    // Finished, whatever the outcome: a resume pass leaves this quote alone
    // from now on. Without the record the quote is followed up again later,
    // which is better than never.
    if (auto st = markFollowUpFinished_DB(quote.ID, services.now()); !st) {
        foodbankLogging::Printf("Error recording the end of the follow-up of quote {}. Error {}\n", quote.ID,
                                st.error());
    }
}

FollowUpHook processFollowUp() {
    return [services = processFollowUpServices()](const Quote& quote, const PricingData& snapshot) {
        followUpQuote(quote, snapshot, services);
    };
}

FollowUpHook setFollowUpHook(FollowUpHook hook) {
    std::lock_guard lk(hookMu);
    return std::exchange(installedHook(), std::move(hook));
}

void startFollowUp(Quote quote, PricingData snapshot) {
    FollowUpHook hook;
    {
        std::lock_guard lk(hookMu);
        hook = installedHook();
    }
    if (!hook) return;
    common::runInBackground([hook = std::move(hook), quote = std::move(quote), snapshot = std::move(snapshot)] {
        hook(quote, snapshot);
    });
}

}  // namespace quotes
