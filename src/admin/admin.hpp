#pragma once
// The admin API for staff (/api/admin, behind a shared bearer secret):
// partner referral codes, quote status changes that settle referral credits,
// the quote listing and detail, owed follow-ups and their retry, and the
// financing referrals report. Private to the admin package.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/secret.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "database/database.hpp"
#include "email/email.hpp"
#include "followup/followup_resume.hpp"
#include "server/failure.hpp"

namespace admin {

// Where the admin check leaves the name of the staff member in the request.
inline constexpr std::string_view kActorKey = "admin.actor";
// The staff member of this request: a token's name, or "staff" for the
// shared secret.
std::string actor(const server::Context& c);

// One row of the audit trail.
struct AuditEntry {
    int64_t ID = 0;
    database::TimePoint CreatedAt;  // the database's clock; set by the insert
    std::string Actor;
    std::string Action;  // create_code, set_code_active, convert, close, followup_retry
    std::string Target;  // the quote id, or the referral code
    std::string Detail;  // a JSON object
};
// The actions the trail records.
inline constexpr std::string_view kAuditActions[] = {"create_code", "set_code_active", "convert", "close",
                                                     "followup_retry"};

// Paging of the staff listings: since (inclusive), limit (1 to 500, default
// 50) and the cursor of an earlier page (ids below it).
struct PageQuery {
    std::optional<database::TimePoint> Since;
    std::optional<int64_t> Before;
    int64_t Limit = 50;
};
// The paging parameters of the request; the failure 400 {"error": ...}
// naming the wrong one.
std::expected<PageQuery, server::Failure> pageQuery(server::Context& c);
// Drops the one row read past a page of `limit` and gives the next cursor;
// none on the last page.
template <class T, class Id>
std::optional<int64_t> trimPage(std::vector<T>& rows, int64_t limit, Id id) {
    if (static_cast<int64_t>(rows.size()) <= limit) return std::nullopt;
    rows.pop_back();
    return id(rows.back());
}

struct AuditFilter {
    std::optional<std::string> Actor, Action, Target;
    PageQuery Page;
};
struct AuditPage {
    std::vector<AuditEntry> Entries;  // newest first
    std::optional<int64_t> NextBefore;
};
// From the read pool.
common::Result<AuditPage> listAudit_DB(const AuditFilter& f);
// A quote's own entries, newest first (main pool).
common::Result<std::vector<AuditEntry>> quoteHistory_DB(int64_t quoteID);
// One entry as the listing and a quote's history show it.
void writeAuditEntry(common::JsonWriter& w, const AuditEntry& e);
// GET /api/admin/audit
server::Outcome listAudit(server::Context& c);

// Writes the entry (its id and time are the database's) in tx.
common::Status recordAudit_DB(database::Tx& tx, const AuditEntry& e);
// The admin_actions_total counter; called once the change is committed.
void countAdminAction(std::string_view action);

// The positive integer in the path parameter `name`; otherwise the failure
// 400 {"error": "invalid id"}.
std::expected<int64_t, server::Failure> idFromPath(server::Context& c, std::string_view name);

// One row of the admin listing of referral codes.
struct AdminReferralCode {
    int64_t ID = 0;
    std::string Code;
    std::string Type;
    std::optional<int64_t> FoodbankID;  // "foodbank_id", left out when NULL
    std::string PartnerName;            // "partner_name", left out when empty
    std::optional<int64_t> MaxUses;     // "max_uses", null when unlimited
    int64_t UseCount = 0;
    bool Active = false;
    int64_t PendingCount = 0;
    int64_t GrantedCount = 0;
    int64_t GrantedCents = 0;           // "granted_credit_cents"
    std::string CreatedAt;              // RFC 3339
    std::string CreatedByMarker;        // "created_by", left out when empty
};

// Inserts an active partner code with no uses; returns its id. A code that
// exists already fails with the database's duplicate-key error.
// actor: the staff member, recorded in the audit trail in the same
// transaction.
common::Result<int64_t> createPartnerCode_DB(std::string_view code, std::string_view partnerName,
                                             std::optional<int64_t> maxUses, std::string_view createdBy,
                                             std::string_view actor);
// Every code (or those of one type), newest first, with its redemption counts
// and granted credits. Reads the read pool.
common::Result<std::vector<AdminReferralCode>> listAdminReferralCodes_DB(std::string_view codeType);
// Switches a code on or off; the no-rows error when no such code exists.
// The switch and its audit entry (old and new state) are one transaction.
common::Status setReferralCodeActive_DB(int64_t codeID, bool active, std::string_view actor);

// The outcome of a quote status change.
struct QuoteConversion {
    int64_t QuoteID = 0;
    std::string Status;
    std::string FoodBankName;
    std::string Email;
    std::string Code;
    int64_t ReferrerCents = 0;
    int64_t RefereeCents = 0;
    bool CreditsGranted = false;  // this change moved a pending redemption to "granted"
};

// The data of the referral-credit e-mail; visitor text is HTML-escaped.
struct ReferralCreditAlert {
    int64_t QuoteID = 0;
    std::string FoodBankName;
    std::string Email;
    std::string Code;
    std::string ReferrerCredit;
    std::string RefereeCredit;
};

// Sets the quote's status and, in the same transaction, grants ("converted")
// or voids (any other status) its pending redemption. The no-rows error when
// no quote has that id.
// The audit entry of `actor` is written in that transaction.
common::Result<QuoteConversion> setQuoteStatus_DB(int64_t quoteID, std::string_view status, std::string_view actor);
ReferralCreditAlert newReferralCreditAlert(const QuoteConversion& summary);

// Sends the referral-credit e-mail to the sales mailbox.
using CreditAlertSender = std::function<common::Status(const ReferralCreditAlert&)>;
// The sender the handlers use: the referral-credit alert through the
// process-wide mailer ("ReferralCreditAlert.html").
common::Status sendReferralCreditAlert(const ReferralCreditAlert& alert);
email::TemplateData templateData(const ReferralCreditAlert& alert);
// The body of the convert and close handlers.
server::Outcome updateQuoteStatus(server::Context& c, std::string_view status, const CreditAlertSender& send);

// One row of the financing referrals report.
struct FinancingReferralRow {
    int64_t QuoteID = 0;
    std::string FoodBankName;
    std::string Email;
    std::string ProviderName;  // left out when empty
    bool Consented = false;
    std::string ConsentAt;     // left out when empty
    std::string ConsentVer;    // "consent_version", left out when empty
    std::string ReferredAt;    // left out when empty
    std::string CreatedAt;
};

// Every quote that asked for financing help, newest first (read pool).
common::Result<std::vector<FinancingReferralRow>> financingReferrals_DB();

// A stored quote as staff list it.
struct AdminQuote {
    int64_t ID = 0;
    database::TimePoint CreatedAt;
    std::string Status;
    std::string Name;
    std::string Email;
    std::string FoodBankName;
    std::optional<int64_t> EstimateCents;     // none: unpriced
    std::optional<std::string> ReferralCode;  // the redeemed code
};

// One quote as staff need it.
struct AdminQuoteDetail {
    AdminQuote Quote;
    std::string Phone;
    int64_t Families = 0;
    int64_t Volunteers = 0;
    int64_t Items = 0;
    std::string BillingFrequency;
    std::optional<std::string> EstimateJson;      // the stored estimate breakdown
    std::optional<std::string> RedemptionStatus;  // of the redeemed code
    std::optional<std::string> InvoiceNinjaQuoteID;
    std::optional<database::TimePoint> FinancingReferredAt;
    std::vector<std::string_view> FollowUpOwed;  // steps the follow-up still owes
};

struct AdminQuoteFilter {
    std::optional<std::string> Status;
    std::optional<std::string> Email;  // the whole address, trimmed; any letter case
    std::optional<database::TimePoint> Since;  // inclusive
    std::optional<int64_t> Before;             // ids below this (the cursor)
    int64_t Limit = 50;
};

struct AdminQuotePage {
    std::vector<AdminQuote> Quotes;  // newest first
    std::optional<int64_t> NextBefore;  // the cursor of the next page; none on the last
};

// From the read pool.
common::Result<AdminQuotePage> listQuotes_DB(const AdminQuoteFilter& filter);
// From the main pool; NoRows for an unknown id.
common::Result<AdminQuoteDetail> getQuote_DB(int64_t quoteID);

// GET /api/admin/quotes, GET /api/admin/quotes/:quoteID
server::Outcome listQuotes(server::Context& c);
server::Outcome getQuote(server::Context& c);
// GET /api/admin/followups, POST /api/admin/quotes/:quoteID/followup/retry
server::Outcome listOwedFollowUps(server::Context& c);
server::Outcome retryFollowUp(server::Context& c, const followup::FollowUpResumeServices& services,
                              std::chrono::milliseconds lease);

}  // namespace admin
