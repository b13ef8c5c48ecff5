/*
 * Holds the database side of resuming follow-ups: who may run one, whether it finished, and the
 * quote it needs. Claiming selects and stamps rows in one transaction, and renewing is a single
 * conditional update. The lease's end time doubles as the claim's identity, so a renewal compares
 * it with the value in the row. Setting followup_finished_at takes a quote out of both claiming
 * and renewing. Loading turns the row and its hardware lines back into a quote plus a record of
 * the steps already done.
 */
#include <utility>

#include "database/database.hpp"
#include "quotes/estimate.hpp"
#include "quotes/followup_resume.hpp"
#include "quotes/tx_guard.hpp"

namespace quotes {

namespace {

// The SQL intervals count microseconds: a minimum age of 2 minutes arrives as 120,000 ms and
// becomes 120,000,000.
int64_t micros(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

common::Result<FollowUpClaim> claimUnfinishedFollowUps_DB(std::chrono::milliseconds minAge,
                                                          std::chrono::milliseconds maxAge,
                                                          std::chrono::milliseconds lease, int64_t limit) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    TxGuard guard(*tx, "follow-up claim");

    // Every time here is the database's: the copies' clocks may differ, the
    // database's is the one they share, and it filled created_at.
    FollowUpClaim claim;
    // Computed once and read back, so the rows of one pass carry the same value and the caller
    // knows exactly what to compare at renewal. NOW(6) keeps the microseconds.
    auto until = tx->queryRow("SELECT NOW(6) + INTERVAL ? MICROSECOND", {micros(lease)});
    if (auto st = until.scan(claim.until); !st) return common::fail(std::move(st.error()));

    // Rows another copy is claiming right now are skipped, not waited for;
    // rows it claimed before carry a lease that has not run out.
    auto rows = tx->query(
        "SELECT id FROM quote_requests WHERE followup_finished_at IS NULL "
        "AND created_at <= NOW(6) - INTERVAL ? MICROSECOND AND created_at > NOW(6) - INTERVAL ? MICROSECOND "
        "AND (followup_claimed_until IS NULL OR followup_claimed_until < NOW(6)) "
        "ORDER BY created_at, id LIMIT ? FOR UPDATE SKIP LOCKED",
        {micros(minAge), micros(maxAge), limit});
    // The age range includes its young end and excludes its old one: with 2 minutes and 7 days, a
    // quote exactly 2 minutes old is picked, one exactly 7 days old is not.
    auto ids = database::collectRows<int64_t>(std::move(rows), [](database::Rows& r, int64_t& id) { return r.scan(id); });
    if (!ids) return common::fail(std::move(ids.error()));
    claim.ids = std::move(*ids);
    for (int64_t id : claim.ids) {
        // The select's FOR UPDATE still locks these rows, so no other copy can claim one between
        // the select and this stamp.
        auto r = tx->exec("UPDATE quote_requests SET followup_claimed_until = ? WHERE id = ?", {claim.until, id});
        if (!r) return common::fail(std::move(r.error()));
    }
    // The commit releases the row locks, and from then on the lease keeps other copies away. The
    // ids are returned only once it succeeds; finding none is a success with an empty list.
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    return claim;
}

common::Result<bool> renewFollowUpClaim_DB(int64_t quoteID, database::TimePoint claim,
                                           std::chrono::milliseconds lease) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    // Test and change are one statement, so of two copies after the same lapsed lease only the
    // first matches. A lease until 12:10 renewed at 12:04 for 10 minutes now ends at 12:14, and
    // the old value 12:10 no longer matches the row.
    auto r = (*db)->exec(
        "UPDATE quote_requests SET followup_claimed_until = NOW(6) + INTERVAL ? MICROSECOND "
        "WHERE id = ? AND followup_finished_at IS NULL "
        "AND (followup_claimed_until = ? OR followup_claimed_until < NOW(6))",
        {micros(lease), quoteID, claim});
    if (!r) return common::fail(std::move(r.error()));
    // No row changed is an answer, not an error; an id that does not exist gives it too.
    return r->rowsAffected > 0;
}

common::Status markFollowUpFinished_DB(int64_t quoteID, database::TimePoint at) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    // Depends on the id alone, not on a lease, and the time is the caller's rather than the
    // database's.
    auto r = (*db)->exec("UPDATE quote_requests SET followup_finished_at = ? WHERE id = ?", {at, quoteID});
    if (!r) return common::fail(r.error());
    return {};
}

