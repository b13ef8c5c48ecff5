/*
 * Keeps a background thread that claims stored quotes whose follow-up is unfinished and hands each
 * to an executor. A pass claims a batch under one shared lease, loads one pricing snapshot for it
 * and queues a task per quote. The task renews the lease, rebuilds the quote from the database and
 * calls the follow-up with what was already done. Tasks hold their own copies of the services and
 * snapshot and share only the in-flight counter, so they can outlive the resumer.
 */
#include "quotes/followup_resume.hpp"

#include <exception>
#include <utility>

#include "common/background.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/estimate.hpp"

namespace quotes {

namespace {

// One claimed quote, on the executor: renew the claim, load the quote, run
// its follow-up.
void resumeClaimedQuote(const FollowUpResumeServices& services, const PricingData& snapshot, int64_t id,
                        database::TimePoint claim, std::chrono::milliseconds lease) {
    // The task may have waited in the executor's queue since the pass stamped the row, so the
    // claim is checked again before any work. An error and a lost claim are separate results: the
    // first is logged as a failure, the second is normal.
    auto held = renewFollowUpClaim_DB(id, claim, lease);
    if (!held) {
        // The claim runs out and a later pass tries again.
        foodbankLogging::Printf("Error renewing the follow-up claim on quote {}. Error {}\n", id, held.error());
        return;
    }
    if (!*held) {
        foodbankLogging::Printf("Follow-up of quote {} was taken over by another copy - not resuming it here.\n", id);
        return;
    }
    auto stored = loadStoredQuote_DB(id);
    if (!stored) {
        foodbankLogging::Printf("Error loading stored quote {} for its follow-up. Error {}\n", id, stored.error());
        return;
    }
    Quote& q = stored->quote;
    // Warnings are not stored; the current settings give them again.
    if (q.Priced) {
        // Has to come before the follow-up, which receives the quote as const.
        q.Warnings = DetectWarnings(*snapshot.Config, q.NumberOfFamilies, q.NumberOfVolunteers, q.NumberOfItems,
                                    q.CustomQuoteRequired);
    }
    services.followUp(q, snapshot, stored->done);
}

}  // namespace

FollowUpResumeServices processFollowUpResumeServices() {
    FollowUpResumeServices s;
    s.loadPricing = LoadPricingData;
    // The services are built once, here, and shared by the quotes this function resumes.
    s.followUp = [follow = processFollowUpServices()](const Quote& q, const PricingData& pd, const FollowUpProgress& done) {
        followUpQuote(q, pd, follow, done);
    };
    s.execute = common::runInBackground;
    return s;
}

FollowUpResumer::FollowUpResumer(FollowUpResumeServices services, FollowUpResumeSettings settings)
    : services_(std::move(services)), settings_(settings) {}

FollowUpResumer::~FollowUpResumer() { stop(); }

void FollowUpResumer::start() {
    std::lock_guard lk(mu_);
    // Assigning over a running std::thread would terminate the process, so a second start() does
    // nothing. Nor does one after stop(), because stopping_ is never reset.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

void FollowUpResumer::stop() {
    {
        std::lock_guard lk(mu_);
        // Set under mu_ so the loop cannot miss it between testing the flag and falling asleep.
        // The lock is released before the join, since the loop needs mu_ to wake up.
        stopping_ = true;
    }
    cv_.notify_all();
    // After a join the thread is no longer joinable, so the destructor can follow an explicit
    // stop().
    if (thread_.joinable()) thread_.join();
}

void FollowUpResumer::loop() {
    for (;;) {
        // The loop's own catch-all: a fault ends one pass, never the passes.
        try {
            runPass();
        } catch (const std::exception& e) {
            foodbankLogging::Printf("Recovered from panic in follow-up resume pass: {}\n", e.what());
        } catch (...) {
            foodbankLogging::Printf("Recovered from panic in follow-up resume pass: {}\n", "unknown exception");
        }
        std::unique_lock lk(mu_);
        // True means stopping; false means the period ran out and another pass is due. The period
        // counts from the end of a pass: with one minute, a pass of 5 s puts the starts 65 s
        // apart.
        if (cv_.wait_for(lk, settings_.period, [this] { return stopping_; })) return;
    }
}

size_t FollowUpResumer::runPass() {
    // Claims are taken only for follow-ups this copy can start soon.
    const int64_t room = settings_.maxInFlight - inFlight_->load();
    // With maxInFlight 50 and 47 tasks queued or running, at most 3 quotes are claimed; at 50 the
    // pass leaves the database alone.
    if (room <= 0) return 0;
    auto claim = claimUnfinishedFollowUps_DB(settings_.minAge, settings_.maxAge, settings_.claimLease, room);
    if (!claim) {
        foodbankLogging::Printf("Error claiming stored quotes for follow-up. Error {}\n", claim.error());
        return 0;
    }
    if (claim->ids.empty()) return 0;

    auto pricing = services_.loadPricing();
    if (!pricing) {
        // The claims run out and a later pass tries again.
        foodbankLogging::Printf("Error loading pricing data to resume follow-ups. Error {}\n", pricing.error());
        return 0;
    }
    foodbankLogging::Printf("Resuming follow-up of {} stored quotes\n", claim->ids.size());
    for (int64_t id : claim->ids) {
        foodbankLogging::Printf("Resuming follow-up of stored quote {}\n", id);
        // Counted before the hand-over, so tasks still waiting in the queue take up room too.
        inFlight_->fetch_add(1);
        services_.execute([services = services_, snapshot = *pricing, id, until = claim->until,
                           lease = settings_.claimLease, inFlight = inFlight_] {
            struct Done {
                std::atomic<int64_t>& n;
                // Runs however the task ends, an exception included, so its place is given back.
                ~Done() { n.fetch_sub(1); }
            } done{*inFlight};
            resumeClaimedQuote(services, snapshot, id, until, lease);
        });
    }
    return claim->ids.size();
}

}  // namespace quotes
