// Staff's view of what the follow-ups owe, and a retry on demand:
// GET /api/admin/followups and POST /api/admin/quotes/:quoteID/followup/retry.
#include "admin.hpp"
#include "admin/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "followup/followup_resume.hpp"
#include "logging/logger.hpp"

namespace admin {

server::Outcome listOwedFollowUps(server::Context& c) {
    auto owed = followup::listOwedFollowUps_DB();
    if (!owed) return server::fail(500, "Error listing owed follow-ups. Error {}\n", owed.error());
    common::JsonWriter w;
    w.beginArray();
    for (const followup::OwedSend& o : *owed) {
        w.beginObject();
        w.field("quote_id", o.quoteID);
        w.field("stored_at", common::formatRFC3339(o.storedAt));
        w.field("step", o.step);
        w.field("attempts", o.attempts);
        w.key("last_error");
        if (o.lastError) w.value(*o.lastError);
        else w.null();
        w.key("next_attempt_at");
        if (o.nextAttemptAt) w.value(common::formatRFC3339(*o.nextAttemptAt));
        else w.null();
        w.endObject();
    }
    w.endArray();
    c.json(200, w.take());
    return {};
}

server::Outcome retryFollowUp(server::Context& c, const followup::FollowUpResumeServices& services,
                              std::chrono::milliseconds lease) {
    auto quoteID = idFromPath(c, "quoteID");
    if (!quoteID) return std::unexpected(std::move(quoteID.error()));
    // The pricing snapshot is loaded inside the claim's transaction: when it
    // cannot be had, the claim and its audit entry are undone together, and
    // a second click or the next pass can try.
    const std::string who = actor(c);
    std::optional<pricing::PricingData> snapshot;
    std::optional<common::Error> pricingError;
    database::TimePoint until;
    auto claimed = followup::claimFollowUpNow_DB(*quoteID, lease, until, [&](database::Tx& tx) -> common::Status {
        auto pricing = services.loadPricing();
        if (!pricing) {
            pricingError = pricing.error();
            return common::fail(std::move(pricing.error()));
        }
        snapshot = std::move(*pricing);
        return recordAudit_DB(tx, {.Actor = who, .Action = "followup_retry", .Target = std::to_string(*quoteID),
                                   .Detail = "{}"});
    });
    if (!claimed) {
        if (pricingError) {
            return server::fail(500, "Error loading pricing data to resume follow-ups. Error {}\n", *pricingError);
        }
        if (claimed.error().is(common::ErrorKind::NoRows)) return server::refuse(404);
        return server::fail(500, "Error claiming the follow-up of quote {}. Error {}\n", *quoteID, claimed.error());
    }
    if (*claimed == followup::ImmediateClaim::NothingOwed)
        return server::failJSON(409, "nothing is owed for this quote");
    if (*claimed == followup::ImmediateClaim::Busy) {
        return server::failJSON(409, "another attempt is under way for this quote; try again later");
    }
    countAdminAction("followup_retry");
    // The run may take minutes (an Invoice Ninja synchronisation, a slow
    // mail server): it goes on in the background under the claim, and its
    // outcome shows in the owed follow-ups and the quote's detail.
    services.execute([run = services.followUp, snapshot = std::move(*snapshot), id = *quoteID, until] {
        followup::resumeClaimedFollowUp(id, until, snapshot, run);
    });
    common::JsonWriter w;
    w.beginObject().field("quote_id", *quoteID).field("queued", true).endObject();
    c.json(202, w.take());
    return {};
}

void ListOwedFollowUps_HTTP(server::Context& c) { server::answer(c, listOwedFollowUps(c)); }

void RetryFollowUp_HTTP(server::Context& c) {
    static const followup::FollowUpResumeServices services = followup::processFollowUpResumeServices();
    server::answer(c, retryFollowUp(c, services, quotes::processFollowUpSettings().lease));
}

}  // namespace admin
