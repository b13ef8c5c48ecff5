// Staff mark a quote converted or closed; that settles its referral: a
// conversion grants the pending redemption (and the sales mailbox is told to
// apply the credits by hand), a closure voids it.
#include <chrono>

#include "admin.hpp"
#include "admin/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "database/tx_guard.hpp"
#include "logging/logger.hpp"
#include "pricing/estimate.hpp"

namespace admin {

// Locks the quote, changes its status, settles the pending redemption, writes the audit row and
// commits, all in one transaction; each failure returns before the commit. Only the exact status
// "converted" grants credits. Any other value is stored as given, but voids the redemption and is
// audited as "close".
common::Result<QuoteConversion> setQuoteStatus_DB(int64_t quoteID, std::string_view status, std::string_view actor) {
    QuoteConversion summary;
    summary.QuoteID = quoteID;
    summary.Status = std::string(status);

    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    database::TxGuard guard(*tx, "quote status");

    std::optional<std::string> name, email, before;
    // FOR UPDATE holds the quote's row until the transaction ends, so two staff requests for the
    // same quote run one after the other. The old status has to be read here, before the UPDATE
    // overwrites it, for the audit detail. An unknown id fails with NoRows, which
    // updateQuoteStatus turns into a 404.
    if (auto st = tx->queryRow("SELECT foodBankName, email, status FROM quote_requests WHERE id = ? FOR UPDATE",
                               {quoteID})
                      .scan(name, email, before);
        !st) {
        return common::fail(std::move(st.error()));
    }
    summary.FoodBankName = name.value_or("");
    summary.Email = email.value_or("");

    if (auto st = tx->exec("UPDATE quote_requests SET status = ? WHERE id = ?", {summary.Status, quoteID}); !st) {
        return common::fail(std::move(st.error()));
    }

    const bool converted = status == "converted";
    // Stays NULL for a closure, so a voided redemption carries no grant time.
    database::Param grantedAt = database::Null{};
    if (converted) grantedAt = std::chrono::system_clock::now();
    // Only a redemption still pending changes: the row lock makes a second,
    // concurrent conversion (or a racing closure) find nothing left to settle.
    auto settled = tx->exec(
        "UPDATE referral_redemptions SET status = ?, granted_at = ? WHERE quote_request_id = ? AND status = ?",
        {std::string(converted ? "granted" : "void"), grantedAt, quoteID, std::string("pending")});
    if (!settled) return common::fail(std::move(settled.error()));

    // Tests what this call changed, not what the quote's status is. Converting a quote a second
    // time matches no pending redemption, so CreditsGranted is not set again and no second alert
    // goes out.
    if (settled->rowsAffected > 0 && converted) {
        summary.CreditsGranted = true;
        auto st = tx->queryRow(
                        "SELECT c.code, r.referrer_credit_cents, r.referee_credit_cents FROM referral_redemptions r "
                        "INNER JOIN referral_codes c ON c.id = r.code_id WHERE r.quote_request_id = ?",
                        {quoteID})
                      .scan(summary.Code, summary.ReferrerCents, summary.RefereeCents);
        // The inner join yields no row when the redemption's code no longer exists. That is
        // tolerated: the conversion still commits, and the audit detail then has a null code.
        if (!st && !st.error().is(common::ErrorKind::NoRows)) return common::fail(std::move(st.error()));
    }

    // The detail differs by action. Closing a quote that had no status and no pending redemption
    // gives an old_status of null and a redemption_voided of false; a conversion records the code
    // and both amounts instead.
    common::JsonWriter detail;
    detail.beginObject().key("old_status");
    if (before) detail.value(*before);
    else detail.null();
    if (converted) {
        detail.field("credits_granted", summary.CreditsGranted);
        detail.key("code");
        if (summary.CreditsGranted && !summary.Code.empty()) detail.value(summary.Code);
        else detail.null();
        detail.field("referrer_credit_cents", summary.ReferrerCents).field("referee_credit_cents", summary.RefereeCents);
    } else {
        detail.field("redemption_voided", settled->rowsAffected > 0);
    }
    detail.endObject();
    AuditEntry e{.Actor = std::string(actor),
                 .Action = converted ? "convert" : "close",
                 .Target = std::to_string(quoteID),
                 .Detail = detail.take()};
    if (auto st = recordAudit_DB(*tx, e); !st) return common::fail(std::move(st.error()));

    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    // Counted only after the commit, so a change that was rolled back does not show in the
    // metrics.
    countAdminAction(e.Action);
    return summary;
}

// The free-text fields are HTML-escaped here, before templateData copies them unchanged into the
// mail's data. The amounts go from cents to display text at the same point.
ReferralCreditAlert newReferralCreditAlert(const QuoteConversion& summary) {
    return ReferralCreditAlert{
        .QuoteID = summary.QuoteID,
        .FoodBankName = common::htmlEscape(summary.FoodBankName),
        .Email = common::htmlEscape(summary.Email),
        .Code = common::htmlEscape(summary.Code),
        .ReferrerCredit = pricing::FormatCents(summary.ReferrerCents),
        .RefereeCredit = pricing::FormatCents(summary.RefereeCents),
    };
}

// By the time the sender is called, setQuoteStatus_DB has committed, so a slow mail server holds
// no row lock and a failed mail cannot undo the conversion. The sender is a parameter, so the
// status change does not depend on how the mail is delivered.
server::Outcome updateQuoteStatus(server::Context& c, std::string_view status, const CreditAlertSender& send) {
    auto quoteID = idFromPath(c, "quoteID");
    if (!quoteID) return std::unexpected(std::move(quoteID.error()));
    auto summary = setQuoteStatus_DB(*quoteID, status, actor(c));
    if (!summary) {
        if (summary.error().is(common::ErrorKind::NoRows)) return server::refuse(404);
        return server::fail(500, "Error updating quote status. Error {}\n", summary.error());
    }
    if (summary->CreditsGranted) {
        // The credits stay granted when the alert cannot be sent: the log
        // line is then the only record of the missing e-mail.
        if (auto st = send(newReferralCreditAlert(*summary)); !st) {
            logging::Printf("Error sending referral credit alert email. Error {}\n", st.error());
        }
    }
    common::JsonWriter w;
    w.beginObject()
        .field("credits_granted", summary->CreditsGranted)
        .field("quote_id", summary->QuoteID)
        .field("status", summary->Status)
        .endObject();
    c.json(200, w.take());
    return {};
}

void ConvertQuote_HTTP(server::Context& c) {
    server::answer(c, updateQuoteStatus(c, "converted", sendReferralCreditAlert));
}
// The sender is passed only to fit the shared signature: setQuoteStatus_DB sets CreditsGranted for
// conversions alone, so a closure sends no mail.
void CloseQuote_HTTP(server::Context& c) { server::answer(c, updateQuoteStatus(c, "closed", sendReferralCreditAlert)); }

}  // namespace admin
