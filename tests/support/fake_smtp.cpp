/*
 * Plays an SMTP server for tests: it speaks plain text, STARTTLS or TLS from the first byte,
 * checks logins, and keeps the mail it accepts. The constructor makes a throwaway certificate,
 * writes it to a temporary file for clients to trust, and then starts the server, which runs
 * session for each connection. A session reads commands through Conn, which hides whether TLS is
 * on, and builds up one mail from MAIL, RCPT and DATA. Scripted replies can take the place of the
 * usual ones for those three commands. Commands and stored mail are shared with the test under
 * mu_.
 */
#include "support/fake_smtp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/text.hpp"

namespace testsupport {
namespace {

std::string base64Encode(std::string_view in) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 input bytes need 8
    // characters and a buffer of 9. The resize below drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
    // Padded base64 comes in groups of four, so any other length is refused.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out(3 * in.size() / 4 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes. "TQ==" yields 3, and taking off 2 leaves the
    // single byte "M".
    if (in.ends_with("==")) len -= 2;
    else if (in.ends_with("=")) len -= 1;
    out.resize(len);
    return out;
}

// A self-signed certificate for 127.0.0.1 and localhost, and its key.
void makeCertificate(EVP_PKEY*& key, X509*& cert) {
    // Both objects belong to the caller, which has to free them.
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("fake smtp: key");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
    // Valid from an hour ago, so a small clock difference does not make it too new, until a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients compare the host they dialled with the alternative names, so each loopback address
    // in use must be listed. CA:TRUE lets the same certificate serve as the trusted root in the
    // file the constructor writes.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields above, so it has to come after them.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("fake smtp: sign");
}

std::string upper(std::string_view s) { return common::toUpper(s); }

}  // namespace

// One client connection with its read buffer. Reads and writes go through TLS once ssl is set and
// straight to the socket before that. It frees the TLS state but does not close fd.
struct FakeSmtp::Conn {
    const LoopbackServer& server;
    int fd;
    SSL* ssl = nullptr;
    std::string in;

    ~Conn() {
        if (ssl) SSL_free(ssl);
    }

    bool fill() {
        char buf[4096];
        // TLS may already hold decrypted bytes that the socket no longer shows as readable, so
        // waiting then could stall with data at hand.
        if ((!ssl || SSL_pending(ssl) == 0) && !server.waitReadable(fd)) return false;
        int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }

