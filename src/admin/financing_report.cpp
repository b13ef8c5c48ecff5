// The financing referrals report: every quote that asked for financing
// help, with its consent and whether the partner was sent the referral.
#include "admin.hpp"
#include "admin/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "server/failure.hpp"

namespace admin {

namespace {

// Provider name, consent time, consent version and referral time are left out of the object when
// empty, so a client has to treat those keys as optional. The other fields are written for every
// row.
void writeRow(common::JsonWriter& w, const FinancingReferralRow& r) {
    w.beginObject();
    w.field("quote_id", r.QuoteID);
    w.field("foodbank_name", r.FoodBankName);
    w.field("email", r.Email);
    if (!r.ProviderName.empty()) w.field("provider_name", r.ProviderName);
    w.field("consented", r.Consented);
    if (!r.ConsentAt.empty()) w.field("consent_at", r.ConsentAt);
    if (!r.ConsentVer.empty()) w.field("consent_version", r.ConsentVer);
    if (!r.ReferredAt.empty()) w.field("referred_at", r.ReferredAt);
    w.field("created_at", r.CreatedAt);
    w.endObject();
}

}  // namespace

// The LEFT JOIN keeps quotes that have no matching provider. Text columns are coalesced to ''
// because they are scanned into plain strings, while the two financing times stay nullable and are
// scanned into optionals.
common::Result<std::vector<FinancingReferralRow>> financingReferrals_DB() {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    auto rows = (*db)->query(
        "SELECT q.id, COALESCE(q.foodBankName, ''), COALESCE(q.email, ''), COALESCE(p.name, ''), "
        "q.financing_consent_at, COALESCE(q.financing_consent_version, ''), q.financing_referred_at, q.created_at "
        "FROM quote_requests q LEFT JOIN financing_providers p ON p.id = q.financing_provider_id "
        "WHERE q.financing_help = 1 ORDER BY q.created_at DESC");
    return database::collectRows<FinancingReferralRow>(std::move(rows), [](database::Rows& rows, FinancingReferralRow& r) {
        std::optional<database::TimePoint> consentAt, referredAt;
        database::TimePoint createdAt;
        // The argument order follows the SELECT list; a column added to one has to be added at the
        // same place in the other.
        auto st = rows.scan(r.QuoteID, r.FoodBankName, r.Email, r.ProviderName, consentAt, r.ConsentVer, referredAt,
                            createdAt);
        if (!st) return st;
        // Consent is judged by the stored time alone: a row with a consent version but no time
        // does not get Consented set here.
        if (consentAt) {
            r.Consented = true;
            r.ConsentAt = common::formatRFC3339(*consentAt);
        }
        if (referredAt) r.ReferredAt = common::formatRFC3339(*referredAt);
        r.CreatedAt = common::formatRFC3339(createdAt);
        return st;
    });
}

namespace {
// The rows are all collected before any JSON is written, so a database failure gives a plain 500
// and not a half-finished document. There is no paging: the response holds every matching quote,
// newest first.
server::Outcome financingReferralsReport(server::Context& c) {
    auto report = financingReferrals_DB();
    if (!report) return server::fail(500, "Error building financing referral report. Error {}\n", report.error());
    common::JsonWriter w;
    w.beginObject().key("referrals").beginArray();
    for (const auto& r : *report) writeRow(w, r);
    w.endArray().endObject();
    c.json(200, w.take());
    return {};
}
}  // namespace

void FinancingReferralsReport_HTTP(server::Context& c) { server::answer(c, financingReferralsReport(c)); }

}  // namespace admin
