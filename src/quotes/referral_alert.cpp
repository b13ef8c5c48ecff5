/*
 * Fails for each referral credit alert, without reading its contents.
 */
#include "quotes/admin.hpp"

namespace quotes {

common::Status sendReferralCreditAlert(const ReferralCreditAlert&) {
    return common::fail("mail sending is not set up");
}

}  // namespace quotes
