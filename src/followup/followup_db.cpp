// The follow-up's state in quote_requests: leases, outcomes, claims by
// resume passes and staff, and what is owed.
#include <utility>

#include "database/database.hpp"
#include "database/tx_guard.hpp"
#include "followup/followup_resume.hpp"
#include "pricing/estimate.hpp"

namespace followup {

namespace {

// The intervals in the SQL below are bound as whole microseconds, so durations pass through here
// first: 1500 ms becomes 1500000.
int64_t micros(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// An empty string is stored as NULL. loadStoredQuote_DB turns NULL back into an empty string, so
// "no error" survives the round trip.
database::Param text(const std::string& s) { return s.empty() ? database::Param(database::Null{}) : database::Param(s); }

database::Param state(quotes::SendState s) { return database::opt(quotes::sendStateName(s)); }

// The send steps still owed by a row's states.
std::vector<std::string_view> owedSteps(quotes::SendState alert, quotes::SendState financing) {
    // The alert comes before the referral. An empty result carries meaning: recordFollowUp_DB
    // takes it as leave to finish the row, and claimFollowUpNow_DB answers NothingOwed.
    std::vector<std::string_view> steps;
    if (alert == quotes::SendState::Owed) steps.push_back(quotes::kStepSalesAlert);
    if (financing == quotes::SendState::Owed) steps.push_back(quotes::kStepFinancingReferral);
    return steps;
}

}  // namespace

// Extends a lease by compare-and-set: the row must be unfinished, its stored claim must equal
// held, and that claim must not have run out. The stored time doubles as the lease's identity, so
// after a success the caller must go on with the returned time. With held 12:00 and a lease of 5
// minutes, a renewal at 11:58 stores 12:03, and a second call with 12:00 matches nothing.
common::Result<std::optional<database::TimePoint>> renewFollowUpClaim_DB(int64_t quoteID, database::TimePoint held,
                                                                         std::chrono::milliseconds lease) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    // Every time here is the database's: the copies' clocks may differ.
    database::TimePoint until;
    // The new end is read first and then bound as a value, because the caller needs exactly the
    // time that is stored and the UPDATE does not hand it back.
    if (auto st = (*db)->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND", {micros(lease)}).scan(until); !st) {
        return common::fail(std::move(st.error()));
    }
    auto r = (*db)->exec(
        "UPDATE quote_requests SET followup_claimed_until = ? "
        "WHERE id = ? AND followup_finished_at IS NULL AND followup_claimed_until = ? "
        "AND followup_claimed_until >= NOW(6)",
        {until, quoteID, held});
    if (!r) return common::fail(std::move(r.error()));
    // An empty optional is a lost lease, not an error: the row was finished, or its claim ran out,
    // was cleared or was replaced.
    if (r->rowsAffected == 0) return std::optional<database::TimePoint>();
    return std::optional<database::TimePoint>(until);
}

// Writes the whole send state of a quote, provided the row still carries s.lease. With end set it
// also gives up the lease and, if no step is owed, finishes the row; retryIn counts only together
// with end. For example, ending with the alert sent and the referral owed clears the claim and
// leaves the row unfinished, so a later pass can take it. The result's mine says whether the lease
// was still the caller's.
common::Result<RecordedFollowUp> recordFollowUp_DB(int64_t quoteID, const quotes::FollowUpState& s, bool end,
                                                   std::optional<std::chrono::milliseconds> retryIn) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    RecordedFollowUp out;
    // Ending an attempt is not the same as finishing: an owed step keeps the row open for another
    // attempt.
    const bool finished = end && owedSteps(s.alert, s.financing).empty();
    if (end && retryIn) {
        // The next attempt by the database's clock, which every copy's
        // passes compare it with.
        database::TimePoint next;
        auto at = (*db)->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND", {micros(*retryIn)});
        if (auto st = at.scan(next); !st) return common::fail(std::move(st.error()));
        out.nextAttemptAt = next;
    }
    database::Param outcome = database::Null{};
    if (s.invoiceNinja) outcome = quotes::invoiceNinjaOutcomeJson(*s.invoiceNinja);
    // Each IF(?, ...) keeps the column's present value when its flag is false, so one statement
    // serves both progress records and the end. The claim in the WHERE keeps a worker whose lease
    // was replaced from overwriting its successor's record. The lease's end is not compared with
    // the clock here: one that has run out but that nobody has taken still records.
    auto r = (*db)->exec(
        "UPDATE quote_requests SET alert_state = ?, alert_attempts = ?, alert_last_error = ?, financing_state = ?, "
        "financing_attempts = ?, financing_last_error = ?, financing_failure = ?, invoice_ninja_outcome = ?, "
        "followup_next_attempt_at = IF(?, ?, followup_next_attempt_at), "
        "followup_finished_at = IF(?, NOW(6), followup_finished_at), "
        "followup_claimed_until = IF(?, NULL, followup_claimed_until) "
        "WHERE id = ? AND followup_claimed_until = ?",
        {state(s.alert), s.alertAttempts, text(s.alertLastError), state(s.financing), s.financingAttempts,
         text(s.financingLastError), text(s.financingFailure), outcome, out.nextAttemptAt.has_value(),
         database::opt(out.nextAttemptAt), finished, end, quoteID, s.lease});
    if (!r) return common::fail(std::move(r.error()));
    if (r->rowsAffected > 0) {
        out.mine = true;
        return out;
    }
    // Nothing changed: either every value was already so, or the lease is
    // another's.
    auto row = (*db)->queryRow("SELECT COUNT(*) > 0 FROM quote_requests WHERE id = ? AND followup_claimed_until = ?",
                               {quoteID, s.lease});
    // With end set, a matching update clears the claim and so changes the row. What arrives here
    // with the lease still held is a progress record that repeats the stored values.
    if (auto st = row.scan(out.mine); !st) return common::fail(std::move(st.error()));
    return out;
}

