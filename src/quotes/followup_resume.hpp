#pragma once
// Follow-ups that a copy of the service left unfinished when it crashed or
// was killed. Each quote request records when its follow-up finished. A
// resume pass, at start-up and then every minute in every copy, claims the
// quotes whose follow-up never finished, stored more than two minutes ago
// (so the copy that stored one is not raced while its own follow-up runs)
// and less than seven days ago, loads each back from the database and runs
// its follow-up on the background executor, without the steps that already
// left their trace (an Invoice Ninja draft, a financing referral).
//
// Claims are safe across copies: a pass locks its candidate rows in a short
// transaction that skips rows another copy has locked, and stamps each with
// a lease. A resumed follow-up renews the lease when it starts, and only if
// the lease is still its own, so two copies never run one quote's follow-up
// at the same time; a claim whose copy died expires with its lease.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "database/database.hpp"
#include "quotes/followup.hpp"
#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

struct FollowUpResumeSettings {
    // Quotes younger than this belong to the follow-up of the copy that
    // stored them.
    std::chrono::milliseconds minAge = std::chrono::minutes(2);
    // Quotes older than this are left to sales (the alert would be stale).
    std::chrono::milliseconds maxAge = std::chrono::days(7);
    // Time between passes.
    std::chrono::milliseconds period = std::chrono::minutes(1);
    // How long a claim keeps other copies away; well above the longest
    // follow-up (Invoice Ninja's 45 s and two mails).
    std::chrono::milliseconds claimLease = std::chrono::minutes(10);
    // Resumed follow-ups one copy has queued or running at most.
    int64_t maxInFlight = 50;
};

// The follow-up of a quote loaded back from the database.
using ResumedFollowUp =
    std::function<void(const Quote& quote, const PricingData& snapshot, const FollowUpProgress& done)>;

struct FollowUpResumeServices {
    // The current pricing snapshot, which the resumed follow-ups use.
    PricingSource loadPricing;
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
                             FollowUpResumeSettings settings = {});
    ~FollowUpResumer();
    FollowUpResumer(const FollowUpResumer&) = delete;
    FollowUpResumer& operator=(const FollowUpResumer&) = delete;

    // Runs a pass now and then one every period, on a thread of its own.
    void start();
    // Ends the passes (one under way completes first). Follow-ups already
    // handed to the executor go on; the process's drain waits for them.
    void stop();
    // One pass on the calling thread: claims what is due and hands it to the
    // executor. Returns the number of quotes handed over.
    size_t runPass();

private:
    void loop();

    FollowUpResumeServices services_;
    FollowUpResumeSettings settings_;
    // Resumed follow-ups queued or running; the tasks outlive the resumer.
    std::shared_ptr<std::atomic<int64_t>> inFlight_ = std::make_shared<std::atomic<int64_t>>(0);
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// The quotes one pass claimed, and the lease it stamped on them (it tells
// the claim apart from a later one by another copy).
struct FollowUpClaim {
    database::TimePoint until;
    std::vector<int64_t> ids;
};

// Claims up to limit quotes (oldest first) whose follow-up has not finished,
// stored between maxAge and minAge ago by the database's clock, and not
// claimed by a lease that is still running.
common::Result<FollowUpClaim> claimUnfinishedFollowUps_DB(std::chrono::milliseconds minAge,
                                                          std::chrono::milliseconds maxAge,
                                                          std::chrono::milliseconds lease, int64_t limit);
// Renews the lease on a claimed quote while the claim is still this one (or
// has run out without anyone taking it) and the follow-up has not finished.
// false: another copy has it, or it finished.
common::Result<bool> renewFollowUpClaim_DB(int64_t quoteID, database::TimePoint claim, std::chrono::milliseconds lease);
// Records that the quote's follow-up finished.
common::Status markFollowUpFinished_DB(int64_t quoteID, database::TimePoint at);

// A stored quote, loaded back into the record the submission handed to its
// follow-up, with what the follow-up already did.
struct StoredFollowUp {
    Quote quote;
    FollowUpProgress done;
};
// The quote_requests row with its hardware lines and its redeemed referral
// code. The warnings, which are not stored, are left to the caller.
common::Result<StoredFollowUp> loadStoredQuote_DB(int64_t quoteID);

}  // namespace quotes
