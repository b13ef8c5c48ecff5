// The audit trail of staff actions: one row per successful change, written in
// the change's own transaction.
#include <algorithm>

#include "admin.hpp"
#include "admin/http.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "metrics/metrics.hpp"

namespace admin {

// Runs inside the caller's transaction and leaves the commit to the caller, so the audit row
// stands or falls with the change it describes. A caller that gets a failure must return before
// its own commit, as setQuoteStatus_DB does; otherwise the change would be stored without its
// trail.
common::Status recordAudit_DB(database::Tx& tx, const AuditEntry& e) {
    // An empty Detail is stored as an empty JSON object, because writeAuditEntry later copies the
    // column into its output unquoted.
    auto r = tx.exec("INSERT INTO admin_audit (actor, action, target, detail) VALUES (?, ?, ?, ?)",
                     {e.Actor, e.Action, e.Target, e.Detail.empty() ? std::string("{}") : e.Detail});
    if (!r) return common::fail(std::move(r.error()));
    return {};
}

void countAdminAction(std::string_view action) { metrics::AdminAction(action); }

namespace {

// Shared by both queries below. The column order must match the argument order in scanEntry, and
// since the text ends at the table name, whatever is appended has to begin with a space.
constexpr const char* kEntryColumns = "SELECT id, created_at, actor, action, target, detail FROM admin_audit";

common::Status scanEntry(database::Rows& r, AuditEntry& e) {
    return r.scan(e.ID, e.CreatedAt, e.Actor, e.Action, e.Target, e.Detail);
}

}  // namespace

common::Result<AuditPage> listAudit_DB(const AuditFilter& f) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    // The condition that is true for every row lets each filter be appended with AND, whether or
    // not another one came before it.
    std::string sql = std::string(kEntryColumns) + " WHERE 1 = 1";
    std::vector<database::Param> params;
    // Column names come from this fixed list and the values are bound, so no request text enters
    // the SQL. With action "close" and target "42" the query gains " AND action = ? AND target =
    // ?", and params holds the two values in that same order.
    for (const auto& [column, value] : {std::pair{"actor", &f.Actor}, std::pair{"action", &f.Action},
                                        std::pair{"target", &f.Target}}) {
        if (!*value) continue;
        sql += std::string(" AND ") + column + " = ?";
        params.emplace_back(**value);
    }
    if (f.Page.Since) {
        sql += " AND created_at >= ?";
        params.emplace_back(*f.Page.Since);
    }
    // The cursor is an id and the comparison is strict, so the row with that id is not repeated.
    // This works only together with the descending order on id below.
    if (f.Page.Before) {
        sql += " AND id < ?";
        params.emplace_back(*f.Page.Before);
    }
    // One more than the page: whether there is a next page.
    sql += " ORDER BY id DESC LIMIT ?";
    // A limit of 50 asks for 51 rows.
    params.emplace_back(f.Page.Limit + 1);
    auto entries = database::collectRows<AuditEntry>((*db)->query(sql, params), scanEntry);
    if (!entries) return common::fail(std::move(entries.error()));
    AuditPage page;
    page.Entries = std::move(*entries);
    page.NextBefore = trimPage(page.Entries, f.Page.Limit, [](const AuditEntry& e) { return e.ID; });
    return page;
}

// Targets are stored as text, so the id is bound as a string. The column is shared by all kinds of
// action, and the list of actions is what narrows the rows to those about a quote; a new action on
// quotes has to be added here to appear in the history.
common::Result<std::vector<AuditEntry>> quoteHistory_DB(int64_t quoteID) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    return database::collectRows<AuditEntry>(
        (*db)->query(std::string(kEntryColumns) +
                         " WHERE target = ? AND action IN ('convert', 'close', 'followup_retry') ORDER BY id DESC",
                     {std::to_string(quoteID)}),
        scanEntry);
}

void writeAuditEntry(common::JsonWriter& w, const AuditEntry& e) {
    w.beginObject();
    w.field("id", e.ID);
    w.field("created_at", common::formatRFC3339(e.CreatedAt));
    w.field("actor", e.Actor);
    w.field("action", e.Action);
    w.field("target", e.Target);
    // Detail already holds JSON, so it is written raw; as a string field it would come out quoted
    // and escaped.
    w.key("detail").raw(e.Detail.empty() ? std::string_view("{}") : std::string_view(e.Detail));
    w.endObject();
}

server::Outcome listAudit(server::Context& c) {
    AuditFilter f;
    // A parameter that is missing or blank after trimming becomes nullopt, which listAudit_DB
    // takes as no filter on that column.
    auto text = [&c](const char* key) -> std::optional<std::string> {
        auto v = c.query(key);
        if (!v) return std::nullopt;
        std::string trimmed(common::trimSpace(*v));
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    };
    f.Actor = text("actor");
    f.Target = text("target");
    if (auto action = text("action")) {
        // An unknown action is answered with 400 instead of an empty list, which would look like
        // an action nobody has taken. The message spells the names out, so it has to be changed
        // along with kAuditActions.
        if (std::ranges::find(kAuditActions, *action) == std::end(kAuditActions)) {
            return server::failJSON(
                400, "action must be one of create_code, set_code_active, convert, close, followup_retry");
        }
        f.Action = std::move(action);
    }
    auto paging = pageQuery(c);
    if (!paging) return std::unexpected(std::move(paging.error()));
    f.Page = *paging;
    auto page = listAudit_DB(f);
    if (!page) return server::fail(500, "Error listing the audit trail. Error {}\n", page.error());
    common::JsonWriter w;
    w.beginObject().key("entries").beginArray();
    for (const auto& e : page->Entries) writeAuditEntry(w, e);
    w.endArray();
    if (page->NextBefore) w.field("next_cursor", std::to_string(*page->NextBefore));
    w.endObject();
    c.json(200, w.take());
    return {};
}

void ListAudit_HTTP(server::Context& c) { server::answer(c, listAudit(c)); }

}  // namespace admin