// Clears the claim only while it is still the one in held, and returns false if it was not. Send
// states, attempt counts and the next attempt time stay as they are, so another pass may take the
// row without waiting for the lease to run out.
common::Result<bool> releaseFollowUpClaim_DB(int64_t quoteID, database::TimePoint held) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    auto r = (*db)->exec("UPDATE quote_requests SET followup_claimed_until = NULL WHERE id = ? AND followup_claimed_until = ?",
                         {quoteID, held});
    if (!r) return common::fail(std::move(r.error()));
    return r->rowsAffected > 0;
}

// Locks up to limit unfinished rows in one transaction and sorts them: those older than
// giveUpAfter are finished as given up, the others get a lease, and all of these share one end
// time. If resumeAfter were 10 minutes and giveUpAfter 24 hours, a quote stored 5 minutes ago
// would be left alone, one an hour old claimed, and one 25 hours old given up even if its next
// attempt lay ahead. Given-up rows use up the limit too.
common::Result<FollowUpClaim> claimUnfinishedFollowUps_DB(const quotes::FollowUpSettings& settings, int64_t limit) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    // Covers the early returns below, which leave with the transaction uncommitted.
    database::TxGuard guard(*tx, "follow-up claim");

    FollowUpClaim claim;
    auto until = tx->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND", {micros(settings.lease)});
    if (auto st = until.scan(claim.until); !st) return common::fail(std::move(st.error()));

    // Rows another copy is claiming right now are skipped, not waited for;
    // rows held by a lease that has not run out, or waiting for their next
    // attempt, are left alone (unless they are to be given up).
    struct Candidate {
        int64_t id = 0;
        database::TimePoint storedAt;
        std::optional<std::string> alert, financing;
        // Worked out by the query itself, so the age is judged by the database's clock and not
        // this copy's.
        bool expired = false;
    };
    // Age overrides only the next attempt time. A live lease shields even a row past giveUpAfter,
    // so nothing is given up while a worker holds it. The oldest rows come first, so newer quotes
    // cannot crowd them out of the limit. The interval parameters are positional: give up, resume,
    // give up.
    auto rows = tx->query(
        "SELECT id, created_at, alert_state, financing_state, created_at <= NOW(6) - INTERVAL ? MICROSECOND "
        "FROM quote_requests WHERE followup_finished_at IS NULL "
        "AND created_at <= NOW(6) - INTERVAL ? MICROSECOND "
        "AND (followup_claimed_until IS NULL OR followup_claimed_until < NOW(6)) "
        "AND (followup_next_attempt_at IS NULL OR followup_next_attempt_at <= NOW(6) "
        "     OR created_at <= NOW(6) - INTERVAL ? MICROSECOND) "
        "ORDER BY created_at, id LIMIT ? FOR UPDATE SKIP LOCKED",
        {micros(settings.giveUpAfter), micros(settings.resumeAfter), micros(settings.giveUpAfter), limit});
    auto candidates = database::collectRows<Candidate>(std::move(rows), [](database::Rows& r, Candidate& c) {
        return r.scan(c.id, c.storedAt, c.alert, c.financing, c.expired);
    });
    if (!candidates) return common::fail(std::move(candidates.error()));

    for (const Candidate& c : *candidates) {
        if (c.expired) {
            // Only owed steps change, so a step already sent keeps its state. Setting the finish
            // time takes the row out of later passes and of the owed counts.
            auto r = tx->exec(
                "UPDATE quote_requests SET alert_state = IF(alert_state = 'owed', 'given_up', alert_state), "
                "financing_state = IF(financing_state = 'owed', 'given_up', financing_state), "
                "followup_finished_at = NOW(6), followup_claimed_until = NULL WHERE id = ?",
                {c.id});
            if (!r) return common::fail(std::move(r.error()));
            // The steps come from the states read before the update, so they name what was given
            // up. The list is empty when the row was unfinished but owed nothing.
            claim.givenUp.push_back({c.id, c.storedAt,
                                     owedSteps(quotes::sendStateFrom(c.alert, quotes::SendState::NotDue),
                                               quotes::sendStateFrom(c.financing, quotes::SendState::NotDue))});
            continue;
        }
        // No condition on the old claim is needed, since the row has been locked since the SELECT.
        auto r = tx->exec("UPDATE quote_requests SET followup_claimed_until = ? WHERE id = ?", {claim.until, c.id});
        if (!r) return common::fail(std::move(r.error()));
        claim.ids.push_back(c.id);
    }
    // The ids are returned only after the commit, so no follow-up starts on a claim that was not
    // stored.
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    return claim;
}

