#pragma once
// The hand-off from a stored quote request to its background follow-up, and
// the follow-up itself: the Invoice Ninja draft quote, the financing
// referral and one sales alert that reports both. The request gives the
// follow-up its own copy of the stored quote and of the pricing snapshot it
// was priced with, and never waits for it.
//
// What the follow-up owes the outside world (the alert, the referral) is
// recorded in the quote's row from the moment it is stored, together with a
// lease that says which copy is doing it. A run renews the lease before each
// step and records each step's outcome while the lease is its own; a send
// that fails stays owed and is tried again later (followup_resume.hpp), a
// send recorded as sent is never repeated.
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
#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// The follow-up's timing, from FOLLOWUP_* (durations such as 90s or 1m30s).
struct FollowUpSettings {
    // FOLLOWUP_RESUME_AFTER: the age at which a resume pass first looks at a
    // quote.
    std::chrono::milliseconds resumeAfter = std::chrono::minutes(2);
    // FOLLOWUP_LEASE: how long a lease keeps other copies away; renewed
    // before each step, so well above the longest step (Invoice Ninja's 45 s,
    // one mail's 70 s).
    std::chrono::milliseconds lease = std::chrono::minutes(10);
    // FOLLOWUP_PASS_EVERY: time between resume passes.
    std::chrono::milliseconds passEvery = std::chrono::minutes(1);
    // FOLLOWUP_RETRY_MIN, FOLLOWUP_RETRY_MAX: the wait after a failed send,
    // doubling from the first to the second.
    std::chrono::milliseconds retryMin = std::chrono::minutes(1);
    std::chrono::milliseconds retryMax = std::chrono::hours(1);
    // FOLLOWUP_GIVE_UP_AFTER: owed sends of a quote stored longer ago than
    // this are given up by the next pass.
    std::chrono::milliseconds giveUpAfter = std::chrono::hours(168);
    // Resumed follow-ups one copy has queued or running at most.
    int64_t maxResumedInFlight = 50;
};

// The settings from the environment; unset ones keep their defaults. An
// error names the first setting that is not a positive duration, or a
// retry maximum below the minimum.
common::Result<FollowUpSettings> FollowUpSettingsFromEnv();

// The process's settings, read once (defaults where the environment has a
// bad value: the settings check at start-up refuses to run with one).
const FollowUpSettings& processFollowUpSettings();

// The outcome of the Invoice Ninja synchronisation.
struct InvoiceNinjaResult {
    bool Skipped = false;  // the integration is not configured; nothing was attempted
    std::string QuoteID;   // the draft quote, empty when none
    std::string QuoteURL;  // where staff open it
    std::string Number;    // the number Invoice Ninja gave it
    std::string Failure;   // a sentence for the sales alert when a person has to act
    bool TermsMissing = false;  // created without terms: the configuration has none
};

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
    PricingSource loadPricing;
    std::function<std::chrono::system_clock::time_point()> now;
    // Limit of the whole Invoice Ninja synchronisation.
    std::chrono::milliseconds syncDeadline{45'000};
    // Serialises appends to one Invoice Ninja client's notes across copies.
    // Empty: appends are not serialised.
    SharedLock lock;
    FollowUpSettings settings;
};

FollowUpServices processFollowUpServices();

// A send of the follow-up, as the row records it.
enum class SendState {
    NotDue,   // nothing to send (the referral of a requester without consent)
    Owed,     // to be sent; tried again after a failure
    Sent,
    NotSent,  // the referral: nothing could be sent, or the alert told sales
              // to do it by hand
    GivenUp,  // still unsent when the follow-up gave up
};
// The names stored in the row ("owed", "sent", ...; NotDue is NULL).
std::optional<std::string> sendStateName(SendState s);
SendState sendStateFrom(const std::optional<std::string>& stored, SendState whenNull);

// The two sends, as metrics, logs and the admin API name them.
inline constexpr std::string_view kStepSalesAlert = "sales_alert";
inline constexpr std::string_view kStepFinancingReferral = "financing_referral";

// What the follow-up of one quote has done and still owes.
struct FollowUpState {
    // The lease held on the row (its followup_claimed_until); the epoch when
    // none was taken yet.
    database::TimePoint lease{};
    // The Invoice Ninja step's outcome once it ran.
    std::optional<InvoiceNinjaResult> invoiceNinja;
    // A draft quote that exists although the outcome was not recorded (a
    // copy stopped in the middle of the step): not created twice.
    std::string invoiceNinjaQuoteID;
    SendState alert = SendState::Owed;
    int64_t alertAttempts = 0;
    std::string alertLastError;
    SendState financing = SendState::NotDue;
    int64_t financingAttempts = 0;
    std::string financingLastError;
    // The referral's sentence for the alert, once settled as not sent.
    std::string financingFailure;
};

// A stored quote's state before its follow-up ran: the alert owed, and the
// referral owed when the requester asked for financing help and consent was
// recorded (given on a known consent version).
FollowUpState initialFollowUpState(const Quote& quote, database::TimePoint lease = {});

// What one run of a follow-up did.
struct FollowUpReport {
    std::vector<std::string_view> sent;  // steps sent by this run
    std::vector<std::string_view> owed;  // steps still owed after it
    bool ran = false;                    // false: the lease was not (or no longer) this run's
};

// One run of the follow-up of a stored quote, in order: the Invoice Ninja
// synchronisation (unless it ran before), a fresh pricing snapshot (the
// submission's when that fails), the financing referral and the sales alert
// while owed. A send that fails stays owed and the run sets the time of the
// next attempt; when nothing is owed any more the follow-up is finished. An
// exception in any step is logged and ends the run (counted as a failed
// attempt of what is owed); it never reaches the caller. Without a state,
// the state of a quote that was just stored.
FollowUpReport followUpQuote(const Quote& quote, const PricingData& snapshot, const FollowUpServices& services,
                             std::optional<FollowUpState> state = std::nullopt);

// The follow-up of one stored quote; runs on the background executor.
using FollowUpHook = std::function<void(const Quote& quote, const PricingData& snapshot, const FollowUpState& state)>;

// The follow-up with the process's own services.
FollowUpHook processFollowUp();

// Installs the follow-up (an empty function removes it; without one, a
// stored quote has no follow-up). Returns the previous one.
FollowUpHook setFollowUpHook(FollowUpHook hook);

// Starts the follow-up of a stored quote in the background.
void startFollowUp(Quote quote, PricingData snapshot, FollowUpState state);

// ---- the row ----

// Takes or renews the lease on the quote's row, for `lease` from now by the
// database's clock, while it is still `held` (or has run out, or was never
// taken) and the follow-up has not finished. The new lease, or none when
// another copy holds the row or it finished.
common::Result<std::optional<database::TimePoint>> renewFollowUpClaim_DB(int64_t quoteID, database::TimePoint held,
                                                                         std::chrono::milliseconds lease);
// Writes the state's outcomes to the row while its lease is state.lease.
// When `end`: the lease is let go, and the follow-up is finished when
// nothing is owed, else tried again at nextAttempt. false: the lease was
// not this run's.
common::Result<bool> recordFollowUp_DB(int64_t quoteID, const FollowUpState& state, bool end,
                                       std::optional<database::TimePoint> nextAttempt = std::nullopt);

// The Invoice Ninja outcome as the row keeps it (JSON), and back.
std::string invoiceNinjaOutcomeJson(const InvoiceNinjaResult& r);
common::Result<InvoiceNinjaResult> parseInvoiceNinjaOutcome(std::string_view json);

}  // namespace quotes
