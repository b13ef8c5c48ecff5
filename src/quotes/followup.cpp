/*
 * Carries out the work that follows a stored quote: the Invoice Ninja sync, the financing referral
 * and the sales alert, in that order because each later step uses the results of the earlier ones.
 * followUpQuote renews a lease on the quote's row before sending and records progress in
 * FollowUpState, so that another run can resume where this one stopped. Sends that fail stay owed
 * and are scheduled again with a growing delay. startFollowUp runs the installed hook in the
 * background, and does nothing until setFollowUpHook has installed one.
 */
#include "quotes/followup.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/background.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "metrics/metrics.hpp"
#include "quotes/financing.hpp"
#include "quotes/invoice_ninja_sync.hpp"
#include "quotes/quote_alert.hpp"
#include "ratelimiter/async_rate_limiter.hpp"
#include "redis/redis.hpp"

namespace quotes {

namespace {
// Guards the hook behind installedHook(); it must be held for each read or exchange of it.
std::mutex hookMu;
// Created empty on first use. The reference is to shared state, so callers take hookMu first.
FollowUpHook& installedHook() {
    static FollowUpHook hook;
    return hook;
}

// The lock of the process: a Redis key set if absent with a random value,
// polled while another holder has it, deleted afterwards only while it
// still holds this holder's value.
common::Status redisLock(const std::string& key, std::chrono::milliseconds wait, std::chrono::seconds ttl,
                         const std::function<void()>& fn) {
    // A fresh token per call lets the release below tell this holder's lock from a later holder's.
    auto token = ratelimiter::newUUID();
    if (!token) return common::fail(std::move(token.error()));
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // wait.
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = redis::GetRedisLockWithValue(key, ttl, *token);
        // An error from Redis ends the wait at once; only a lock held elsewhere is polled.
        if (!got) return common::fail(std::move(got.error()));
        if (*got) break;
        // Checked after an attempt, so even a wait of zero tries the lock once.
        if (std::chrono::steady_clock::now() >= giveUp) {
            return common::fail(common::ErrorKind::Timeout, "lock " + common::quote(key) + " is held elsewhere");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Releasing in a destructor covers the case where fn throws.
    struct Release {
        const std::string& key;
        const std::string& token;
        ~Release() {
            // Best effort: a lock left behind lapses with its time-out.
            redis::Client& c = redis::GetRedis();
            if (auto v = c.Get(key); v && *v == token) (void)c.Expire(key, std::chrono::seconds(0));
        }
    } release{key, *token};
    // Nothing renews the key while fn runs, so ttl has to be longer than fn can take, or another
    // holder may get in before it ends.
    fn();
    return {};
}

// The wait after the n-th failed attempt: the minimum, doubled per earlier
// failure, at most the maximum.
std::chrono::milliseconds retryDelay(const FollowUpSettings& s, int64_t failures) {
    // With a minimum of 60s and a maximum of 300s, failures 1, 2, 3 and 4 give 60s, 120s, 240s and
    // 300s (480s cut down). The loop stops once the maximum is reached, so a large count cannot
    // overflow the duration.
    auto d = s.retryMin;
    for (int64_t i = 1; i < failures && d < s.retryMax; ++i) d *= 2;
    return std::min(d, s.retryMax);
}

}  // namespace

// A variable that is unset or blank keeps its default. The first unusable one fails the whole
// read, with a Config error that names it.
common::Result<FollowUpSettings> FollowUpSettingsFromEnv() {
    FollowUpSettings s;
    const std::pair<const char*, std::chrono::milliseconds*> durations[] = {
        {"FOLLOWUP_RESUME_AFTER", &s.resumeAfter}, {"FOLLOWUP_LEASE", &s.lease},
        {"FOLLOWUP_PASS_EVERY", &s.passEvery},     {"FOLLOWUP_RETRY_MIN", &s.retryMin},
        {"FOLLOWUP_RETRY_MAX", &s.retryMax},       {"FOLLOWUP_GIVE_UP_AFTER", &s.giveUpAfter},
    };
    for (const auto& [name, target] : durations) {
        std::string text(common::trimSpace(common::getEnv(name)));
        if (text.empty()) continue;
        auto d = common::parseDuration(text);
        // Anything under a millisecond is refused because the cast to whole milliseconds would
        // turn it into zero.
        if (!d || *d < std::chrono::milliseconds(1)) {
            return common::fail(common::ErrorKind::Config,
                                fmt::format("{} {} is not a positive duration such as 90s or 2m", name, common::quote(text)));
        }
        *target = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
    // Checked after all variables are read, so a minimum set alone is also held against the
    // default maximum. Equal values are allowed and give a constant delay.
    if (s.retryMax < s.retryMin) {
        return common::fail(common::ErrorKind::Config, "FOLLOWUP_RETRY_MIN is longer than FOLLOWUP_RETRY_MAX");
    }
    return s;
}

// Read once per process, so later changes to the environment have no effect. A single invalid
// variable makes all settings fall back to their defaults, not just that one.
const FollowUpSettings& processFollowUpSettings() {
    static const FollowUpSettings settings = FollowUpSettingsFromEnv().value_or(FollowUpSettings{});
    return settings;
}

// The members are functions, so the mailer and the prices are obtained when a step needs them, and
// a caller can pass followUpQuote other implementations.
FollowUpServices processFollowUpServices() {
    FollowUpServices s;
    s.mailer = email::getEmailDialer;
    s.invoiceNinja = [] { return invoiceninja::New(); };
    s.loadPricing = LoadPricingData;
    s.now = std::chrono::system_clock::now;
    s.lock = redisLock;
    s.settings = processFollowUpSettings();
    return s;
}

// These names are the stored form that sendStateFrom reads back, so renaming one would orphan the
// rows that hold it. NotDue has no name and is stored as no value.
std::optional<std::string> sendStateName(SendState s) {
    switch (s) {
        case SendState::NotDue: return std::nullopt;
        case SendState::Owed: return "owed";
        case SendState::Sent: return "sent";
        case SendState::NotSent: return "not_sent";
        case SendState::GivenUp: return "given_up";
    }
    return std::nullopt;
}

// Unknown text is treated like a missing value: "sent" gives Sent, while "SENT" gives whenNull.
SendState sendStateFrom(const std::optional<std::string>& stored, SendState whenNull) {
    if (!stored) return whenNull;
    // Searches through sendStateName so that both directions share one set of names. A new named
    // state has to be added to this list too, or it reads back as whenNull.
    for (SendState s : {SendState::Owed, SendState::Sent, SendState::NotSent, SendState::GivenUp}) {
        if (sendStateName(s) == *stored) return s;
    }
    return whenNull;
}

FollowUpState initialFollowUpState(const Quote& quote, database::TimePoint lease) {
    FollowUpState s;
    s.lease = lease;
    // Consent counts where the submission records it: given on a known
    // consent text.
    const bool consentRecorded = quote.FinancingConsent && !quote.FinancingVersion.empty();
    // NotDue makes followUpQuote pass over the referral entirely, and the alert is then built from
    // an empty financing result.
    s.financing = quote.FinancingHelp && consentRecorded ? SendState::Owed : SendState::NotDue;
    return s;
}

// The quote's URL is not kept; followUpQuote looks it up again from quote_id.
// parseInvoiceNinjaOutcome must read the same keys.
std::string invoiceNinjaOutcomeJson(const InvoiceNinjaResult& r) {
    common::JsonWriter w;
    w.beginObject()
        .field("skipped", r.Skipped)
        .field("quote_id", r.QuoteID)
        .field("number", r.Number)
        .field("failure", r.Failure)
        .field("terms_missing", r.TermsMissing)
        .endObject();
    return w.take();
}

common::Result<InvoiceNinjaResult> parseInvoiceNinjaOutcome(std::string_view json) {
    auto obj = common::json::parseBody(json);
    if (!obj) return common::fail(std::move(obj.error()));
    InvoiceNinjaResult r;
    // All five readers run before the loop starts; the loop then returns the first error in list
    // order, and the partly filled result is dropped.
    for (auto st : {common::json::getBool(*obj, "skipped", r.Skipped), common::json::getString(*obj, "quote_id", r.QuoteID),
                    common::json::getString(*obj, "number", r.Number), common::json::getString(*obj, "failure", r.Failure),
                    common::json::getBool(*obj, "terms_missing", r.TermsMissing)}) {
        if (!st) return common::fail(std::move(st.error()));
    }
    return r;
}

// Each step runs only if the state still calls for it, so the same function serves a first run and
// a resumed one. Without a given state it starts from initialFollowUpState. An early return leaves
// the row without a next attempt from this run.
FollowUpReport followUpQuote(const Quote& quote, const PricingData& snapshot, const FollowUpServices& services,
                             std::optional<FollowUpState> given) {
    FollowUpState st = given ? std::move(*given) : initialFollowUpState(quote);
    FollowUpReport report;
    const FollowUpSettings& settings = services.settings;

    // Before each step: the lease is renewed, or the run ends when another
    // copy has the row (or the database cannot say).
    bool first = true;
    auto hold = [&]() {
        // Two layers: an error means the database could not answer, an empty value means the lease
        // belongs to another copy. Either way the caller must stop before sending.
        auto renewed = renewFollowUpClaim_DB(quote.ID, st.lease, settings.lease);
        if (!renewed) {
            // The lease runs out and a later pass takes the quote up.
            foodbankLogging::Printf("Error renewing the follow-up claim on quote {}. Error {}\n", quote.ID,
                                    renewed.error());
            return false;
        }
        if (!*renewed) {
            if (first) {
                foodbankLogging::Printf("Follow-up of quote {} was taken over by another copy - not resuming it here.\n",
                                        quote.ID);
            } else {
                foodbankLogging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote.ID);
            }
            return false;
        }
        // The next renewal and the next record are made with this value, so it has to be replaced
        // after every success.
        st.lease = **renewed;
        first = false;
        // Stays false when the very first claim fails, which tells the caller that this run did
        // nothing.
        report.ran = true;
        return true;
    };
    // After each step: its outcome is kept, so that a later run neither
    // repeats nor loses it.
    auto record = [&](bool end, std::optional<database::TimePoint> next = std::nullopt) {
        auto kept = recordFollowUp_DB(quote.ID, st, end, next);
        if (!kept) {
            foodbankLogging::Printf("Error recording the follow-up of quote {}. Error {}\n", quote.ID, kept.error());
        } else if (!*kept) {
            foodbankLogging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote.ID);
        }
        // False both for a database error and for a lost row, so callers treat the two alike and
        // stop.
        return kept && *kept;
    };
    // A failed send stays owed, with the attempt counted and its error kept.
    auto failed = [](int64_t& attempts, std::string& lastError, std::string_view step, std::string_view error) {
        ++attempts;
        // Keeps at most the first 1000 bytes of the error.
        lastError = std::string(error.substr(0, 1000));
        metrics::FollowUpSend(step, "failed");
    };
    // A fault ends the run as a failed attempt of everything still owed.
    auto faulted = [&](std::string_view what) {
        foodbankLogging::Printf("Recovered from panic in post-quote processing for quote {}: {}\n", quote.ID, what);
        // A fault during the sync counts as an attempt of both sends if both are owed, although
        // neither was tried, so repeated faults also lengthen the delay.
        if (st.financing == SendState::Owed) {
            failed(st.financingAttempts, st.financingLastError, kStepFinancingReferral, what);
        }
        if (st.alert == SendState::Owed) failed(st.alertAttempts, st.alertLastError, kStepSalesAlert, what);
    };