common::Result<StoredFollowUp> loadStoredQuote_DB(int64_t quoteID) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));

    StoredFollowUp s;
    Quote& q = s.quote;
    q.ID = quoteID;
    std::optional<database::TimePoint> consentAt, referredAt;
    std::optional<std::string> consentVersion, estimate, code, invoiceNinjaID;
    std::optional<int64_t> codeID;
    auto row = (*db)->queryRow(
        "SELECT q.name, q.email, q.phone, q.foodBankName, q.countryID, q.provinceID, q.families, q.volunteers, "
        "q.items, q.billing_frequency, q.package_id, q.custom_quote_required, q.financing_help, "
        "q.financing_provider_id, q.financing_consent_at, q.financing_consent_version, q.estimate_breakdown, "
        "q.counts_confirmed, q.referral_code_id, rc.code, q.financing_referred_at, q.invoice_ninja_quote_id "
        "FROM quote_requests q LEFT JOIN referral_codes rc ON rc.id = q.referral_code_id WHERE q.id = ?",
        {quoteID});
    // The targets must follow the select list column by column. Columns that may be NULL go into
    // optionals first; the LEFT JOIN makes rc.code NULL for a quote without a referral code.
    auto st = row.scan(q.Name, q.Email, q.Phone, q.FoodBankName, q.CountryID, q.ProvinceID, q.NumberOfFamilies,
                       q.NumberOfVolunteers, q.NumberOfItems, q.BillingFrequency, q.PackageID, q.CustomQuoteRequired,
                       q.FinancingHelp, q.FinancingProviderID, consentAt, consentVersion, estimate, q.CountsConfirmed,
                       codeID, code, referredAt, invoiceNinjaID);
    if (!st) return common::fail(std::move(st.error()));

    // Consent counts only where the submission recorded it.
    q.FinancingConsent = consentAt.has_value();
    q.FinancingVersion = consentVersion.value_or("");
    // No stored breakdown means the quote was not priced, and Estimate keeps its default. A
    // breakdown that cannot be parsed fails the whole load, so no follow-up runs on a half-read
    // quote.
    q.Priced = estimate.has_value();
    if (estimate) {
        auto parsed = parseEstimateBreakdown(*estimate);
        if (!parsed) return common::fail(std::move(parsed.error()));
        q.Estimate = std::move(*parsed);
    }
    // Only a redeemed code is stored: the one typed but not redeemed is gone.
    q.ReferralApplied = codeID.has_value();
    q.ReferralCode = code.value_or("");
    // These two tell the follow-up which steps already left a trace.
    s.done.financingReferred = referredAt.has_value();
    s.done.invoiceNinjaQuoteID = invoiceNinjaID.value_or("");

    auto hw = (*db)->query("SELECT hardware_id, qty FROM quote_request_hardware WHERE quote_request_id = ? ORDER BY id",
                           {quoteID});
    if (!hw) return common::fail(std::move(hw.error()));
    // Each line is scanned straight into its new element. A failed scan abandons the whole quote,
    // so a partly filled line never reaches the caller; no lines at all is valid.
    while (hw->next()) {
        HardwareSelection& sel = q.Hardware.emplace_back();
        if (auto hs = hw->scan(sel.HardwareID, sel.Qty); !hs) return common::fail(std::move(hs.error()));
    }
    return s;
}

}  // namespace quotes
