#pragma once
// One message handed to an SMTP server (private to the email package).
#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "email/email.hpp"

namespace email {

struct Message {
    std::string from;  // sender address
    std::string to;
    std::string cc;    // empty: no copy
    std::string subject;
    std::string html;  // the body, UTF-8
};

// The address when it can be written into a header and an SMTP command as
// it is; an error otherwise.
common::Status checkAddress(const std::string& address);

// The message as sent: headers, a blank line and the body in
// quoted-printable, with CRLF line ends.
std::string composeMessage(const Message& m, std::chrono::system_clock::time_point now);

// Body text in quoted-printable, lines of at most 76 characters.
std::string quotedPrintable(std::string_view text);

// Connects, upgrades or starts TLS, authenticates when a user name is set,
// and sends the message to the To and Cc addresses.
common::Status sendMessage(const SmtpSettings& dialer, const Message& m);

}  // namespace email