    // Returns without recording, since the row was not obtained.
    if (!hold()) return report;
    // The only catch-all of the follow-up: a fault in one step ends this run,
    // never the process.
    try {
        InvoiceNinjaResult invoiceNinja;
        // A recorded outcome is reused even if it was a failure, and a known quote id is only
        // looked up. The sync runs when there is neither, which keeps a resumed run from creating
        // a second quote.
        if (st.invoiceNinja) {
            invoiceNinja = *st.invoiceNinja;
            if (!invoiceNinja.QuoteID.empty()) invoiceNinja.QuoteURL = existingInvoiceNinjaQuote(invoiceNinja.QuoteID, services).QuoteURL;
        } else if (!st.invoiceNinjaQuoteID.empty()) {
            invoiceNinja = existingInvoiceNinjaQuote(st.invoiceNinjaQuoteID, services);
        } else {
            invoiceNinja = syncQuoteToInvoiceNinja(quote, snapshot, services);
            // Recorded before any e-mail is sent, so a run that breaks off later does not sync
            // again.
            st.invoiceNinja = invoiceNinja;
            if (!record(false)) return report;
        }

        // The referral goes by the prices loaded now, and falls back to the snapshot if loading
        // fails. The sync above uses the snapshot the quote was made with.
        PricingData current = snapshot;
        if (auto fresh = services.loadPricing()) current = std::move(*fresh);

        FinancingReferralResult financing;
        if (st.financing == SendState::Owed) {
            // The sync may have taken long enough for another copy to claim the row, so the lease
            // is renewed again right before sending.
            if (!hold()) return report;
            financing = sendFinancingReferral(quote, current, invoiceNinja.Number, services);
            if (financing.Sent) {
                st.financing = SendState::Sent;
                metrics::FollowUpSend(kStepFinancingReferral, "sent");
                report.sent.push_back(kStepFinancingReferral);
            } else if (financing.SendError) {
                // The state stays Owed here; only a SendError leads to another attempt.
                failed(st.financingAttempts, st.financingLastError, kStepFinancingReferral, financing.SendError->message);
            } else {
                // Nothing to send now (no active provider), or a person has
                // to act (no contact address): the alert says which.
                st.financing = SendState::NotSent;
                st.financingFailure = financing.Failure;
            }
            if (!record(false)) return report;
        } else if (st.financing == SendState::Sent) {
            // A resumed run rebuilds the result of the earlier one, so that the alert still
            // reports what became of the referral.
            financing.Sent = true;
        } else if (st.financing == SendState::NotSent) {
            financing.Failure = st.financingFailure;
        }

        if (st.alert == SendState::Owed) {
            if (!hold()) return report;
            // Built after the referral step because it tells sales how that went.
            QuoteAlert alert = newQuoteAlert(quote, invoiceNinja, financing);
            if (auto sent = services.mailer().SendQuoteAlertEmail(templateData(alert)); !sent) {
                foodbankLogging::Printf("Error sending quote alert email. Error {}\n", sent.error());
                failed(st.alertAttempts, st.alertLastError, kStepSalesAlert, sent.error().message);
            } else {
                st.alert = SendState::Sent;
                metrics::FollowUpSend(kStepSalesAlert, "sent");
                report.sent.push_back(kStepSalesAlert);
                // Happens when the referral failed in this run but the alert went out. Closing it
                // here means the referral is not retried.
                if (st.financing == SendState::Owed) {
                    // The alert asked sales to send the referral by hand; a
                    // later automatic one would be a second.
                    st.financing = SendState::NotSent;
                    st.financingFailure = financing.Failure;
                }
            }
        }
    } catch (const std::exception& e) {
        faulted(e.what());
    } catch (...) {
        faulted("unknown exception");
    }

