/*
 * Reads one referral code from the database: the code is normalised, queried and scanned into a
 * ReferralCode, whether or not it can still be redeemed.
 */
#include <chrono>

#include "database/database.hpp"
#include "logging/logger.hpp"
#include "referrals/referral.hpp"

namespace referrals {

common::Result<ReferralCode> scanReferralCode(database::Row& row) {
    ReferralCode rc;
    // The targets must follow the column order of kSelectReferralCode.
    auto st = row.scan(rc.ID, rc.Code, rc.Type, rc.FoodbankID, rc.PartnerName, rc.MaxUses, rc.UseCount, rc.Active);
    if (!st) return common::fail(std::move(st.error()));
    return rc;
}

common::Result<ReferralCode> FindReferralCode(std::string_view code) {
    auto db = database::GetDB(true);
    if (!db) return common::fail(std::move(db.error()));
    auto row = (*db)->queryRow(kSelectReferralCode, {NormalizeCode(code)});
    auto rc = scanReferralCode(row);
    // Other database errors pass through unchanged, so callers can tell an unknown code from a
    // failed lookup.
    if (!rc && rc.error().is(common::ErrorKind::NoRows)) return std::unexpected(errCodeNotRedeemable);
    return rc;
}

}  // namespace referrals