// Claims one quote at once, whatever its age or next attempt time. Unlike the passes it waits for
// a locked row instead of skipping it. The until argument is overwritten as soon as the row is
// read, so it is a lease only when the result is Claimed.
common::Result<ImmediateClaim> claimFollowUpNow_DB(int64_t quoteID, std::chrono::milliseconds lease,
                                                   database::TimePoint& until,
                                                   const std::function<common::Status(database::Tx&)>& recordClaim) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    database::TxGuard guard(*tx, "follow-up claim");
    bool unfinished = false, held = false;
    std::optional<std::string> alert, financing;
    // A row without a claim compares as NULL, which COALESCE turns into 0, that is, not held.
    auto row = tx->queryRow(
        "SELECT followup_finished_at IS NULL, alert_state, financing_state, "
        "COALESCE(followup_claimed_until >= NOW(6), 0), NOW(6) + INTERVAL ? MICROSECOND "
        "FROM quote_requests WHERE id = ? FOR UPDATE",
        {micros(lease), quoteID});
    if (auto st = row.scan(unfinished, alert, financing, held, until); !st) return common::fail(std::move(st.error()));
    const auto owed = owedSteps(quotes::sendStateFrom(alert, quotes::SendState::NotDue),
                                quotes::sendStateFrom(financing, quotes::SendState::NotDue));
    // Tested before the lease, so a row with nothing to send answers NothingOwed even while it is
    // held.
    if (!unfinished || owed.empty()) {
        return ImmediateClaim::NothingOwed;
    }
    if (held) return ImmediateClaim::Busy;
    auto r = tx->exec("UPDATE quote_requests SET followup_claimed_until = ? WHERE id = ?", {until, quoteID});
    if (!r) return common::fail(std::move(r.error()));
    // Runs inside the claim's transaction, before the commit: if it fails, the claim is not
    // committed either. An empty function is allowed and skipped.
    if (recordClaim) {
        if (auto st = recordClaim(*tx); !st) return common::fail(std::move(st.error()));
    }
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    return ImmediateClaim::Claimed;
}

