#pragma once
// The admin package: the staff API behind the bearer secret, over referral
// codes, quotes, owed follow-ups and the financing referrals report.
//
// Request handlers of the admin API (route table in app/routes.cpp).
#include "server/context.hpp"

namespace admin {

// /api/admin/...
void RequireAdminSecret_HTTP(server::Context& c);
void Whoami_HTTP(server::Context& c);
void ListAudit_HTTP(server::Context& c);
void CreatePartnerReferralCode_HTTP(server::Context& c);
void ListReferralCodes_HTTP(server::Context& c);
void SetReferralCodeActive_HTTP(server::Context& c);
void ConvertQuote_HTTP(server::Context& c);
void CloseQuote_HTTP(server::Context& c);
void FinancingReferralsReport_HTTP(server::Context& c);
void ListQuotes_HTTP(server::Context& c);
void GetQuote_HTTP(server::Context& c);
void ListOwedFollowUps_HTTP(server::Context& c);
void RetryFollowUp_HTTP(server::Context& c);

}  // namespace admin
