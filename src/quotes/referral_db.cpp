/*
 * Looks up referral codes and redeems them for quotes. Both the plain lookup and the redemption
 * normalize the code, run the same SELECT and read the row through one scan function. Redemption
 * then works in the caller's transaction: it rejects self-referrals, raises the use counter,
 * records the credits and links the quote. It neither commits nor rolls back, so the caller must
 * do that according to the result.
 */
#include <chrono>

#include "database/database.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/quote.hpp"
#include "quotes/referral.hpp"

namespace quotes {

namespace {
// The column order must match the scan in scanReferralCode, which reads by position. COALESCE
// turns a NULL partner name into an empty text.
constexpr std::string_view kSelectCode =
    "SELECT id, code, type, fbID, COALESCE(partner_name, ''), max_uses, use_count, active FROM referral_codes "
    "WHERE code = ?";
}  // namespace

common::Result<ReferralCode> scanReferralCode(database::Row& row) {
    ReferralCode rc;
    auto st = row.scan(rc.ID, rc.Code, rc.Type, rc.FoodbankID, rc.PartnerName, rc.MaxUses, rc.UseCount, rc.Active);
    if (!st) return common::fail(std::move(st.error()));
    return rc;
}

// An unknown code gives errCodeNotRedeemable, while other failures keep their own error. A code
// that is found is returned without asking Redeemable().
common::Result<ReferralCode> FindReferralCode(std::string_view code) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    auto row = (*db)->queryRow(kSelectCode, {NormalizeCode(code)});
    auto rc = scanReferralCode(row);
    if (!rc && rc.error().is(common::ErrorKind::NoRows)) return std::unexpected(errCodeNotRedeemable);
    return rc;
}

// A failed read is logged but not returned, so the redemption goes on with empty texts, just as
// for a missing row.
std::pair<std::string, std::string> foodbankOwner(database::Tx& tx, int64_t foodbankID) {
    std::optional<std::string> name, email;
    auto row = tx.queryRow("SELECT Name, Email FROM foodbank WHERE id = ?", {foodbankID});
    if (auto st = row.scan(name, email); !st) {
        if (!st.error().is(common::ErrorKind::NoRows)) {
            foodbankLogging::Printf("Error loading referral code owner for self-referral check. Error {}\n",
                                    st.error());
        }
        return {};
    }
    return {name.value_or(""), email.value_or("")};
}

common::Result<int64_t> redeemReferralCode(database::Tx& tx, const Quote& quote, const Config& config) {
    const std::string code = NormalizeCode(quote.ReferralCode);
    if (code.empty()) return 0;

    auto row = tx.queryRow(kSelectCode, {code});
    auto rc = scanReferralCode(row);
    if (!rc) {
        if (rc.error().is(common::ErrorKind::NoRows)) return std::unexpected(errCodeNotRedeemable);
        return common::fail(std::move(rc.error()));
    }
    if (!rc->Redeemable()) return std::unexpected(errCodeNotRedeemable);

    if (rc->FoodbankID) {
        auto [ownerName, ownerEmail] = foodbankOwner(tx, *rc->FoodbankID);
        if (IsSelfReferral(quote.Email, quote.FoodBankName, ownerEmail, ownerName)) {
            return std::unexpected(errSelfReferral);
        }
    }

    // The limit and the active flag are decided here, on the locked row: a
    // concurrent redemption that took the last use leaves nothing to update.
    auto upd = tx.exec(
        "UPDATE referral_codes SET use_count = use_count + 1 WHERE id = ? AND active = 1 AND "
        "(max_uses IS NULL OR use_count < max_uses)",
        {rc->ID});
    if (!upd) return common::fail(std::move(upd.error()));
    // With max_uses 5 and use_count 4, one redemption raises the count to 5; the next fails 5 < 5,
    // changes no row and is refused.
    if (upd->rowsAffected != 1) return std::unexpected(errCodeNotRedeemable);

    auto [referrer, referee] = rc->CreditsCents(config);
    auto ins = tx.exec(
        "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
        "referee_credit_cents, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {rc->ID, quote.ID, std::string("pending"), referrer, referee, std::chrono::system_clock::now()});
    // From here on the counter has already gone up, so an error must make the caller roll back, or
    // the use stays spent.
    if (!ins) return common::fail(std::move(ins.error()));

    auto link = tx.exec("UPDATE quote_requests SET referral_code_id = ? WHERE id = ?", {rc->ID, quote.ID});
    if (!link) return common::fail(std::move(link.error()));
    return rc->ID;
}

}  // namespace quotes
