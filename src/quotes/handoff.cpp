// What a stored quote owes its follow-up, and the hand-off to it.
#include "quotes/handoff.hpp"

#include <mutex>

#include <fmt/format.h>
#include <utility>

#include "common/background.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quotes {

namespace {

std::mutex hookMu;
// Returns a reference to the one stored hook, so callers must hold hookMu for as long as they use
// it.
FollowUpHook& installedHook() {
    static FollowUpHook hook;
    return hook;
}
}  // namespace

common::Result<FollowUpSettings> FollowUpSettingsFromEnv() {
    FollowUpSettings s;
    const std::pair<const char*, std::chrono::milliseconds*> durations[] = {
        {"FOLLOWUP_RESUME_AFTER", &s.resumeAfter}, {"FOLLOWUP_LEASE", &s.lease},
        {"FOLLOWUP_PASS_EVERY", &s.passEvery},     {"FOLLOWUP_RETRY_MIN", &s.retryMin},
        {"FOLLOWUP_RETRY_MAX", &s.retryMax},       {"FOLLOWUP_GIVE_UP_AFTER", &s.giveUpAfter},
    };
    for (const auto& [name, target] : durations) {
        std::string text(common::trimSpace(common::getEnv(name)));
        // Unset and blank both leave the default in place.
        if (text.empty()) continue;
        auto d = common::parseDuration(text);
        // The cast below cuts off fractions of a millisecond, so half a millisecond would become
        // 0; anything under 1 ms is refused instead.
        if (!d || *d < std::chrono::milliseconds(1)) {
            return common::fail(common::ErrorKind::Config,
                                fmt::format("{} {} is not a positive duration such as 90s or 2m", name, common::quote(text)));
        }
        *target = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
    // Checked after the whole table is read, so defaults are covered as well. Exactly 2 minutes is
    // accepted.
    if (s.lease < kMinFollowUpLease) {
        return common::fail(common::ErrorKind::Config, "FOLLOWUP_LEASE is shorter than 2m, the longest step it guards");
    }
    // Setting only the minimum can fail here: 2h is above the default maximum of 1h. Equal values
    // pass and give a constant wait.
    if (s.retryMax < s.retryMin) {
        return common::fail(common::ErrorKind::Config, "FOLLOWUP_RETRY_MIN is longer than FOLLOWUP_RETRY_MAX");
    }
    return s;
}

const FollowUpSettings& processFollowUpSettings() {
    // One bad value discards the whole set, valid settings included. Later changes to the
    // environment are not seen.
    static const FollowUpSettings settings = FollowUpSettingsFromEnv().value_or(FollowUpSettings{});
    return settings;
}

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

SendState sendStateFrom(const std::optional<std::string>& stored, SendState whenNull) {
    if (!stored) return whenNull;
    // Compares through sendStateName, so each spelling exists in one place. A new state must join
    // this list or its stored name will not be recognised.
    for (SendState s : {SendState::Owed, SendState::Sent, SendState::NotSent, SendState::GivenUp}) {
        if (sendStateName(s) == *stored) return s;
    }
    // An unknown name is treated like NULL.
    return whenNull;
}

FollowUpState initialFollowUpState(const Quote& quote, database::TimePoint lease) {
    FollowUpState s;
    s.lease = lease;
    // Consent counts where the submission records it: given on a known
    // consent text.
    const bool consentRecorded = quote.FinancingConsent && !quote.FinancingVersion.empty();
    // Help requested and consent given, but with an empty consent version, still yields NotDue.
    // The alert needs no line here: it starts as Owed by default.
    s.financing = quote.FinancingHelp && consentRecorded ? SendState::Owed : SendState::NotDue;
    return s;
}

std::string invoiceNinjaOutcomeJson(const InvoiceNinjaResult& r) {
    common::JsonWriter w;
    // QuoteURL is not written, so a result read back from the row has it empty.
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
    // All five fields are read before the first status is checked; the first error in this order
    // is returned and the partly filled result dropped.
    for (auto st : {common::json::getBool(*obj, "skipped", r.Skipped), common::json::getString(*obj, "quote_id", r.QuoteID),
                    common::json::getString(*obj, "number", r.Number), common::json::getString(*obj, "failure", r.Failure),
                    common::json::getBool(*obj, "terms_missing", r.TermsMissing)}) {
        if (!st) return common::fail(std::move(st.error()));
    }
    return r;
}

FollowUpHook setFollowUpHook(FollowUpHook hook) {
    std::lock_guard lk(hookMu);
    // The swap happens under the lock and hands back the old hook, so a caller can reinstall it
    // later.
    return std::exchange(installedHook(), std::move(hook));
}

void startFollowUp(Quote quote, pricing::PricingData snapshot, FollowUpState state) {
    FollowUpHook hook;
    {
        std::lock_guard lk(hookMu);
        // Copied under the lock but run without it: a long follow-up does not block
        // setFollowUpHook, and a follow-up already started keeps its hook after a replacement.
        hook = installedHook();
    }
    if (!hook) return;
    // The task owns the quote, snapshot and state, so nothing of the caller's has to outlive this
    // call.
    common::runInBackground([hook = std::move(hook), quote = std::move(quote), snapshot = std::move(snapshot),
                             state = std::move(state)] { hook(quote, snapshot, state); });
}

}  // namespace quotes
