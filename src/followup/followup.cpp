#include "followup/followup.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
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
// still holds this holder's value.
common::Status redisLock(const std::string& key, std::chrono::milliseconds wait, std::chrono::seconds ttl,
                         const std::function<void()>& fn) {
    auto token = ratelimiter::newUUID();
    if (!token) return common::fail(std::move(token.error()));
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = redis::GetRedisLockWithValue(key, ttl, *token);
        if (!got) return common::fail(std::move(got.error()));
        if (*got) break;
        if (std::chrono::steady_clock::now() >= giveUp) {
            return common::fail(common::ErrorKind::Timeout, "lock " + common::quote(key) + " is held elsewhere");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct Release {
        const std::string& key;
        const std::string& token;
        ~Release() {
            // Best effort: a lock left behind lapses with its time-out.
            redis::Client& c = redis::GetRedis();
            if (auto v = c.Get(key); v && *v == token) (void)c.Expire(key, std::chrono::seconds(0));
        }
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
    quotes::FollowUpState st = given ? std::move(*given) : quotes::initialFollowUpState(quote);
    FollowUpReport report;
    const quotes::FollowUpSettings& settings = services.settings;

    // Before each step: the lease is renewed, or the run ends when another
    // copy has the row (or the database cannot say).
    bool first = true;
    auto hold = [&]() {
        auto renewed = renewFollowUpClaim_DB(quote.ID, st.lease, settings.lease);
        if (!renewed) {
            // The lease runs out and a later pass takes the quote up.
            logging::Printf("Error renewing the follow-up claim on quote {}. Error {}\n", quote.ID, renewed.error());
            return false;
        }
        if (!*renewed) {
            if (first) {
                logging::Printf("Follow-up of quote {} was taken over by another copy - not resuming it here.\n",
                                quote.ID);
            } else {
                logging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote.ID);
            }
            return false;
        }
        st.lease = **renewed;
        first = false;
        report.ran = true;
        return true;
    };
    // After each step: its outcome is kept, so that a later run neither
    // repeats nor loses it.
    auto record = [&](bool end, std::optional<database::TimePoint> next = std::nullopt) {
        auto kept = recordFollowUp_DB(quote.ID, st, end, next);
        if (!kept) {
            logging::Printf("Error recording the follow-up of quote {}. Error {}\n", quote.ID, kept.error());
        } else if (!*kept) {
            logging::Printf("Follow-up of quote {} was taken over by another copy - stopping here.\n", quote.ID);
        }
        return kept && *kept;
    };
    // A failed send stays owed, with the attempt counted and its error kept.
    auto failed = [](int64_t& attempts, std::string& lastError, std::string_view step, std::string_view error) {
        ++attempts;
        lastError = std::string(error.substr(0, 1000));
        metrics::FollowUpSend(step, "failed");
    };
    // A fault ends the run as a failed attempt of everything still owed.
    auto faulted = [&](std::string_view what) {
        logging::Printf("Recovered from panic in post-quote processing for quote {}: {}\n", quote.ID, what);
        if (st.financing == quotes::SendState::Owed) {
            failed(st.financingAttempts, st.financingLastError, quotes::kStepFinancingReferral, what);
        }
        if (st.alert == quotes::SendState::Owed)
            failed(st.alertAttempts, st.alertLastError, quotes::kStepSalesAlert, what);
    };

    if (!hold()) return report;
    // The only catch-all of the follow-up: a fault in one step ends this run,
    // never the process.
    try {
        quotes::InvoiceNinjaResult invoiceNinja;
        if (st.invoiceNinja) {
            invoiceNinja = *st.invoiceNinja;
            if (!invoiceNinja.QuoteID.empty()) invoiceNinja.QuoteURL = existingInvoiceNinjaQuote(invoiceNinja.QuoteID, services).QuoteURL;
        } else if (!st.invoiceNinjaQuoteID.empty()) {
            invoiceNinja = existingInvoiceNinjaQuote(st.invoiceNinjaQuoteID, services);
        } else {
            invoiceNinja = syncQuoteToInvoiceNinja(quote, snapshot, services);
            st.invoiceNinja = invoiceNinja;
            if (!record(false)) return report;
        }

        pricing::PricingData current = snapshot;
        if (auto fresh = services.loadPricing()) current = std::move(*fresh);

        FinancingReferralResult financing;
        if (st.financing == quotes::SendState::Owed) {
            if (!hold()) return report;
            financing = sendFinancingReferral(quote, current, invoiceNinja.Number, services);
            if (financing.Sent) {
                st.financing = quotes::SendState::Sent;
                metrics::FollowUpSend(quotes::kStepFinancingReferral, "sent");
                report.sent.push_back(quotes::kStepFinancingReferral);
            } else if (financing.SendError) {
                failed(st.financingAttempts, st.financingLastError, quotes::kStepFinancingReferral,
                       financing.SendError->message);
            } else {
                // Nothing to send now (no active provider), or a person has
                // to act (no contact address): the alert says which.
                st.financing = quotes::SendState::NotSent;
                st.financingFailure = financing.Failure;
            }
            if (!record(false)) return report;
        } else if (st.financing == quotes::SendState::Sent) {
            financing.Sent = true;
        } else if (st.financing == quotes::SendState::NotSent) {
            financing.Failure = st.financingFailure;
        }

        if (st.alert == quotes::SendState::Owed) {
            if (!hold()) return report;
            QuoteAlert alert = newQuoteAlert(quote, invoiceNinja, financing);
            if (auto sent = services.mailer().SendQuoteAlertEmail(templateData(alert)); !sent) {
                logging::Printf("Error sending quote alert email. Error {}\n", sent.error());
                failed(st.alertAttempts, st.alertLastError, quotes::kStepSalesAlert, sent.error().message);
            } else {
                st.alert = quotes::SendState::Sent;
                metrics::FollowUpSend(quotes::kStepSalesAlert, "sent");
                report.sent.push_back(quotes::kStepSalesAlert);
                if (st.financing == quotes::SendState::Owed) {
                    // The alert asked sales to send the referral by hand; a
                    // later automatic one would be a second.
                    st.financing = quotes::SendState::NotSent;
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
    if (st.financing == quotes::SendState::Owed) {
        report.owed.push_back(quotes::kStepFinancingReferral);
        failures = std::max(failures, st.financingAttempts);
    }
    if (st.alert == quotes::SendState::Owed) {
        report.owed.push_back(quotes::kStepSalesAlert);
        failures = std::max(failures, st.alertAttempts);
    }
    std::optional<database::TimePoint> next;
    if (!report.owed.empty()) {
        next = services.now() + retryDelay(settings, std::max<int64_t>(failures, 1));
        const std::string at = common::formatRFC3339(*next);
        if (st.financing == quotes::SendState::Owed) {
            logging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote.ID,
                            quotes::kStepFinancingReferral, st.financingAttempts, at);
        }
        if (st.alert == quotes::SendState::Owed) {
            logging::Printf("Follow-up of quote {}: {} not sent (attempt {}), next attempt at {}\n", quote.ID,
                            quotes::kStepSalesAlert, st.alertAttempts, at);
        }
    }
    record(true, next);
    return report;
}

quotes::FollowUpHook processFollowUp() {
    return [services = processFollowUpServices()](const quotes::Quote& quote, const pricing::PricingData& snapshot,
                                                  const quotes::FollowUpState& state) {
        followUpQuote(quote, snapshot, services, state);
    };
}


}  // namespace followup
