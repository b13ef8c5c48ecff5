/*
 * Renders e-mails from templates and sends them over SMTP with settings from the environment. The
 * free functions at the end share one Mailer, which getEmailDialer builds on first use through
 * newEmailDialer, ending the process when that fails. Each kind of e-mail picks its recipient,
 * subject and template and goes through sendEmailWithCC, which renders and then sends.
 */
#include "email/email.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "smtp.hpp"

namespace email {

Mailer::Mailer(SmtpSettings dialer, std::string senderAddr, std::string salesAddr,
               std::shared_ptr<const Templates> templates)
    : dialer_(std::move(dialer)),
      senderAddr_(std::move(senderAddr)),
      salesAddr_(std::move(salesAddr)),
      templates_(std::move(templates)) {}

common::Status Mailer::sendEmailWithCC(const std::string& to, const std::string& cc, const std::string& subject,
                                       std::string_view templateName, const TemplateData& data) const {
    // Rendered before sendMessage is called, so a template error returns without sending anything.
    auto html = templates_->render(templateName, data);
    if (!html) return common::fail(html.error());
    return sendMessage(dialer_, Message{senderAddr_, to, cc, subject, std::move(*html)});
}

common::Status Mailer::sendEmail(const std::string& to, const std::string& subject, std::string_view templateName,
                                 const TemplateData& data) const {
    return sendEmailWithCC(to, "", subject, templateName, data);
}

common::Status Mailer::SendQuoteAlertEmail(const TemplateData& data) const {
    return sendEmail(salesAddr_, "New quote request", "QuoteAlert.html", data);
}

// The requester is in copy and gets the same message as the provider, so data must hold only what
// both may read.
common::Status Mailer::SendFinancingReferralEmail(const std::string& providerAddr, const std::string& requesterAddr,
                                                  const TemplateData& data) const {
    return sendEmailWithCC(providerAddr, requesterAddr, "Pantrovia quote - financing assistance requested",
                           "FinancingReferral.html", data);
}

common::Status Mailer::SendReferralCreditAlertEmail(const TemplateData& data) const {
    return sendEmail(salesAddr_, "Referral credits to apply", "ReferralCreditAlert.html", data);
}

// Takes the environment as a function and the templates as a Result, so it can be called with
// other values than the process's own. Failures come back as Config errors; stopping the process
// is left to getEmailDialer.
common::Result<Mailer> newEmailDialer(const std::function<std::string(const char*)>& env,
                                      const common::Result<std::shared_ptr<const Templates>>& templates) {
    logging::Printf("Createing new email dialer!");
    // Only logs a missing variable and returns the empty text; of the four read this way, only the
    // port is checked further.
    auto read = [&](const char* name) {
        std::string v = env(name);
        if (v.empty()) logging::Printf("env variable {} is not set\n", name);
        return v;
    };
    std::string host = read("BramlotSMTPHost");
    std::string password = read("BramlotSMTPPassword");
    std::string username = read("BramlotSMTPUsername");
    std::string portText = read("BramlotSMTPPort");

    auto port = common::parseInt64(portText);
    // Must be a whole number from 0 to 65535: 587 passes, 70000 ends in a Config error.
    if (!port || *port < 0 || *port > 65535) {
        logging::Printf("smtp port {} is not a valid number\n", portText);
        return common::fail(common::ErrorKind::Config, fmt::format("smtp port {} is not a valid number", portText));
    }
    SmtpSettings dialer;
    dialer.host = host;
    dialer.port = static_cast<int>(*port);
    dialer.username = username;
    dialer.password = password;
    // On port 465 TLS starts with the connection itself, before any SMTP command; with another
    // port, such as 587, this stays false.
    dialer.implicitTLS = *port == 465;

    std::string sender = env("BramlotSMTPSenderAddress");
    // Without a sender address of its own, mail goes out under the SMTP user name, which then has
    // to be a usable address.
    if (sender.empty()) sender = username;
    logging::Printf("Sending emails with address {}\n", sender);

    if (!templates) {
        logging::Printf("Failed to load email tempaltes! Build is broken! Error {}\n", templates.error());
        return common::fail(common::ErrorKind::Config, templates.error().message);
    }
    // Trimmed first, so that a value of nothing but spaces also falls back to kSalesMailbox.
    std::string sales(common::trimSpace(env("SALES_ALERT_ADDRESS")));
    if (sales.empty()) sales = kSalesMailbox;
    return Mailer(std::move(dialer), std::move(sender), std::move(sales), *templates);
}

const Mailer& getEmailDialer() {
    // Made once, even when the start-up task and a first send race; every
    // caller sees the settings together with the parsed templates.
    static const Mailer* mailer = [] {
        auto m = newEmailDialer(common::getEnv, Templates::builtIn());
        if (!m) {
            // A setting the service cannot send mail without: stop now, so
            // that the supervisor reports it instead of losing every e-mail.
            logging::Flush();
            // _Exit does not run destructors or exit handlers and need not write out buffered
            // output, so the log and the open streams are flushed first.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return new Mailer(std::move(*m));  // lives as long as the process
    }();
    return *mailer;
}

// Called for its side effect: the mailer is built now, so wrong settings stop the process here and
// not at the first e-mail.
void InitEmail() { getEmailDialer(); }

// Like the two below, builds the mailer itself if InitEmail has not run before.
common::Status SendQuoteAlertEmail(const TemplateData& data) { return getEmailDialer().SendQuoteAlertEmail(data); }

common::Status SendFinancingReferralEmail(const std::string& providerAddr, const std::string& requesterAddr,
                                          const TemplateData& data) {
    return getEmailDialer().SendFinancingReferralEmail(providerAddr, requesterAddr, data);
}

common::Status SendReferralCreditAlertEmail(const TemplateData& data) {
    return getEmailDialer().SendReferralCreditAlertEmail(data);
}

}  // namespace email