    bool readLine(std::string& line) {
        size_t end;
        while ((end = in.find("\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        line = in.substr(0, end);
        // Only the line and its CRLF are removed; commands sent together stay in the buffer for
        // the next calls.
        in.erase(0, end + 2);
        return true;
    }

    bool write(std::string_view s) {
        while (!s.empty()) {
            // Either call may take only part of the text, so the loop goes on with the rest.
            int n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                        : static_cast<int>(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool reply(std::string_view s) { return write(std::string(s) + "\r\n"); }

    bool startTls(SSL_CTX* ctx) {
        in.clear();  // nothing sent before the handshake counts afterwards
        // From here on every read and write uses TLS, even if the handshake fails, so callers end
        // the session on false.
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
};

// Returns the first header of that name, with folded lines joined: "Subject: a" followed by the
// line " b" gives "a b". Only the part before the blank line is searched, or all of the data if
// there is none.
std::optional<std::string> ReceivedMail::header(std::string_view name) const {
    size_t end = data.find("\r\n\r\n");
    std::string_view head(data.data(), end == std::string::npos ? data.size() : end);
    std::optional<std::string> found;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? head.size() : eol + 2;
        // A line that starts with a blank continues the header before it; it is kept only if that
        // header is the one wanted.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (found) *found += std::string(line);
            continue;
        }
        // A new header begins here, so the value found earlier is complete.
        if (found) return found;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && common::equalFold(line.substr(0, colon), name)) {
            found = std::string(common::trimSpace(line.substr(colon + 1)));
        }
    }
    return found;
}

// Undoes quoted-printable encoding and turns CRLF into a plain newline, so tests can compare with
// ordinary text. Mail without a blank line has an empty body.
std::string ReceivedMail::body() const {
    size_t start = data.find("\r\n\r\n");
    if (start == std::string::npos) return {};
    std::string_view qp(data.data() + start + 4, data.size() - start - 4);
    std::string out;
    for (size_t i = 0; i < qp.size(); ++i) {
        if (qp[i] == '=' && qp.substr(i + 1).starts_with("\r\n")) {
            // Together with the loop's own step this passes the three characters "=", CR and LF,
            // which joins the two halves of the line.
            i += 2;  // soft line break
        } else if (qp[i] == '=' && i + 2 < qp.size()) {
            // The two characters after "=" are a hex byte: "=3D" is 61, which is "=" itself.
            out.push_back(static_cast<char>(std::stoi(std::string(qp.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (qp[i] == '\r' && i + 1 < qp.size() && qp[i + 1] == '\n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(qp[i]);
        }
    }
    return out;
}

// The server is set up from options_, because the parameter has been moved from by then; options_
// must therefore be declared before server_.
FakeSmtp::FakeSmtp(FakeSmtpOptions options) : options_(std::move(options)), server_(options_.address, options_.port) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    makeCertificate(key, cert);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);

    // Process id and port together keep the files of fakes running at the same time apart.
    caFile_ = (std::filesystem::temp_directory_path() /
               ("velkaro-fake-smtp-" + std::to_string(::getpid()) + "-" + std::to_string(port()) + ".pem"))
                  .string();
    FILE* f = std::fopen(caFile_.c_str(), "w");
    if (!f) throw std::runtime_error("fake smtp: certificate file");
    // Only the certificate goes into the file; the private key stays in memory.
    PEM_write_X509(f, cert);
    std::fclose(f);
    // The TLS context holds its own references to both objects, so ours can be dropped.
    X509_free(cert);
    EVP_PKEY_free(key);

    // Comes last, since a session may need ctx_ as soon as a client connects.
    server_.start([this](int fd, size_t) { session(fd); });
}

FakeSmtp::~FakeSmtp() {
    // Stopped before the context is freed, because sessions create their TLS state from it.
    server_.stop();
    SSL_CTX_free(ctx_);
    std::remove(caFile_.c_str());
}

bool FakeSmtp::waitForMessages(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Counts stored mail only; a message answered with a scripted DATA reply does not add to it.
    return cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
}

std::vector<ReceivedMail> FakeSmtp::messages() const {
    std::lock_guard lk(mu_);
    return messages_;
}

std::vector<std::string> FakeSmtp::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

// Serves one client until it quits, disconnects or a read or write fails. Each return ends the
// session, and Conn frees its TLS state on the way out.
void FakeSmtp::session(int fd) {
    Conn c{server_, fd};
    // With implicit TLS the handshake comes before the greeting, so nothing is sent in plain text.
    if (options_.tls == FakeSmtpOptions::Tls::Implicit && !c.startTls(ctx_)) return;
    // Picks the first scripted reply whose key is the verb alone or the verb, a space and the
    // detail. A key of "RCPT" thus covers every recipient, while "RCPT" with an address covers
    // just that one, so list the narrower key first.
    auto replyFor = [&](std::string_view verb, std::string_view usual, std::string_view detail = {}) {
        for (const auto& [v, r] : options_.replies) {
            if (v == verb || (!detail.empty() && v == std::string(verb) + " " + std::string(detail))) return c.reply(r);
        }
        return c.reply(usual);
    };
    auto record = [&](const std::string& line) {
        std::lock_guard lk(mu_);
        commands_.push_back(line);
    };

    // Lives across commands, as a mail is put together from MAIL, several RCPT and DATA.
    ReceivedMail mail;
    std::string authMechanism, authUser;
    if (!c.reply("220 fake.smtp ESMTP ready")) return;
    std::string line;
    while (c.readLine(line)) {
        record(line);
        // Verbs match in any letter case. Without a space find gives npos, and substr then takes
        // the whole line.
        std::string verb = upper(line.substr(0, line.find(' ')));
        std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (verb == "EHLO") {
            // In a multi-line reply "250-" announces more lines and "250 " marks the last, so the
            // 8BITMIME line must stay at the end.
            std::string r = "250-fake.smtp\r\n";
            // Offered only while the connection is still plain, so a second EHLO after the
            // handshake no longer lists it.
            if (options_.tls == FakeSmtpOptions::Tls::StartTls && !c.ssl) r += "250-STARTTLS\r\n";
            if (!options_.auth.empty()) {
                r += "250-AUTH";
                for (const auto& m : options_.auth) r += " " + m;
                r += "\r\n";
            }
            r += "250 8BITMIME";
            if (!c.reply(r)) return;
        } else if (verb == "HELO" || verb == "NOOP") {
            if (!c.reply("250 OK")) return;
        } else if (verb == "STARTTLS" && options_.tls == FakeSmtpOptions::Tls::StartTls && !c.ssl) {
            // The 220 must go out in plain text, as the client starts its handshake only after
            // reading it.
            if (!c.reply("220 Ready to start TLS") || !c.startTls(ctx_)) return;
        } else if (verb == "AUTH" && !options_.auth.empty()) {
            std::string mech = upper(arg.substr(0, arg.find(' ')));
            // The client may send its first response on the same line: "AUTH PLAIN abc" gives the
            // mechanism PLAIN and the initial response abc.
            std::string initial = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
            // Sends a challenge and returns the client's answer, which is also recorded, so
            // commands() holds these base64 lines too. An empty result means the connection is
            // gone.
            auto next = [&](std::string_view challenge) -> std::optional<std::string> {
                std::string l;
                if (!c.reply(std::string("334 ") + std::string(challenge)) || !c.readLine(l)) return std::nullopt;
                record(l);
                return l;
            };
            std::string user, password;
            bool ok = false;
            if (mech == "PLAIN") {
                auto payload = initial.empty() ? next("") : std::optional<std::string>(initial);
                if (!payload) return;
                auto decoded = base64Decode(*payload).value_or("");
                // The payload is an optional identity, NUL, user, NUL, password. For NUL "user"
                // NUL "pw" a is 0 and b is 5, so the name is the 4 characters from 1 and the
                // password starts at 6.
                size_t a = decoded.find('\0'), b = decoded.find('\0', a + 1);
                if (a != std::string::npos && b != std::string::npos) {
                    user = decoded.substr(a + 1, b - a - 1);
                    password = decoded.substr(b + 1);
                    ok = user == options_.user && password == options_.password;
                }
            } else if (mech == "LOGIN") {
                // A user name sent along with the command skips the first prompt; the password is
                // always asked for.
                auto u = initial.empty() ? next(base64Encode("Username:")) : std::optional<std::string>(initial);
                if (!u) return;
                auto p = next(base64Encode("Password:"));
                if (!p) return;
                user = base64Decode(*u).value_or("");
                ok = user == options_.user && base64Decode(*p).value_or("") == options_.password;
            } else if (mech == "CRAM-MD5") {
                std::string challenge = "<" + std::to_string(::getpid()) + "." + std::to_string(fd) + "@fake.smtp>";
                auto r = next(base64Encode(challenge));
                if (!r) return;
                std::string decoded = base64Decode(*r).value_or("");
                // The answer is the user name, a space and the digest in hex. Splitting at the
                // last space allows names that contain spaces themselves.
                user = decoded.substr(0, decoded.rfind(' '));
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned int mdLen = 0;
                // The digest is keyed with the password over the challenge as it was before
                // base64, which is what the client computes as well.
                HMAC(EVP_md5(), options_.password.data(), static_cast<int>(options_.password.size()),
                     reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), md, &mdLen);
                ok = user == options_.user && decoded.substr(decoded.rfind(' ') + 1) == common::hexEncode(md, mdLen);
            }
            // A mechanism not handled above leaves ok false and gets the 535 as well. The session
            // stays open after a refusal, so the client can try again.
            if (ok) {
                authMechanism = mech;
                authUser = user;
                if (!c.reply("235 2.7.0 Authentication successful")) return;
            } else if (!c.reply("535 5.7.8 Authentication credentials invalid")) {
                return;
            }
        } else if (verb == "MAIL") {
            // Once login methods are configured, no mail can begin until one has succeeded.
            if (!options_.auth.empty() && authMechanism.empty()) {
                if (!c.reply("530 5.7.0 Authentication required")) return;
                continue;
            }
            // Starts afresh, so recipients of an earlier mail in this session are not carried
            // over.
            mail = ReceivedMail{};
            // Takes what is between the angle brackets: in "FROM:<x> SIZE=10" they are at 5 and 7,
            // which leaves one character. The empty sender "<>" gives "".
            mail.mailFrom = arg.substr(arg.find('<') + 1, arg.find('>') - arg.find('<') - 1);
            if (!replyFor("MAIL", "250 OK")) return;
        } else if (verb == "RCPT") {
            // Added before the reply is chosen, because replyFor needs the address to find a
            // script for this recipient.
            mail.rcptTo.push_back(arg.substr(arg.find('<') + 1, arg.find('>') - arg.find('<') - 1));
            if (!replyFor("RCPT", "250 OK", mail.rcptTo.back())) return;
        } else if (verb == "DATA") {
            // This go-ahead cannot be scripted; a scripted DATA reply is sent after the whole text
            // has arrived.
            if (!c.reply("354 End data with <CR><LF>.<CR><LF>")) return;
            std::string data, l;
            for (;;) {
                if (!c.readLine(l)) return;
                if (l == ".") break;
                // Clients double a leading dot so that text is not taken for the end mark: "..a"
                // arrives for ".a". The end mark has to be tested before the dot is removed.
                if (l.starts_with(".")) l.erase(0, 1);
                // Puts back the CRLF that readLine removed, which header() and body() rely on to
                // find the blank line.
                data += l + "\r\n";
            }
            mail.data = std::move(data);
            mail.tls = c.ssl != nullptr;
            mail.authMechanism = authMechanism;
            mail.authUser = authUser;
            bool accepted = true;
            // Any scripted reply for DATA keeps the mail from being stored, whatever its code.
            for (const auto& [v, r] : options_.replies) {
                if (v == "DATA") accepted = false;
            }
            // The reply goes out before the mail is stored, so a test should use waitForMessages
            // instead of reading messages() right after its client returns.
            if (!replyFor("DATA", "250 OK queued")) return;
            if (accepted) {
                {
                    std::lock_guard lk(mu_);
                    messages_.push_back(mail);
                }
                cv_.notify_all();
            }
        } else if (verb == "RSET") {
            // Drops sender and recipients but keeps the login, so the client can go straight on
            // with MAIL.
            mail = ReceivedMail{};
            if (!c.reply("250 OK")) return;
        } else if (verb == "QUIT") {
            c.reply("221 Bye");
            return;
        } else if (!c.reply("502 5.5.2 Command not recognized")) {
            return;
        }
    }
}

}  // namespace testsupport
