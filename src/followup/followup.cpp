#include "followup/followup.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "financing.hpp"
#include "invoice_ninja_sync.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "quote_alert.hpp"
#include "ratelimiter/async_rate_limiter.hpp"
#include "redis/redis.hpp"

namespace followup {

namespace {

// The lock of the process: a Redis key set if absent with a random value,
// polled while another holder has it, deleted afterwards only while it
// still holds this holder's value (in one step on the server). An error of
// kind Timeout means only that another holder kept it for `wait`; Redis
// failing is an error of kind Unavailable, so that the caller can go on
// without the lock.
common::Status redisLock(const std::string& key, std::chrono::milliseconds wait, std::chrono::seconds ttl,
                         const std::function<void()>& fn) {
    auto token = ratelimiter::newUUID();
    if (!token) return common::fail(std::move(token.error()));
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = redis::GetRedisLockWithValue(key, ttl, *token);
        if (!got) return common::fail(common::ErrorKind::Unavailable, "Redis unavailable: " + got.error().message);
        if (*got) break;
        if (std::chrono::steady_clock::now() >= giveUp) {
            return common::fail(common::ErrorKind::Timeout, "lock " + common::quote(key) + " is held elsewhere");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct Release {
        const std::string& key;
        const std::string& token;
        // Best effort: a lock left behind lapses with its time-out.
        ~Release() { (void)redis::ReleaseRedisLock(key, token); }
    } release{key, *token};
    fn();
    return {};
}

// The wait after the n-th failed attempt: the minimum, doubled per earlier
// failure, at most the maximum.
std::chrono::milliseconds retryDelay(const quotes::FollowUpSettings& s, int64_t failures) {
    auto d = s.retryMin;
    for (int64_t i = 1; i < failures && d < s.retryMax; ++i) d *= 2;
    return std::min(d, s.retryMax);
}

// One run of a quote's follow-up: the state it works on, what it did, and
// the lease it holds. Every step goes through step(), which renews the
// lease, runs the step and records its outcome; the run ends at the first
// step whose lease or record is not this run's to keep.
class FollowUpRun {
public:
    FollowUpRun(const quotes::Quote& quote, const FollowUpServices& services, quotes::FollowUpState state)
        : quote_(quote), services_(services), state_(std::move(state)) {}

    quotes::FollowUpState& state() { return state_; }
    const FollowUpReport& report() const { return report_; }

    // Renews the lease, then runs work; what work changed (it returns true)
    // is recorded before the next step. false: the run ends here.
    bool step(std::string_view name, const std::function<bool()>& work) {
        if (!renew()) return false;
        if (!work()) return true;
        return keep(name, false);
    }

    // A send that failed stays owed, with the attempt counted and its error
    // kept.
    void failed(std::string_view step, std::string_view error) {
        const bool alert = step == quotes::kStepSalesAlert;
        ++(alert ? state_.alertAttempts : state_.financingAttempts);
        (alert ? state_.alertLastError : state_.financingLastError) = std::string(error.substr(0, 1000));
        metrics::FollowUpSend(step, "failed");
    }

    void sent(std::string_view step) {
        (step == quotes::kStepSalesAlert ? state_.alert : state_.financing) = quotes::SendState::Sent;
        metrics::FollowUpSend(step, "sent");
        report_.sent.push_back(step);
    }

    // A fault ends the run as a failed attempt of everything still owed.
    void fault(std::string_view what) {
        logging::Printf("Recovered from panic in post-quote processing for quote {}: {}\n", quote_.ID, what);
        if (state_.financing == quotes::SendState::Owed) failed(quotes::kStepFinancingReferral, what);
        if (state_.alert == quotes::SendState::Owed) failed(quotes::kStepSalesAlert, what);
    }

    // The end of a run that held its lease to the last step: finished when
    // nothing is owed, else the next attempt after the back-off of the
    // most-tried owed send; the lease is let go either way.
    FollowUpReport finish() {
        int64_t failures = 0;
        if (state_.financing == quotes::SendState::Owed) {
            report_.owed.push_back(quotes::kStepFinancingReferral);
            failures = std::max(failures, state_.financingAttempts);
        }
        if (state_.alert == quotes::SendState::Owed) {
            report_.owed.push_back(quotes::kStepSalesAlert);
            failures = std::max(failures, state_.alertAttempts);
        }
        std::optional<std::chrono::milliseconds> retryIn;
        if (!report_.owed.empty()) retryIn = retryDelay(services_.settings, std::max<int64_t>(failures, 1));
        if (!keep("end", true, retryIn) || !nextAttempt_) return report_;
        const std::string at = common::formatRFC3339(*nextAttempt_);
        if (state_.financing == quotes::SendState::Owed) {
            logging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote_.ID,
                            quotes::kStepFinancingReferral, state_.financingAttempts, at);
        }
        if (state_.alert == quotes::SendState::Owed) {
            logging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote_.ID,
                            quotes::kStepSalesAlert, state_.alertAttempts, at);
        }
        return report_;
    }

private:
    // Before each step: the lease is renewed while it is still this run's,
    // or the run ends (another copy has the row, or the database cannot
    // say and the lease runs out).
    bool renew() {
        // A lease set moments ago (the quote's insert, or the renewal before
        // the last step) covers the next step as it is.
        if (state_.leaseSetAt != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - state_.leaseSetAt < quotes::kLeaseFreshFor) {
            report_.ran = true;
            return true;
        }
        const auto asked = std::chrono::steady_clock::now();
        auto renewed = renewFollowUpClaim_DB(quote_.ID, state_.lease, services_.settings.lease);
        if (!renewed) {
            logging::Printf("Error renewing the follow-up claim on quote {}. Error {}\n", quote_.ID, renewed.error());
            return false;
        }
        if (!*renewed) {
            if (report_.ran) {
                logging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote_.ID);
            } else {
                logging::Printf("Follow-up of quote {} was taken over by another copy - not resuming it here.\n",
                                quote_.ID);
            }
            return false;
        }
        state_.lease = **renewed;
        state_.leaseSetAt = asked;
        report_.ran = true;
        return true;
    }

