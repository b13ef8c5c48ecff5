// The audit trail of staff actions: one row per successful change, written in
// the change's own transaction.
#include "admin.hpp"
#include "database/database.hpp"
#include "metrics/metrics.hpp"

namespace admin {

common::Status recordAudit_DB(database::Tx& tx, const AuditEntry& e) {
    auto r = tx.exec("INSERT INTO admin_audit (actor, action, target, detail) VALUES (?, ?, ?, ?)",
                     {e.Actor, e.Action, e.Target, e.Detail.empty() ? std::string("{}") : e.Detail});
    if (!r) return common::fail(std::move(r.error()));
    return {};
}

void countAdminAction(std::string_view action) { metrics::AdminAction(action); }

}  // namespace admin