// Rebuilds the quote and its follow-up state from the row, the joined referral code and the
// hardware rows. The state's lease is not filled in; the caller must set it before anything is
// recorded under it.
common::Result<StoredFollowUp> loadStoredQuote_DB(int64_t quoteID) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));

    StoredFollowUp s;
    quotes::Quote& q = s.quote;
    quotes::FollowUpState& f = s.state;
    q.ID = quoteID;
    // These columns may be NULL, so they are read into optionals first and mapped to the quote's
    // plain fields below.
    std::optional<database::TimePoint> consentAt, referredAt;
    std::optional<std::string> consentVersion, estimate, code, invoiceNinjaID, outcome;
    std::optional<std::string> alertState, alertError, financingState, financingError, financingFailure;
    std::optional<int64_t> codeID;
    auto row = (*db)->queryRow(
        "SELECT q.name, q.email, q.phone, q.foodBankName, q.countryID, q.provinceID, q.families, q.volunteers, "
        "q.items, q.billing_frequency, q.package_id, q.custom_quote_required, q.financing_help, "
        "q.financing_provider_id, q.financing_consent_at, q.financing_consent_version, q.estimate_breakdown, "
        "q.counts_confirmed, q.referral_code_id, rc.code, q.financing_referred_at, q.invoice_ninja_quote_id, "
        "q.invoice_ninja_outcome, q.alert_state, q.alert_attempts, q.alert_last_error, q.financing_state, "
        "q.financing_attempts, q.financing_last_error, q.financing_failure "
        "FROM quote_requests q LEFT JOIN referral_codes rc ON rc.id = q.referral_code_id WHERE q.id = ?",
        {quoteID});
    // The targets are matched to the columns by position, so a change to the SELECT list needs the
    // same change here.
    auto st = row.scan(q.Name, q.Email, q.Phone, q.FoodBankName, q.CountryID, q.ProvinceID, q.NumberOfFamilies,
                       q.NumberOfVolunteers, q.NumberOfItems, q.BillingFrequency, q.PackageID, q.CustomQuoteRequired,
                       q.FinancingHelp, q.FinancingProviderID, consentAt, consentVersion, estimate, q.CountsConfirmed,
                       codeID, code, referredAt, invoiceNinjaID, outcome, alertState, f.alertAttempts, alertError,
                       financingState, f.financingAttempts, financingError, financingFailure);
    if (!st) return common::fail(std::move(st.error()));

    // Consent counts only where the submission recorded it.
    q.FinancingConsent = consentAt.has_value();
    q.FinancingVersion = consentVersion.value_or("");
    // A stored estimate is what marks the quote as priced. One that does not parse fails the whole
    // load instead of passing for an unpriced quote.
    q.Priced = estimate.has_value();
    if (estimate) {
        auto parsed = pricing::parseEstimateBreakdown(*estimate);
        if (!parsed) return common::fail(std::move(parsed.error()));
        q.Estimate = std::move(*parsed);
    }
    // Only a redeemed code is stored: the one typed but not redeemed is gone.
    q.ReferralApplied = codeID.has_value();
    // Because of the LEFT JOIN, a code id with no matching row leaves ReferralApplied true and the
    // code empty.
    q.ReferralCode = code.value_or("");

    f.invoiceNinjaQuoteID = invoiceNinjaID.value_or("");
    if (outcome) {
        auto parsed = quotes::parseInvoiceNinjaOutcome(*outcome);
        if (!parsed) return common::fail(std::move(parsed.error()));
        f.invoiceNinja = std::move(*parsed);
    }
    f.alert = quotes::sendStateFrom(alertState, quotes::SendState::NotDue);
    f.alertLastError = alertError.value_or("");
    // A referral with its time recorded was sent, whatever else the row says.
    f.financing =
        referredAt ? quotes::SendState::Sent : quotes::sendStateFrom(financingState, quotes::SendState::NotDue);
    f.financingLastError = financingError.value_or("");
    f.financingFailure = financingFailure.value_or("");

    auto hw = (*db)->query("SELECT hardware_id, qty FROM quote_request_hardware WHERE quote_request_id = ? ORDER BY id",
                           {quoteID});
    if (!hw) return common::fail(std::move(hw.error()));
    while (hw->next()) {
        // The reference is used only until the next emplace_back, which may move the vector's
        // elements.
        pricing::HardwareSelection& sel = q.Hardware.emplace_back();
        if (auto hs = hw->scan(sel.HardwareID, sel.Qty); !hs) return common::fail(std::move(hs.error()));
    }
    return s;
}