    // Writes the state to the row at once, so that what was sent is never
    // sent again and what failed is not lost. A write that fails (the
    // primary restarting, a lost connection, a deadlock) is tried again
    // with a short back-off for recordRetryFor, well inside the lease; when
    // it still fails, the step is left to the lease (a later run does it
    // again) with one line.
    bool keep(std::string_view step, bool end, std::optional<std::chrono::milliseconds> retryIn = std::nullopt) {
        const auto giveUp = std::chrono::steady_clock::now() + services_.recordRetryFor;
        auto wait = services_.recordRetryFirst;
        for (;;) {
            auto kept = recordFollowUp_DB(quote_.ID, state_, end, retryIn);
            if (kept) {
                if (!kept->mine) {
                    logging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote_.ID);
                    return false;
                }
                nextAttempt_ = kept->nextAttemptAt;
                return true;
            }
            if (std::chrono::steady_clock::now() + wait > giveUp) {
                logging::Printf("Error recording the {} step of the follow-up of quote {}. Error {}\n", step, quote_.ID,
                                kept.error());
                return false;
            }
            std::this_thread::sleep_for(wait);
            wait = std::min(wait * 2, std::chrono::milliseconds(2000));
        }
    }

    const quotes::Quote& quote_;
    const FollowUpServices& services_;
    quotes::FollowUpState state_;
    FollowUpReport report_;
    std::optional<database::TimePoint> nextAttempt_;
};

// The draft quote: made once, then reused from the row. true when this run
// made it (an outcome to record).
bool draftStep(FollowUpRun& run, const quotes::Quote& quote, const pricing::PricingData& snapshot,
               const FollowUpServices& services, quotes::InvoiceNinjaResult& draft) {
    quotes::FollowUpState& st = run.state();
    if (st.invoiceNinja) {
        draft = *st.invoiceNinja;
        if (!draft.QuoteID.empty()) draft.QuoteURL = existingInvoiceNinjaQuote(draft.QuoteID, services).QuoteURL;
        return false;
    }
    if (!st.invoiceNinjaQuoteID.empty()) {
        draft = existingInvoiceNinjaQuote(st.invoiceNinjaQuoteID, services);
        return false;
    }
    draft = syncQuoteToInvoiceNinja(quote, snapshot, services);
    st.invoiceNinja = draft;
    return true;
}

