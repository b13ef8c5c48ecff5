// Referral code management for staff: creating partner codes, the listing
// with redemption counts, switching codes on and off.
#include <chrono>

#include "admin.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "database/tx_guard.hpp"

namespace admin {

// The steps run in a fixed order: insert, audit entry, commit, then the counter. An error at any
// step returns before the counter moves, so it counts only codes that were committed.
common::Result<int64_t> createPartnerCode_DB(std::string_view code, std::string_view partnerName,
                                             std::optional<int64_t> maxUses, std::string_view createdBy,
                                             std::string_view actor) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    // Declared after tx, so on an early return it is destroyed first, while the transaction it
    // refers to still exists.
    database::TxGuard guard(*tx, "create partner code");
    auto res = tx->exec(
        "INSERT INTO referral_codes (code, type, partner_name, max_uses, use_count, active, created_by, created_at) "
        "VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
        {std::string(code), std::string("partner"), std::string(partnerName), database::opt(maxUses),
         std::string(createdBy), std::chrono::system_clock::now()});
    if (!res) return common::fail(std::move(res.error()));
    common::JsonWriter detail;
    // The new row's id is known only after the insert, which is why the entry is built here. The
    // key max_uses is written in both cases, with null standing for unlimited.
    detail.beginObject().field("code_id", res->lastInsertId).field("partner_name", std::string(partnerName)).key("max_uses");
    if (maxUses) detail.value(*maxUses);
    else detail.null();
    detail.endObject();
    AuditEntry e{.Actor = std::string(actor), .Action = "create_code", .Target = std::string(code), .Detail = detail.take()};
    if (auto st = recordAudit_DB(*tx, e); !st) return common::fail(std::move(st.error()));
    if (auto st = tx->commit(); !st) return common::fail(std::move(st.error()));
    countAdminAction(e.Action);
    return res->lastInsertId;
}

common::Result<std::vector<AdminReferralCode>> listAdminReferralCodes_DB(std::string_view codeType) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    // The LEFT JOIN keeps codes nobody has redeemed; their sums would be NULL, so COALESCE turns
    // them into 0. In MySQL a comparison yields 1 or 0, so SUM(r.status = ?) counts rows. One
    // pending and two granted redemptions, the granted ones worth 500 + 300 cents each, give 1, 2
    // and 1600.
    std::string sql =
        "SELECT c.id, c.code, c.type, c.fbID, COALESCE(c.partner_name, ''), c.max_uses, c.use_count, c.active, "
        "c.created_at, COALESCE(c.created_by, ''), COALESCE(SUM(r.status = ?), 0), COALESCE(SUM(r.status = ?), 0), "
        "COALESCE(SUM(CASE WHEN r.status = ? THEN r.referrer_credit_cents + r.referee_credit_cents ELSE 0 END), 0) "
        "FROM referral_codes c LEFT JOIN referral_redemptions r ON r.code_id = c.id";
    // Bound by position: the three statuses belong to the placeholders in the SELECT list, so they
    // must come before the type of the WHERE clause.
    std::vector<database::Param> params{std::string("pending"), std::string("granted"), std::string("granted")};
    if (!codeType.empty()) {
        sql += " WHERE c.type = ?";
        params.emplace_back(std::string(codeType));
    }
    // The id breaks ties between codes created at the same moment, which keeps the order stable.
    sql += " GROUP BY c.id ORDER BY c.created_at DESC, c.id DESC";

    return database::collectRows<AdminReferralCode>((*db)->query(sql, params), [](database::Rows& r, AdminReferralCode& rc) {
        database::TimePoint createdAt;
        auto st = r.scan(rc.ID, rc.Code, rc.Type, rc.FoodbankID, rc.PartnerName, rc.MaxUses, rc.UseCount, rc.Active,
                         createdAt, rc.CreatedByMarker, rc.PendingCount, rc.GrantedCount, rc.GrantedCents);
        // Formatted only after a good scan, since createdAt holds no database value otherwise.
        if (st) rc.CreatedAt = common::formatRFC3339(createdAt);
        return st;
    });
}

common::Status setReferralCodeActive_DB(int64_t codeID, bool active, std::string_view actor) {
    auto tx = database::GetTx();
    if (!tx) return common::fail(std::move(tx.error()));
    database::TxGuard guard(*tx, "referral code active");
    std::string code;
    bool wasActive = false;
    // FOR UPDATE locks the row until the transaction ends, so two staff members switching the same
    // code take turns and old_active is the state this change really replaced.
    if (auto st = tx->queryRow("SELECT code, active FROM referral_codes WHERE id = ? FOR UPDATE", {codeID})
                      .scan(code, wasActive);
        !st) {
        return st;  // NoRows for an unknown code
    }
    auto res = tx->exec("UPDATE referral_codes SET active = ? WHERE id = ?", {int64_t{active ? 1 : 0}, codeID});
    if (!res) return common::fail(std::move(res.error()));
    common::JsonWriter detail;
    detail.beginObject().field("code_id", codeID).field("old_active", wasActive).field("new_active", active).endObject();
    // The caller knows only the id; the code text used as target comes from the locked row.
    // Setting the state a code already has is recorded too, with old_active equal to new_active.
    AuditEntry e{.Actor = std::string(actor), .Action = "set_code_active", .Target = code, .Detail = detail.take()};
    if (auto st = recordAudit_DB(*tx, e); !st) return st;
    if (auto st = tx->commit(); !st) return st;
    countAdminAction(e.Action);
    return {};
}

}  // namespace admin
