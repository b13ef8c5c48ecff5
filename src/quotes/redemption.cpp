// The redemption of a quote's referral code, inside the transaction that
// stores the quote.
#include "redemption.hpp"

#include <chrono>

#include "logging/logger.hpp"
#include "referrals/referral.hpp"

namespace quotes {

namespace {

// The owning food bank's (name, e-mail); empty texts when NULL, missing or
// unreadable (a read failure is logged).
std::pair<std::string, std::string> foodbankOwner(database::Tx& tx, int64_t foodbankID) {
    std::optional<std::string> name, email;
    auto row = tx.queryRow("SELECT Name, Email FROM foodbank WHERE id = ?", {foodbankID});
    if (auto st = row.scan(name, email); !st) {
        if (!st.error().is(common::ErrorKind::NoRows)) {
            logging::Printf("Error loading referral code owner for self-referral check. Error {}\n", st.error());
        }
        return {};
    }
    return {name.value_or(""), email.value_or("")};
}

}  // namespace

common::Result<int64_t> redeemReferralCode(database::Tx& tx, const Quote& quote, const pricing::Config& config) {
    const std::string code = referrals::NormalizeCode(quote.ReferralCode);
    if (code.empty()) return 0;

    auto row = tx.queryRow(referrals::kSelectReferralCode, {code});
    auto rc = referrals::scanReferralCode(row);
    if (!rc) {
        if (rc.error().is(common::ErrorKind::NoRows)) return std::unexpected(referrals::errCodeNotRedeemable);
        return common::fail(std::move(rc.error()));
    }
    if (!rc->Redeemable()) return std::unexpected(referrals::errCodeNotRedeemable);

    if (rc->FoodbankID) {
        auto [ownerName, ownerEmail] = foodbankOwner(tx, *rc->FoodbankID);
        if (referrals::IsSelfReferral(quote.Email, quote.FoodBankName, ownerEmail, ownerName)) {
            return std::unexpected(referrals::errSelfReferral);
        }
    }

    // The limit and the active flag are decided here, on the locked row: a
    // concurrent redemption that took the last use leaves nothing to update.
    auto upd = tx.exec(
        "UPDATE referral_codes SET use_count = use_count + 1 WHERE id = ? AND active = 1 AND "
        "(max_uses IS NULL OR use_count < max_uses)",
        {rc->ID});
    if (!upd) return common::fail(std::move(upd.error()));
    if (upd->rowsAffected != 1) return std::unexpected(referrals::errCodeNotRedeemable);

    auto [referrer, referee] = rc->CreditsCents(config);
    auto ins = tx.exec(
        "INSERT INTO referral_redemptions (code_id, quote_request_id, status, referrer_credit_cents, "
        "referee_credit_cents, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {rc->ID, quote.ID, std::string("pending"), referrer, referee, std::chrono::system_clock::now()});
    if (!ins) return common::fail(std::move(ins.error()));

    auto link = tx.exec("UPDATE quote_requests SET referral_code_id = ? WHERE id = ?", {rc->ID, quote.ID});
    if (!link) return common::fail(std::move(link.error()));
    return rc->ID;
}

}  // namespace quotes
