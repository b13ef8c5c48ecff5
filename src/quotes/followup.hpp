#pragma once
// The hand-off from a stored quote request to its background follow-up, and
// the follow-up itself: the Invoice Ninja draft quote, the financing
// referral and one sales alert that reports both. The request gives the
// follow-up its own copy of the stored quote and of the pricing snapshot it
// was priced with, and never waits for it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "email/email.hpp"
#include "invoiceninja/invoiceninja.hpp"
#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// What the follow-up works with. processFollowUpServices() gives the
// process's own: the mail settings from the environment, an Invoice Ninja
// client from the environment per synchronisation, the pricing cache and the
// system clock.
struct FollowUpServices {
    // The mailer of the sales alert and the financing referral (made on
    // first use).
    std::function<const email::Mailer&()> mailer;
    // A fresh Invoice Ninja client per synchronisation; none when the
    // integration is not configured.
    std::function<std::optional<invoiceninja::Client>()> invoiceNinja;
    // A fresh pricing snapshot for the financing referral.
    PricingSource loadPricing;
    std::function<std::chrono::system_clock::time_point()> now;
    // Limit of the whole Invoice Ninja synchronisation.
    std::chrono::milliseconds syncDeadline{45'000};
};

FollowUpServices processFollowUpServices();

// What an interrupted follow-up of a stored quote already did, as its row
// records it; those steps are not done twice.
struct FollowUpProgress {
    // The draft quote already created in Invoice Ninja: no second draft; the
    // alert links this one.
    std::string invoiceNinjaQuoteID;
    // The financing partner already has the referral: not sent again.
    bool financingReferred = false;
};

// The follow-up of one stored quote, in order: the Invoice Ninja
// synchronisation, a fresh pricing snapshot (the submission's when that
// fails), the financing referral, the sales alert. An exception in any step
// is logged and ends the follow-up; it never reaches the caller. Once the
// alert step ran, whatever its outcome, or a fault ended the follow-up, the
// quote's row records the follow-up as finished.
void followUpQuote(const Quote& quote, const PricingData& snapshot, const FollowUpServices& services,
                   const FollowUpProgress& done = {});

// The follow-up of one stored quote; runs on the background executor.
using FollowUpHook = std::function<void(const Quote& quote, const PricingData& snapshot)>;

// The follow-up with the process's own services.
FollowUpHook processFollowUp();

// Installs the follow-up (an empty function removes it; without one, a
// stored quote has no follow-up). Returns the previous one.
FollowUpHook setFollowUpHook(FollowUpHook hook);

// Starts the follow-up of a stored quote in the background.
void startFollowUp(Quote quote, PricingData snapshot);

}  // namespace quotes
