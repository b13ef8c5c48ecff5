// The referral-credit e-mail to the sales mailbox.
#include "admin.hpp"
#include "email/email.hpp"

namespace admin {

// The keys are the names under which the mail template finds its values, so renaming one here
// means renaming it there. The values are expected to be escaped and formatted already.
email::TemplateData templateData(const ReferralCreditAlert& a) {
    email::TemplateData d;
    d.set("QuoteID", a.QuoteID).set("FoodBankName", a.FoodBankName).set("Email", a.Email).set("Code", a.Code);
    d.set("ReferrerCredit", a.ReferrerCredit).set("RefereeCredit", a.RefereeCredit);
    return d;
}

common::Status sendReferralCreditAlert(const ReferralCreditAlert& alert) {
    return email::SendReferralCreditAlertEmail(templateData(alert));
}

}  // namespace admin
