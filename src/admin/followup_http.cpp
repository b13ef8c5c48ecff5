// Staff's view of what the follow-ups owe, and a retry on demand:
// GET /api/admin/followups and POST /api/admin/quotes/:quoteID/followup/retry.
#include "admin.hpp"
#include "admin/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "followup/followup_resume.hpp"

namespace admin {

namespace {

void writeSteps(common::JsonWriter& w, std::string_view key, const std::vector<std::string_view>& steps) {
    w.key(key).beginArray();
    for (auto s : steps) w.value(s);
    w.endArray();
}

}  // namespace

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
    database::TimePoint until;
    auto claimed = followup::claimFollowUpNow_DB(*quoteID, lease, until);
    if (!claimed) {
        if (claimed.error().is(common::ErrorKind::NoRows)) return server::refuse(404);
        return server::fail(500, "Error claiming the follow-up of quote {}. Error {}\n", *quoteID, claimed.error());
    }
    if (*claimed == followup::ImmediateClaim::NothingOwed)
        return server::failJSON(409, "nothing is owed for this quote");
    if (*claimed == followup::ImmediateClaim::Busy) {
        return server::failJSON(409, "another attempt is under way for this quote; try again later");
    }
    auto pricing = services.loadPricing();
    if (!pricing) {
        // The lease runs out and a resume pass takes the quote up.
        return server::fail(500, "Error loading pricing data to resume follow-ups. Error {}\n", pricing.error());
    }
    followup::FollowUpReport report = followup::resumeClaimedFollowUp(*quoteID, until, *pricing, services.followUp);
    if (!report.ran) return server::fail(500, "Error retrying the follow-up of quote {}\n", *quoteID);
    common::JsonWriter w;
    w.beginObject().field("quote_id", *quoteID);
    writeSteps(w, "sent", report.sent);
    writeSteps(w, "owed", report.owed);
    w.endObject();
    c.json(200, w.take());
    return {};
}

void ListOwedFollowUps_HTTP(server::Context& c) { server::answer(c, listOwedFollowUps(c)); }

void RetryFollowUp_HTTP(server::Context& c) {
    static const followup::FollowUpResumeServices services = followup::processFollowUpResumeServices();
    server::answer(c, retryFollowUp(c, services, quotes::processFollowUpSettings().lease));
}

}  // namespace admin
