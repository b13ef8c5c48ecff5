#pragma once
// Private to the quotes package: a quote's referral code, redeemed in the
// transaction that stores the quote. Its use counter goes up by one under a
// guarded UPDATE (which decides races between concurrent redemptions), a
// "pending" redemption row fixes both credit amounts, and the quote row is
// linked to the code.
#include <cstdint>

#include "common/error.hpp"
#include "database/database.hpp"
#include "pricing/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// Redeems the quote's referral code inside tx, after the quote row is
// inserted (quote.ID set). Returns the code's id, 0 when the quote carries no
// code, referrals::errCodeNotRedeemable / errSelfReferral when the code
// cannot be used (nothing is written then), or a database error.
common::Result<int64_t> redeemReferralCode(database::Tx& tx, const Quote& quote, const pricing::Config& config);

}  // namespace quotes