// Lists one entry per owed step, newest quote first. A quote owing both gives two entries with the
// same id and next attempt time, each with its own attempt count and last error.
common::Result<std::vector<OwedSend>> listOwedFollowUps_DB() {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    struct Row {
        int64_t id = 0;
        database::TimePoint storedAt;
        std::optional<std::string> alert, alertError, financing, financingError;
        int64_t alertAttempts = 0, financingAttempts = 0;
        std::optional<database::TimePoint> next;
    };
    auto rows = database::collectRows<Row>(
        (*db)->query("SELECT id, created_at, alert_state, alert_attempts, alert_last_error, financing_state, "
                     "financing_attempts, financing_last_error, followup_next_attempt_at FROM quote_requests "
                     "WHERE followup_finished_at IS NULL AND (alert_state = 'owed' OR financing_state = 'owed') "
                     "ORDER BY created_at DESC, id DESC"),
        [](database::Rows& r, Row& x) {
            return r.scan(x.id, x.storedAt, x.alert, x.alertAttempts, x.alertError, x.financing, x.financingAttempts,
                          x.financingError, x.next);
        });
    if (!rows) return common::fail(std::move(rows.error()));
    std::vector<OwedSend> out;
    for (const Row& r : *rows) {
        // The WHERE matches if either step is owed, so each one is tested again here.
        if (quotes::sendStateFrom(r.alert, quotes::SendState::NotDue) == quotes::SendState::Owed) {
            out.push_back({r.id, r.storedAt, quotes::kStepSalesAlert, r.alertAttempts, r.alertError, r.next});
        }
        if (quotes::sendStateFrom(r.financing, quotes::SendState::NotDue) == quotes::SendState::Owed) {
            out.push_back(
                {r.id, r.storedAt, quotes::kStepFinancingReferral, r.financingAttempts, r.financingError, r.next});
        }
    }
    return out;
}

// Counts sends, not quotes: a quote owing both steps adds one to each sum. With no owed rows SUM
// and MIN give NULL, and COALESCE makes the counts and the age 0. The CAST is there because MySQL
// sums to a DECIMAL.
common::Result<OwedSummary> followUpsOwed_DB() {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    OwedSummary s;
    int64_t oldestMicros = 0;
    auto row = (*db)->queryRow(
        "SELECT CAST(COALESCE(SUM(alert_state = 'owed'), 0) AS SIGNED), "
        "CAST(COALESCE(SUM(financing_state = 'owed'), 0) AS SIGNED), "
        "COALESCE(TIMESTAMPDIFF(MICROSECOND, MIN(created_at), NOW(6)), 0) "
        "FROM quote_requests WHERE followup_finished_at IS NULL AND (alert_state = 'owed' OR financing_state = 'owed')");
    if (auto st = row.scan(s.salesAlerts, s.financingReferrals, oldestMicros); !st) return common::fail(std::move(st.error()));
    // 90500000 microseconds become 90.5 seconds.
    s.oldestSeconds = static_cast<double>(oldestMicros) / 1e6;
    return s;
}

}  // namespace followup
