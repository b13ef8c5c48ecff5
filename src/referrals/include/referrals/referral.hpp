#pragma once
// The referrals package: referral codes, their rules and lookup, and the
// validation endpoint; a stored quote redeems them, staff create them.
//
// Referral codes. A "foodbank" code belongs to a food bank that already uses
// Pantrovia (its fbID); both that food bank and the referred one earn a
// credit. A "partner" code belongs to a partner organisation and earns only
// the referred food bank a credit.
//
// A code is redeemed inside the transaction that stores a quote request
// (quotes/redemption.hpp); the admin API creates partner codes.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "pricing/pricing.hpp"

namespace database {
class Row;
}  // namespace database

namespace referrals {

// The code is unknown, inactive or used up (or lost the race for its last use).
inline const common::Error errCodeNotRedeemable{common::ErrorKind::NotRedeemable, "referral code is not redeemable"};
// The code belongs to the food bank that asks for the quote.
inline const common::Error errSelfReferral{common::ErrorKind::SelfReferral,
                                           "referral code belongs to the requesting organization"};

// One referral_codes row.
struct ReferralCode {
    int64_t ID = 0;
    std::string Code;
    std::string Type;                   // "foodbank" or "partner"
    std::optional<int64_t> FoodbankID;  // fbID; absent for partner codes
    std::string PartnerName;            // empty when NULL
    std::optional<int64_t> MaxUses;     // absent: unlimited
    int64_t UseCount = 0;
    bool Active = false;

    // Active and below its maximum number of uses.
    bool Redeemable() const;
    // (referrer, referee) credits in cents from "referral_credit_referrer_cents"
    // and "referral_credit_referee_cents"; partner codes earn the referrer 0.
    std::pair<int64_t, int64_t> CreditsCents(const pricing::Config& config) const;
};

// The canonical form of a code: trimmed of white space, upper case.
std::string NormalizeCode(std::string_view code);

// prefix + six characters drawn uniformly from "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
// with the cryptographically secure random source.
common::Result<std::string> GenerateCode(std::string_view prefix);
// The same with another byte source (fill(buf, n) returns false on failure).
common::Result<std::string> generateCodeWith(std::string_view prefix,
                                             const std::function<bool(unsigned char*, size_t)>& fill);

// Lower-case domains of public mail providers: an address there says nothing
// about the organisation behind it.
extern const std::set<std::string, std::less<>> freeMailDomains;

// The part after the last '@', trimmed and lower-cased; empty when there is
// no '@' or nothing follows it.
std::string emailDomain(std::string_view email);
// Both names non-empty and equal after trimming and lower-casing.
bool namesMatch(std::string_view a, std::string_view b);
// Both domains non-empty, the first not a free-mail domain, and equal.
bool emailDomainsMatch(std::string_view a, std::string_view b);
// The requester is the code's owner: same food bank name, or an address at
// the owner's own (non-free-mail) domain.
bool IsSelfReferral(std::string_view quoteEmail, std::string_view quoteFoodbankName, std::string_view ownerEmail,
                    std::string_view ownerFoodbankName);

// Reads one row of the lookup columns (id, code, type, fbID, partner name,
// max_uses, use_count, active). Errors, the no-rows error included, are
// returned unchanged.
common::Result<ReferralCode> scanReferralCode(database::Row& row);
// Looks a code up through the read pool; an unknown code gives
// errCodeNotRedeemable.
common::Result<ReferralCode> FindReferralCode(std::string_view code);
// The lookup columns of scanReferralCode, for one code (normalised).
inline constexpr std::string_view kSelectReferralCode =
    "SELECT id, code, type, fbID, COALESCE(partner_name, ''), max_uses, use_count, active FROM referral_codes "
    "WHERE code = ?";

}  // namespace referrals
