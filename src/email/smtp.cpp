// SMTP through libcurl: implicit TLS on the TLS port, otherwise STARTTLS
// when the server offers it; certificates and host names verified.
#include "smtp.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "httpclient/httpclient.hpp"
#include "metrics/metrics.hpp"

namespace email {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Hosts where a password may travel without TLS: it never leaves the machine.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// An IPv6 address is written in brackets in a URL.
std::string hostForURL(const std::string& host) {
    if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
    return host;
}

struct Upload {
    std::string_view data;
};

// Each thread that sends mail keeps its own handle, and with it the SMTP
// connections it opened: the next message to the same server (with the same
// credentials and TLS settings) goes out on the open connection after its
// last message, without a new connection, greeting, TLS handshake and
// login. libcurl checks that a kept connection is still alive before it
// uses it again and drops the ones idle for longer than two minutes; the
// connection ends (QUIT) with the thread.
CURL* threadHandle() {
    thread_local CurlPtr<CURL> handle;
    if (!handle) handle.reset(curl_easy_init());
    else curl_easy_reset(handle.get());  // every option back to its default; the connections stay
    return handle.get();
}

size_t readUpload(char* buf, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    size_t len = std::min(size * n, u->data.size());
    std::memcpy(buf, u->data.data(), len);
    u->data.remove_prefix(len);
    return len;
}

// Header text: kept as it is when it is printable ASCII, otherwise one
// RFC 2047 encoded word in base64.
std::string headerText(std::string_view s) {
    bool plain = true;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7f) plain = false;
    }
    if (plain) return std::string(s);
    static constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "=?UTF-8?b?";
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(b64[(v >> k) & 63]);
    }
    if (i + 1 == s.size()) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        out.push_back(b64[(v >> 18) & 63]);
        out.push_back(b64[(v >> 12) & 63]);
        out += "==";
    } else if (i + 2 == s.size()) {
        uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8);
        out.push_back(b64[(v >> 18) & 63]);
        out.push_back(b64[(v >> 12) & 63]);
        out.push_back(b64[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out + "?=";
}

std::string messageID(std::string_view from) {
    unsigned char rnd[12];
    if (RAND_bytes(rnd, sizeof rnd) != 1) std::memset(rnd, 0, sizeof rnd);
    auto at = from.rfind('@');
    std::string_view domain = at == std::string_view::npos ? "localhost" : from.substr(at + 1);
    return fmt::format("<{}@{}>", common::hexEncode(rnd, sizeof rnd), domain);
}

}  // namespace

common::Status checkAddress(const std::string& address) {
    auto at = address.rfind('@');
    bool ok = at != std::string::npos && at > 0 && at + 1 < address.size();
    for (char ch : address) {
        auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b == 0x7f || std::strchr("<>()[],;:\\\"", ch) != nullptr) ok = false;
    }
    if (!ok) return common::fail(fmt::format("mail: invalid address {}", common::quote(address)));
    return {};
}

std::string quotedPrintable(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t lineLen = 0;
    auto emit = [&](std::string_view piece) {
        // A soft line break keeps every line within 76 characters.
        if (lineLen + piece.size() > 75) {
            out += "=\r\n";
            lineLen = 0;
        }
        out += piece;
        lineLen += piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        auto b = static_cast<unsigned char>(ch);
        if (ch == '\n' || (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (ch == '\r') ++i;
            out += "\r\n";
            lineLen = 0;
            continue;
        }
        bool lineEnds = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
        bool literal = (b >= 33 && b <= 126 && ch != '=') || ((ch == ' ' || ch == '\t') && !lineEnds);
        if (literal) {
            emit(std::string_view(&text[i], 1));
        } else {
            char enc[3] = {'=', hex[b >> 4], hex[b & 15]};
            emit(std::string_view(enc, 3));
        }
    }
    return out;
}

std::string composeMessage(const Message& m, std::chrono::system_clock::time_point now) {
    std::string out;
    out += "MIME-Version: 1.0\r\n";
    out += "Date: " + common::timeText(now, "%a, %d %b %Y %H:%M:%S %z") + "\r\n";
    out += "Message-ID: " + messageID(m.from) + "\r\n";
    out += "From: \"Pantrovia No-Reply\" <" + m.from + ">\r\n";
    out += "To: " + m.to + "\r\n";
    if (!m.cc.empty()) out += "Cc: " + m.cc + "\r\n";
    out += "Subject: " + headerText(m.subject) + "\r\n";
    out += "Content-Type: text/html; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    out += "\r\n";
    out += quotedPrintable(m.html);
    if (!out.ends_with("\r\n")) out += "\r\n";
    return out;
}

common::Status sendMessage(const SmtpSettings& d, const Message& given) {
    Message m = given;
    for (std::string* a : {&m.from, &m.to, &m.cc}) *a = std::string(common::trimSpace(*a));
    // Addresses go into headers and SMTP commands: a line break or an angle
    // bracket in one would let its author add recipients or headers.
    for (const std::string* a : {&m.from, &m.to}) {
        if (auto st = checkAddress(*a); !st) return st;
    }
    if (!m.cc.empty()) {
        if (auto st = checkAddress(m.cc); !st) return st;
    }
    auto failure = [&](std::string_view detail) {
        return common::fail(common::ErrorKind::Unavailable, fmt::format("smtp {}:{}: {}", d.host, d.port, detail));
    };

    httpclient::initCurl();
    CURL* c = threadHandle();
    CurlPtr<CURLU> url(curl_url());
    if (!c || !url) return failure("out of memory");
    if (curl_url_set(url.get(), CURLUPART_SCHEME, d.implicitTLS ? "smtps" : "smtp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, hostForURL(d.host).c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(d.port).c_str(), 0) != CURLUE_OK) {
        return failure("invalid host or port");
    }

    curl_slist* rawRcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
    if (!m.cc.empty()) rawRcpt = curl_slist_append(rawRcpt, ("<" + m.cc + ">").c_str());
    CurlPtr<curl_slist> rcpt(rawRcpt);
    std::string from = "<" + m.from + ">";
    std::string message = composeMessage(m, std::chrono::system_clock::now());
    Upload upload{message};

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // mail goes straight to the server
    // A password never crosses the network in the clear: with a user name
    // and a server that is not this machine, TLS is required.
    bool credentials = !d.username.empty();
    long useSSL = d.implicitTLS || (credentials && !isLocalHost(d.host)) ? CURLUSESSL_ALL : CURLUSESSL_TRY;
    curl_easy_setopt(c, CURLOPT_USE_SSL, useSSL);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, d.caFile.c_str());
    if (credentials) {
        curl_easy_setopt(c, CURLOPT_USERNAME, d.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, d.password.c_str());
        // CRAM-MD5 when offered, else PLAIN, else LOGIN.
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(d.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    // The handle outlives this call: nothing of it may point here any more.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    metrics::OutboundRequest("smtp", rc == CURLE_OK);
    if (rc != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return {};
}

}  // namespace email
