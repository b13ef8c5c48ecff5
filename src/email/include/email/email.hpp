#pragma once
// Outbound e-mail: the SMTP settings, the HTML templates built into the
// program and the three messages the service sends (the sales alert of a
// quote request, the financing referral, the referral-credit alert).
//
// A Mailer is built from its settings and the parsed templates and is
// read-only afterwards, so every thread may send through one Mailer at once;
// each send renders into its own buffer and opens its own connection. The
// process-wide Mailer is made once from the environment (getEmailDialer).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace email {

// The values a template shows, by field name: texts, flags, integers and
// lists of texts; or, for a template that shows one value, that text alone.
//
// Templates insert every value exactly as given: whoever fills the data
// escapes text that came from a visitor (common::htmlEscape) first.
// A condition on a field is false for false, 0, an empty text and an empty
// list. Each list field X also sets the flag hasX (the list is not empty),
// for a heading shown once above its items.
class TemplateData {
public:
    using List = std::vector<std::string>;
    using Value = std::variant<std::string, bool, int64_t, List>;

    TemplateData() = default;
    explicit TemplateData(std::string single) : single_(std::move(single)) {}

    TemplateData& set(std::string name, Value value);
    TemplateData& set(std::string name, const char* value) { return set(std::move(name), Value(std::string(value))); }

    const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }
    const std::optional<std::string>& single() const { return single_; }

private:
    std::vector<std::pair<std::string, Value>> fields_;
    std::optional<std::string> single_;
};

// A set of named mustache templates (values inserted unescaped).
class Templates {
public:
    // Parses every (file name, content) pair; the first template that does
    // not parse fails the whole set.
    static common::Result<std::shared_ptr<const Templates>> parse(
        const std::vector<std::pair<std::string_view, std::string_view>>& files);
    // The templates built into the program (src/email/templates).
    static common::Result<std::shared_ptr<const Templates>> builtIn();

    // Renders the template of that file name; an unknown name is an error.
    common::Result<std::string> render(std::string_view name, const TemplateData& data) const;
    std::vector<std::string> names() const;

    struct Impl;
    explicit Templates(std::unique_ptr<Impl> impl);
    ~Templates();

private:
    std::unique_ptr<Impl> impl_;
};

// Where and how messages are handed over.
struct SmtpSettings {
    std::string host;
    int port = 0;
    std::string username;  // empty: no authentication
    std::string password;
    bool implicitTLS = false;  // TLS from the first byte (port 465); otherwise STARTTLS when offered
    // Trusted certificates (PEM file); empty: the system's.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{10'000};
    // Limit of one whole exchange, so that a stalled server cannot hold a
    // sender forever.
    std::chrono::milliseconds timeout{60'000};
};

// The address that receives the sales alert and the referral-credit alert
// unless SALES_ALERT_ADDRESS names another.
inline constexpr std::string_view kSalesMailbox = "sales@velkaro.com";

class Mailer {
public:
    Mailer(SmtpSettings dialer, std::string senderAddr, std::string salesAddr,
           std::shared_ptr<const Templates> templates);

    // Renders the template and sends one message to `to`, copied to `cc`
    // when that is not empty. Nothing is sent when rendering fails.
    common::Status sendEmailWithCC(const std::string& to, const std::string& cc, const std::string& subject,
                                   std::string_view templateName, const TemplateData& data) const;
    common::Status sendEmail(const std::string& to, const std::string& subject, std::string_view templateName,
                             const TemplateData& data) const;

    // The sales alert of a quote request ("QuoteAlert.html").
    common::Status SendQuoteAlertEmail(const TemplateData& data) const;
    // The financing referral to the provider, copied to the requester
    // ("FinancingReferral.html").
    common::Status SendFinancingReferralEmail(const std::string& providerAddr, const std::string& requesterAddr,
                                              const TemplateData& data) const;
    // The referral-credit alert ("ReferralCreditAlert.html").
    common::Status SendReferralCreditAlertEmail(const TemplateData& data) const;

    const SmtpSettings& dialer() const { return dialer_; }
    const std::string& senderAddr() const { return senderAddr_; }
    const std::string& salesAddr() const { return salesAddr_; }
    const Templates& templates() const { return *templates_; }

private:
    SmtpSettings dialer_;
    std::string senderAddr_;
    std::string salesAddr_;
    std::shared_ptr<const Templates> templates_;
};

// Builds a Mailer from the settings that env returns (BramlotSMTPHost,
// BramlotSMTPPassword, BramlotSMTPUsername, BramlotSMTPPort,
// BramlotSMTPSenderAddress, SALES_ALERT_ADDRESS) and the given templates,
// logging what is missing. A missing or non-numeric port, or templates that
// failed to parse, are errors (kind Config) after their log line.
common::Result<Mailer> newEmailDialer(const std::function<std::string(const char*)>& env,
                                      const common::Result<std::shared_ptr<const Templates>>& templates);

// The process-wide Mailer, made from the environment and the built-in
// templates on first use (by InitEmail or the first send, whichever comes
// first). A missing or non-numeric port, or templates that do not parse,
// end the process with exit status 1.
const Mailer& getEmailDialer();

// Prepares the process-wide Mailer; started in the background at start-up.
void InitEmail();

// The three messages through the process-wide Mailer.
common::Status SendQuoteAlertEmail(const TemplateData& data);
common::Status SendFinancingReferralEmail(const std::string& providerAddr, const std::string& requesterAddr,
                                          const TemplateData& data);
common::Status SendReferralCreditAlertEmail(const TemplateData& data);

}  // namespace email
