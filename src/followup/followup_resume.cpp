/*
 * Resumes stored quotes' unfinished follow-ups from a background thread. Each pass claims as many
 * rows as there is room for, loads one pricing snapshot for them and hands each to the executor,
 * where the quote is read back and its follow-up run under the claimed lease. An atomic state
 * shared by the task and the handed-over list decides whether a queued follow-up starts or is
 * released at shutdown. If loading fails, the lease is left to run out, so a later pass can claim
 * the row again.
 */
#include "followup/followup_resume.hpp"

#include <exception>
#include <utility>

#include <fmt/ranges.h>

#include "common/background.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "pricing/estimate.hpp"
#include "quotes/quotes.hpp"

namespace followup {

FollowUpReport resumeClaimedFollowUp(int64_t id, database::TimePoint lease, const pricing::PricingData& snapshot,
                                     const ResumedFollowUp& run) {
    auto stored = loadStoredQuote_DB(id);
    if (!stored) {
        // The lease runs out and a later pass tries again.
        logging::Printf("Error loading stored quote {} for its follow-up. Error {}\n", id, stored.error());
        return {};
    }
    quotes::Quote& q = stored->quote;
    // Warnings are not stored; the current settings give them again.
    if (q.Priced) {
        q.Warnings = pricing::DetectWarnings(*snapshot.Config, q.NumberOfFamilies, q.NumberOfVolunteers,
                                             q.NumberOfItems, q.CustomQuoteRequired);
    }
    // Set here because the loader leaves it empty; recordFollowUp_DB matches rows by it.
    stored->state.lease = lease;
    return run(q, snapshot, stored->state);
}

FollowUpResumeServices processFollowUpResumeServices() {
    FollowUpResumeServices s;
    s.loadPricing = pricing::LoadPricingData;
    // The follow-up services are built once, here, and kept in the lambda for every later call.
    s.followUp = [follow = processFollowUpServices()](const quotes::Quote& q, const pricing::PricingData& pd,
                                                      const quotes::FollowUpState& state) {
        return followUpQuote(q, pd, follow, state);
    };
    s.execute = common::runInBackground;
    return s;
}

FollowUpResumer::FollowUpResumer(FollowUpResumeServices services, quotes::FollowUpSettings settings)
    : services_(std::move(services)), settings_(settings) {}

// The thread uses this object's members, and destroying a joinable std::thread would end the
// process.
FollowUpResumer::~FollowUpResumer() { stop(); }

// A second call does nothing while the thread exists. Nor can the passes be started again after a
// stop, as stopping_ is never reset.
void FollowUpResumer::start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

void FollowUpResumer::stop() {
    stopPasses();
    // Joined without holding mu_, which the loop needs to leave its wait.
    if (thread_.joinable()) thread_.join();
}

void FollowUpResumer::stopPasses() {
    {
        std::lock_guard lk(mu_);
        // Set under mu_ so that the change cannot fall between the loop's check and its sleep,
        // where the wake-up would be lost.
        stopping_ = true;
    }
    cv_.notify_all();
}

// Gives back the claims of follow-ups still queued, so other copies need not wait for the leases
// to run out. The swap from Queued has one winner: either the task starts or the claim is released
// here. Anything handed over after the list is cleared is not covered, so the passes should have
// ended first. The result counts only claims that were still held.
size_t FollowUpResumer::releaseUnstarted() {
    std::vector<HandedOver> unstarted;
    {
        std::lock_guard lk(handedMu_);
        for (HandedOver& h : handed_) {
            int queued = HandedOver::Queued;
            if (h.state->compare_exchange_strong(queued, HandedOver::Released)) unstarted.push_back(h);
        }
        handed_.clear();
    }
    size_t released = 0;
    // The database calls run after handedMu_ is let go, so they do not hold up others who need the
    // list.
    for (const HandedOver& h : unstarted) {
        auto r = releaseFollowUpClaim_DB(h.id, h.lease);
        if (!r) {
            logging::Printf("Error releasing the follow-up claim on quote {}. Error {}\n", h.id, r.error());
        } else if (*r) {
            ++released;
        }
    }
    if (!unstarted.empty()) {
        logging::Printf("Shutdown: released {} claimed follow-ups that had not started\n", released);
    }
    return released;
}

void FollowUpResumer::loop() {
    for (;;) {
        // The loop's own catch-all: a fault ends one pass, never the passes.
        try {
            runPass();
        } catch (const std::exception& e) {
            logging::Printf("Recovered from panic in follow-up resume pass: {}\n", e.what());
        } catch (...) {
            logging::Printf("Recovered from panic in follow-up resume pass: {}\n", "unknown exception");
        }
        std::unique_lock lk(mu_);
        // Returns true only when stopping, and false when the time is up and the next pass is due.
        // A stop does not interrupt a running pass; it is seen here, after it.
        if (cv_.wait_for(lk, settings_.passEvery, [this] { return stopping_; })) return;
    }
}

size_t FollowUpResumer::runPass() {
    // Claims are taken only for follow-ups this copy can start soon.
    const int64_t room = settings_.maxResumedInFlight - inFlight_->load();
    size_t handed = room > 0 ? claimAndHandOver(room) : 0;
    if (auto st = quotes::dropExpiredIdempotencyKeys_DB(); !st) {
        logging::Printf("Error forgetting old quote submission keys. Error {}\n", st.error());
    }
    if (auto owed = followUpsOwed_DB()) {
        metrics::FollowUpsOwed(owed->salesAlerts, owed->financingReferrals, owed->oldestSeconds);
    } else {
        logging::Printf("Error counting owed follow-up sends. Error {}\n", owed.error());
    }
    return handed;
}

size_t FollowUpResumer::claimAndHandOver(int64_t room) {
    auto claim = claimUnfinishedFollowUps_DB(settings_, room);
    if (!claim) {
        logging::Printf("Error claiming stored quotes for follow-up. Error {}\n", claim.error());
        return 0;
    }
    for (const auto& g : claim->givenUp) {
        for (auto step : g.steps) metrics::FollowUpSend(step, "given_up");
        if (g.steps.empty()) continue;
        logging::Printf("Giving up on the follow-up of quote {} stored at {}: {} not sent\n", g.id,
                        common::formatRFC3339(g.storedAt), fmt::join(g.steps, " and "));
    }
    if (claim->ids.empty()) return 0;

    // Loaded only once something is claimed, and shared by all follow-ups of this pass.
    auto pricing = services_.loadPricing();
    if (!pricing) {
        // The claims run out and a later pass tries again.
        logging::Printf("Error loading pricing data to resume follow-ups. Error {}\n", pricing.error());
        return 0;
    }
    logging::Printf("Resuming follow-up of {} stored quotes\n", claim->ids.size());
    {
        // Follow-ups handed over earlier and started or let go since are
        // forgotten.
        std::lock_guard lk(handedMu_);
        std::erase_if(handed_, [](const HandedOver& h) { return h.state->load() != HandedOver::Queued; });
    }
    for (int64_t id : claim->ids) {
        logging::Printf("Resuming follow-up of stored quote {}\n", id);
        auto state = std::make_shared<std::atomic<int>>(HandedOver::Queued);
        {
            std::lock_guard lk(handedMu_);
            // Listed before the task is handed to the executor, so a release can find it while it
            // is queued.
            handed_.push_back({id, claim->until, state});
        }
        // Counted before the handover, so queued follow-ups take up room as well as running ones.
        inFlight_->fetch_add(1);
        services_.execute([run = services_.followUp, snapshot = *pricing, id, until = claim->until, inFlight = inFlight_,
                           state] {
            // The destructor lowers the count on each way out of the task: a normal end, an
            // exception, or the early return after a release.
            struct Done {
                std::atomic<int64_t>& n;
                ~Done() { n.fetch_sub(1); }
            } done{*inFlight};
            int queued = HandedOver::Queued;
            if (!state->compare_exchange_strong(queued, HandedOver::Started)) return;  // let go at the stop
            resumeClaimedFollowUp(id, until, snapshot, run);
        });
    }
    return claim->ids.size();
}

}  // namespace followup
