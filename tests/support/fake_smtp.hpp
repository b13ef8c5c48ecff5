#pragma once
// A stand-in for the SMTP server: speaks enough ESMTP on loopback to receive
// messages (EHLO, optional STARTTLS or TLS from the first byte with a
// throwaway certificate, AUTH PLAIN / LOGIN / CRAM-MD5, MAIL, RCPT, DATA)
// and records the envelope and the message of each.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

struct FakeSmtpOptions {
    enum class Tls { None, StartTls, Implicit };
    Tls tls = Tls::None;
    // Mechanisms offered after EHLO ("PLAIN", "LOGIN", "CRAM-MD5"); none: no
    // AUTH offered.
    std::vector<std::string> auth;
    std::string user = "mailer";
    std::string password = "mail-secret";
    // The loopback address to listen on.
    std::string address = "127.0.0.1";
    // The port to listen on; 0: a free one.
    int port = 0;
    // A reply that replaces the usual one for a command ("RCPT" -> "550 no
    // such user"), or for RCPT of one address ("RCPT a@b.test" -> ...).
    std::vector<std::pair<std::string, std::string>> replies;
};

struct ReceivedMail {
    bool tls = false;            // the message came over TLS
    std::string authMechanism;   // empty: not authenticated
    std::string authUser;
    std::string mailFrom;        // envelope sender, without angle brackets
    std::vector<std::string> rcptTo;
    std::string data;            // the message as sent (dot-stuffing undone)

    // The first header of that name (any letter case), unfolded.
    std::optional<std::string> header(std::string_view name) const;
    // The body after the headers, quoted-printable decoded, line ends "\n".
    std::string body() const;
};

class FakeSmtp {
public:
    explicit FakeSmtp(FakeSmtpOptions options = {});
    ~FakeSmtp();
    FakeSmtp(const FakeSmtp&) = delete;
    FakeSmtp& operator=(const FakeSmtp&) = delete;

    int port() const { return server_.port(); }
    // The PEM file of the throwaway certificate (valid for 127.0.0.1 and
    // localhost), for the client's trusted certificates.
    const std::string& caFile() const { return caFile_; }

    bool waitForMessages(size_t n, std::chrono::milliseconds timeout);
    std::vector<ReceivedMail> messages() const;
    // Every command line received, in order (AUTH payloads included).
    std::vector<std::string> commands() const;
    // Connections accepted so far.
    size_t connections() const { return server_.connections(); }

private:
    struct Conn;
    void session(int fd);

    FakeSmtpOptions options_;
    std::string caFile_;
    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ReceivedMail> messages_;
    std::vector<std::string> commands_;
    LoopbackServer server_;
};

}  // namespace testsupport
