#pragma once
// What a stored quote request owes its background follow-up, and the
// hand-off to it. The quote's row records, from the moment it is stored,
// the sends owed (the sales alert, the financing referral) and a lease that
// says which copy of the service is doing them; the request hands the
// follow-up its own copy of the stored quote and of the pricing snapshot it
// was priced with, and never waits for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "database/database.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

inline constexpr std::chrono::minutes kMinFollowUpLease{2};
// A lease this process set less than this long ago is not renewed before a
// step: it still runs for at least kMinFollowUpLease minus this, longer than
// any step with the writing of its outcome (100 s), and no other copy can
// have taken it. So the live follow-up, whose steps come right after the
// quote's insert set the lease, writes the row only to record its steps.
inline constexpr std::chrono::seconds kLeaseFreshFor{10};
static_assert(kMinFollowUpLease - kLeaseFreshFor > std::chrono::seconds(100));

// The follow-up's timing, from FOLLOWUP_* (durations such as 90s or 1m30s).
struct FollowUpSettings {
    // FOLLOWUP_RESUME_AFTER: the age at which a resume pass first looks at a
    // quote.
    std::chrono::milliseconds resumeAfter = std::chrono::minutes(2);
    // FOLLOWUP_LEASE: how long a lease keeps other copies away; renewed
    // before each step, so above the longest step (Invoice Ninja's 45 s and
    // the notes lock's 10 s, one mail's 70 s, each followed by up to 30 s of
    // writing its outcome): at least kMinFollowUpLease.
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
// error names the first setting that is not a positive duration, a lease
// shorter than kMinFollowUpLease, or a retry maximum below the minimum.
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
    // When the statement that set the lease was sent, by this process's
    // steady clock (the database's clock had set it no earlier); the epoch
    // when unknown (a claim of a resume pass). See kLeaseFreshFor.
    std::chrono::steady_clock::time_point leaseSetAt{};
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

// The follow-up of one stored quote; runs on the background executor.
using FollowUpHook =
    std::function<void(const Quote& quote, const pricing::PricingData& snapshot, const FollowUpState& state)>;

// Installs the follow-up (an empty function removes it; without one, a
// stored quote has no follow-up). Returns the previous one.
FollowUpHook setFollowUpHook(FollowUpHook hook);

// Starts the follow-up of a stored quote in the background.
void startFollowUp(Quote quote, pricing::PricingData snapshot, FollowUpState state);

// The Invoice Ninja outcome as the row keeps it (JSON), and back.
std::string invoiceNinjaOutcomeJson(const InvoiceNinjaResult& r);
common::Result<InvoiceNinjaResult> parseInvoiceNinjaOutcome(std::string_view json);

}  // namespace quotes
