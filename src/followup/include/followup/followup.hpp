#pragma once
// The followup package: what follows a stored quote (the Invoice Ninja
// draft, the financing referral, the sales alert) and the resume pass.
//
// The follow-up of a stored quote request: the Invoice Ninja draft quote,
// the financing referral and one sales alert that reports both, run on the
// background executor from what the request handed over (quotes/handoff.hpp).
//
// A run renews the quote's lease before each step and records each step's
// outcome while the lease is its own; a send that fails stays owed and is
// tried again later (followup_resume.hpp), a send recorded as sent is never
// repeated.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "database/database.hpp"
#include "email/email.hpp"
#include "invoiceninja/invoiceninja.hpp"
#include "pricing/pricing.hpp"
#include "quotes/handoff.hpp"
#include "quotes/quote.hpp"

namespace followup {

// Runs fn while holding a lock named key that every copy of the service
// shares; the lock lapses after ttl whatever happens. An error of kind
// Timeout when the lock stayed taken for `wait`.
using SharedLock = std::function<common::Status(const std::string& key, std::chrono::milliseconds wait,
                                                std::chrono::seconds ttl, const std::function<void()>& fn)>;

// What the follow-up works with. processFollowUpServices() gives the
// process's own: the mail settings from the environment, an Invoice Ninja
// client from the environment per synchronisation, the pricing cache, the
// system clock, the Redis lock and processFollowUpSettings().
struct FollowUpServices {
    // The mailer of the sales alert and the financing referral (made on
    // first use).
    std::function<const email::Mailer&()> mailer;
    // A fresh Invoice Ninja client per synchronisation; none when the
    // integration is not configured.
    std::function<std::optional<invoiceninja::Client>()> invoiceNinja;
    // A fresh pricing snapshot for the financing referral.
    pricing::PricingSource loadPricing;
    std::function<std::chrono::system_clock::time_point()> now;
    // Limit of the whole Invoice Ninja synchronisation.
    std::chrono::milliseconds syncDeadline{45'000};
    // How long a step's outcome that the database refused is written again
    // (first after recordRetryFirst, doubling), well inside the lease.
    std::chrono::milliseconds recordRetryFor{30'000};
    std::chrono::milliseconds recordRetryFirst{100};
    // Serialises appends to one Invoice Ninja client's notes across copies.
    // Empty: appends are not serialised.
    SharedLock lock;
    quotes::FollowUpSettings settings;
};

FollowUpServices processFollowUpServices();

// What one run of a follow-up did.
struct FollowUpReport {
    std::vector<std::string_view> sent;  // steps sent by this run
    std::vector<std::string_view> owed;  // steps still owed after it
    bool ran = false;                    // false: the lease was not (or no longer) this run's
};

// One run of the follow-up of a stored quote under the lease its state
// holds, in order: the Invoice Ninja synchronisation (unless it ran
// before), a fresh pricing snapshot (the submission's when that fails), the
// financing referral and the sales alert while owed. Each step renews the
// lease first and is recorded as soon as it is done; the run ends at once
// when its lease is no longer its own (released, run out or taken by
// another run). A send that fails stays owed and the run sets the time of
// the next attempt; when nothing is owed any more the follow-up is
// finished; the lease is let go at the end of the run. An exception in any
// step is logged and ends the run (counted as a failed attempt of what is
// owed); it never reaches the caller. Without a state, the state of a quote
// that was just stored.
FollowUpReport followUpQuote(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                             const FollowUpServices& services,
                             std::optional<quotes::FollowUpState> state = std::nullopt);

// The follow-up with the process's own services.
quotes::FollowUpHook processFollowUp();

// ---- the row ----

// Renews the lease on the quote's row for `lease` from now, by the
// database's clock, while the row still holds exactly `held` and it has not
// run out, and the follow-up has not finished. Never takes a lease that was
// let go, ran out or is another's: only the claims of the resume pass and
// of a staff retry do that. The new lease, or none.
common::Result<std::optional<database::TimePoint>> renewFollowUpClaim_DB(int64_t quoteID, database::TimePoint held,
                                                                         std::chrono::milliseconds lease);

struct RecordedFollowUp {
    bool mine = false;  // false: the lease was not this run's; nothing was written
    // The next attempt set by this write, by the database's clock.
    std::optional<database::TimePoint> nextAttemptAt;
};
// Writes the state's outcomes to the row while its lease is state.lease.
// When `end`: the lease is let go, and the follow-up is finished when
// nothing is owed, else tried again retryIn from now (the database's now).
common::Result<RecordedFollowUp> recordFollowUp_DB(int64_t quoteID, const quotes::FollowUpState& state, bool end,
                                                   std::optional<std::chrono::milliseconds> retryIn = std::nullopt);

// Lets go of a lease that is still `held` (a claimed run that will not
// start). false: it was no longer held so.
common::Result<bool> releaseFollowUpClaim_DB(int64_t quoteID, database::TimePoint held);


}  // namespace followup