    // The end of the run: finished when nothing is owed, else the next
    // attempt after the back-off of the most-tried owed send.
    int64_t failures = 0;
    // Both counts are compared: with the referral at 3 failures and the alert at 1, the delay is
    // that of 3, and both wait for the same time.
    if (st.financing == SendState::Owed) {
        report.owed.push_back(kStepFinancingReferral);
        failures = std::max(failures, st.financingAttempts);
    }
    if (st.alert == SendState::Owed) {
        report.owed.push_back(kStepSalesAlert);
        failures = std::max(failures, st.alertAttempts);
    }
    std::optional<database::TimePoint> next;
    if (!report.owed.empty()) {
        // At least one failure is assumed, so an owed send waits no less than the minimum delay.
        next = services.now() + retryDelay(settings, std::max<int64_t>(failures, 1));
        const std::string at = common::formatRFC3339(*next);
        if (st.financing == SendState::Owed) {
            foodbankLogging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote.ID,
                                    kStepFinancingReferral, st.financingAttempts, at);
        }
        if (st.alert == SendState::Owed) {
            foodbankLogging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote.ID,
                                    kStepSalesAlert, st.alertAttempts, at);
        }
    }
    // This also saves the alert's outcome, which has no record call of its own, and is reached
    // after a fault too. An empty next means nothing is owed.
    record(true, next);
    return report;
}

// The services and settings are captured once, when the hook is made. The report is dropped
// because the outcome is kept on the quote's row.
FollowUpHook processFollowUp() {
    return [services = processFollowUpServices()](const Quote& quote, const PricingData& snapshot,
                                                  const FollowUpState& state) {
        followUpQuote(quote, snapshot, services, state);
    };
}

// Returns the previous hook so that the caller can put it back. An empty hook turns startFollowUp
// off.
FollowUpHook setFollowUpHook(FollowUpHook hook) {
    std::lock_guard lk(hookMu);
    return std::exchange(installedHook(), std::move(hook));
}

// Takes its arguments by value and moves them into the task, which may outlive the caller.
void startFollowUp(Quote quote, PricingData snapshot, FollowUpState state) {
    FollowUpHook hook;
    {
        // The hook is copied under the lock and run outside it, so a long follow-up does not block
        // setFollowUpHook. Replacing the hook later does not affect a task already started.
        std::lock_guard lk(hookMu);
        hook = installedHook();
    }
    if (!hook) return;
    common::runInBackground([hook = std::move(hook), quote = std::move(quote), snapshot = std::move(snapshot),
                             state = std::move(state)] { hook(quote, snapshot, state); });
}

}  // namespace quotes
