#pragma once
// Follow-ups that are not finished: interrupted when a copy of the service
// crashed or was killed, or owing a send that failed (the mail server was
// down). A resume pass, at start-up and then every FOLLOWUP_PASS_EVERY in
// every copy, claims the quotes whose follow-up is not finished, stored at
// least FOLLOWUP_RESUME_AFTER ago, not held by a running lease and due for
// their next attempt, loads each back from the database and runs its
// follow-up on the background executor, without the steps that already left
// their trace (the Invoice Ninja step, a send recorded as sent). Owed sends
// of a quote stored more than FOLLOWUP_GIVE_UP_AFTER ago are given up
// instead, with one log line.
//
// Claims are safe across copies: a pass locks its candidate rows in a short
// transaction that skips rows another copy has locked, and stamps each with
// a lease; a stored quote carries its live follow-up's lease from the
// start. A follow-up renews its lease before each step, and only while it
// is still its own, so two copies never run one quote's follow-up at the
// same time; a lease whose copy died runs out and the quote is resumed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "database/database.hpp"
#include "followup/followup.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace followup {

// The follow-up of a quote loaded back from the database.
using ResumedFollowUp = std::function<FollowUpReport(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                                     const quotes::FollowUpState& state)>;

struct FollowUpResumeServices {
    // The current pricing snapshot, which the resumed follow-ups use.
    pricing::PricingSource loadPricing;
    ResumedFollowUp followUp;
    // Runs a resumed follow-up in the background.
    std::function<void(std::function<void()>)> execute;
};

// The process's own: the pricing cache, followUpQuote with the process's
// follow-up services, the background executor.
FollowUpResumeServices processFollowUpResumeServices();

class FollowUpResumer {
public:
    explicit FollowUpResumer(FollowUpResumeServices services = processFollowUpResumeServices(),
                             quotes::FollowUpSettings settings = quotes::processFollowUpSettings());
    ~FollowUpResumer();
    FollowUpResumer(const FollowUpResumer&) = delete;
    FollowUpResumer& operator=(const FollowUpResumer&) = delete;

    // Runs a pass now and then one every period, on a thread of its own.
    void start();
    // Ends the passes (one under way completes first). Follow-ups already
    // handed to the executor go on; the process's drain waits for them.
    void stop();
    // Asks the passes to end without waiting: no pass starts after it (the
    // start of a stop, so that no quote is claimed for work that the drain
    // may not reach).
    void stopPasses();
    // Lets go of the leases of claimed quotes whose follow-up has not
    // started (still queued when the drain ended); they will not start
    // here, so another copy takes them up at its next pass instead of
    // after the lease. Returns how many were let go.
    size_t releaseUnstarted();
    // One pass on the calling thread: gives up what is owed too long, claims
    // what is due and hands it to the executor, and refreshes the follow-up
    // metrics. Returns the number of quotes handed over.
    size_t runPass();

private:
    void loop();
    size_t claimAndHandOver(int64_t room);

    // A claimed quote handed to the executor: its follow-up starts only if
    // it was not let go first.
    struct HandedOver {
        enum State { Queued, Started, Released };
        int64_t id;
        database::TimePoint lease;
        std::shared_ptr<std::atomic<int>> state;
    };

    FollowUpResumeServices services_;
    quotes::FollowUpSettings settings_;
    std::mutex handedMu_;
    std::vector<HandedOver> handed_;
    // Resumed follow-ups queued or running; the tasks outlive the resumer.
    std::shared_ptr<std::atomic<int64_t>> inFlight_ = std::make_shared<std::atomic<int64_t>>(0);
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// A quote whose owed sends a pass gave up.
struct GivenUpFollowUp {
    int64_t id = 0;
    database::TimePoint storedAt;
    std::vector<std::string_view> steps;  // what was still owed
};

// What one pass claimed, and the lease it stamped on the claimed quotes.
struct FollowUpClaim {
    database::TimePoint until;
    std::vector<int64_t> ids;
    std::vector<GivenUpFollowUp> givenUp;
};

// Claims up to limit quotes (oldest first) whose follow-up has not finished,
// stored at least resumeAfter ago by the database's clock, not held by a
// running lease and due for their next attempt; those stored more than
// giveUpAfter ago are given up (finished, their owed sends "given_up")
// rather than claimed.
common::Result<FollowUpClaim> claimUnfinishedFollowUps_DB(const quotes::FollowUpSettings& settings, int64_t limit);

// The outcome of claiming one quote's follow-up now (a staff retry).
enum class ImmediateClaim { Claimed, NothingOwed, Busy };
// NoRows for an unknown quote. Claimed: the lease is `until`.
// recordClaim, when given, runs in the claim's transaction once the claim is
// made; its failure undoes the claim.
common::Result<ImmediateClaim> claimFollowUpNow_DB(
    int64_t quoteID, std::chrono::milliseconds lease, database::TimePoint& until,
    const std::function<common::Status(database::Tx&)>& recordClaim = {});

// A stored quote, loaded back into the record the submission handed to its
// follow-up, with what the follow-up already did.
struct StoredFollowUp {
    quotes::Quote quote;
    quotes::FollowUpState state;
};
// The quote_requests row with its hardware lines and its redeemed referral
// code. The warnings, which are not stored, are left to the caller.
common::Result<StoredFollowUp> loadStoredQuote_DB(int64_t quoteID);

// Loads a claimed quote (warnings from the snapshot's settings) and runs a
// follow-up of it under the claim's lease.
FollowUpReport resumeClaimedFollowUp(int64_t quoteID, database::TimePoint lease, const pricing::PricingData& snapshot,
                                     const ResumedFollowUp& run);

// One send that a follow-up owes.
struct OwedSend {
    int64_t quoteID = 0;
    database::TimePoint storedAt;
    std::string_view step;
    int64_t attempts = 0;
    std::optional<std::string> lastError;
    std::optional<database::TimePoint> nextAttemptAt;
};
// Every owed send, newest quote first (per quote the alert, then the
// referral).
common::Result<std::vector<OwedSend>> listOwedFollowUps_DB();

// How much is owed, for the metrics.
struct OwedSummary {
    int64_t salesAlerts = 0;
    int64_t financingReferrals = 0;
    double oldestSeconds = 0;  // age of the oldest quote that owes a send
};
common::Result<OwedSummary> followUpsOwed_DB();

}  // namespace followup