// The financing referral, to the provider active now (the submission's
// snapshot when the current one cannot be loaded).
void referralStep(FollowUpRun& run, const quotes::Quote& quote, const pricing::PricingData& snapshot,
                  const FollowUpServices& services, const quotes::InvoiceNinjaResult& draft,
                  FinancingReferralResult& referral) {
    pricing::PricingData current = snapshot;
    if (auto fresh = services.loadPricing()) current = std::move(*fresh);
    referral = sendFinancingReferral(quote, current, draft.Number, services);
    quotes::FollowUpState& st = run.state();
    if (referral.Sent) {
        run.sent(quotes::kStepFinancingReferral);
    } else if (referral.SendError) {
        run.failed(quotes::kStepFinancingReferral, referral.SendError->message);
    } else {
        // Nothing to send now (no active provider), or a person has to act
        // (no contact address): the alert says which.
        st.financing = quotes::SendState::NotSent;
        st.financingFailure = referral.Failure;
    }
}

// The sales alert, which reports the draft and the referral.
void alertStep(FollowUpRun& run, const quotes::Quote& quote, const FollowUpServices& services,
               const quotes::InvoiceNinjaResult& draft, const FinancingReferralResult& referral) {
    QuoteAlert alert = newQuoteAlert(quote, draft, referral);
    if (auto sent = services.mailer().SendQuoteAlertEmail(templateData(alert)); !sent) {
        logging::Printf("Error sending quote alert email. Error {}\n", sent.error());
        run.failed(quotes::kStepSalesAlert, sent.error().message);
        return;
    }
    run.sent(quotes::kStepSalesAlert);
    quotes::FollowUpState& st = run.state();
    if (st.financing == quotes::SendState::Owed) {
        // The alert asked sales to send the referral by hand; a later
        // automatic one would be a second.
        st.financing = quotes::SendState::NotSent;
        st.financingFailure = referral.Failure;
    }
}

// What the alert says of a referral settled by an earlier run.
FinancingReferralResult settledReferral(const quotes::FollowUpState& st) {
    FinancingReferralResult r;
    if (st.financing == quotes::SendState::Sent) r.Sent = true;
    if (st.financing == quotes::SendState::NotSent) r.Failure = st.financingFailure;
    return r;
}

}  // namespace


FollowUpServices processFollowUpServices() {
    FollowUpServices s;
    s.mailer = email::getEmailDialer;
    s.invoiceNinja = [] { return invoiceninja::New(); };
    s.loadPricing = pricing::LoadPricingData;
    s.now = std::chrono::system_clock::now;
    s.lock = redisLock;
    s.settings = quotes::processFollowUpSettings();
    return s;
}

FollowUpReport followUpQuote(const quotes::Quote& quote, const pricing::PricingData& snapshot,
                             const FollowUpServices& services, std::optional<quotes::FollowUpState> given) {
    FollowUpRun run(quote, services, given ? std::move(*given) : quotes::initialFollowUpState(quote));
    const quotes::FollowUpState& st = run.state();
    // The only catch-all of the follow-up: a fault in one step ends this run,
    // never the process.
    try {
        quotes::InvoiceNinjaResult draft;
        if (!run.step("invoice_ninja", [&] { return draftStep(run, quote, snapshot, services, draft); })) {
            return run.report();
        }
        FinancingReferralResult referral = settledReferral(st);
        if (st.financing == quotes::SendState::Owed &&
            !run.step(quotes::kStepFinancingReferral, [&] {
                referralStep(run, quote, snapshot, services, draft, referral);
                return true;
            })) {
            return run.report();
        }
        if (st.alert == quotes::SendState::Owed && !run.step(quotes::kStepSalesAlert, [&] {
                alertStep(run, quote, services, draft, referral);
                return true;
            })) {
            return run.report();
        }
    } catch (const std::exception& e) {
        run.fault(e.what());
    } catch (...) {
        run.fault("unknown exception");
    }
    return run.report().ran ? run.finish() : run.report();
}

quotes::FollowUpHook processFollowUp() {
    return [services = processFollowUpServices()](const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                                  const quotes::FollowUpState& state) {
        followUpQuote(quote, snapshot, services, state);
    };
}


}  // namespace followup
