// The push of one contact to the Mailchimp audience (members endpoint of the
// Marketing API, version 3.0).
#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "newsletter/newsletter.hpp"

namespace newsletter {
namespace {

constexpr std::chrono::milliseconds kMailchimpTimeout{10'000};

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrase of a success status, for answers that carry none (HTTP/2).
std::string_view successReason(long code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        default: return "";
    }
}

struct Answer {
    long code = 0;
    std::string statusLine;  // the status line after the protocol, e.g. "200 OK"
    std::string body;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Answer*>(user)->body.append(data, size * n);
    return size * n;
}

// Keeps the text after the protocol of the last status line (interim answers
// come first).
size_t collectStatus(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        static_cast<Answer*>(user)->statusLine = std::string(rest);
    }
    return size * n;
}

// The status as a person reads it: code and reason phrase.
std::string statusText(const Answer& a) {
    if (a.statusLine.find(' ') != std::string::npos) return a.statusLine;
    std::string code = std::to_string(a.code);
    std::string_view reason = successReason(a.code);
    return reason.empty() ? code : code + " " + std::string(reason);
}

}  // namespace

mailchimpPayload buildMailchimpPayload(const Newsletter& n) {
    mailchimpPayload p;
    p.EmailAddress = n.Email;
    p.Status = n.Active ? "subscribed" : "unsubscribed";
    p.MergeFields = mailchimpMergeFields{n.FirstName, n.LastName, n.Organization};
    return p;
}

std::string toJson(const mailchimpPayload& p) {
    common::JsonWriter w;
    w.beginObject();
    w.field("email_address", p.EmailAddress);
    w.field("status_if_new", p.StatusIfNew);
    w.field("status", p.Status);
    w.key("merge_fields").beginObject();
    w.field("FNAME", p.MergeFields.FirstName);
    w.field("LNAME", p.MergeFields.LastName);
    w.field("ORG", p.MergeFields.Organization);
    w.endObject();
    w.endObject();
    return w.take();
}

std::string subscriberHash(std::string_view email) {
    std::string lower = common::toLower(email);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(lower.data(), lower.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    return common::hexEncode(digest, len);
}

void SyncSubscriber(const Newsletter& n) { syncSubscriber(n, kMailchimpTimeout); }

void syncSubscriber(const Newsletter& n, std::chrono::milliseconds timeout) {
    std::string apiKey = common::getEnv("MAILCHIMP_API_KEY");
    std::string listID = common::getEnv("MAILCHIMP_LIST_ID");
    if (apiKey.empty() || listID.empty()) {
        foodbankLogging::Printf("Mailchimp sync skipped: MAILCHIMP_API_KEY or MAILCHIMP_LIST_ID not set");
        return;
    }
    size_t dash = apiKey.rfind('-');
    if (dash == std::string::npos) {
        foodbankLogging::Printf("Mailchimp sync error: API key format invalid, expected a suffix like -us19");
        return;
    }
    std::string dataCenter = apiKey.substr(dash + 1);

    // JSON writing cannot fail: invalid UTF-8 is written as U+FFFD.
    std::string body = toJson(buildMailchimpPayload(n));
    std::string hash = subscriberHash(n.Email);

    std::string base = common::getEnv("MAILCHIMP_API_BASE_URL");
    if (base.empty()) base = "https://" + dataCenter + ".api.mailchimp.com";
    if (base.ends_with('/')) base.pop_back();
    std::string url = base + "/3.0/lists/" + listID + "/members/" + hash;

    if (hash.empty()) {
        foodbankLogging::Printf("Mailchimp sync error creating request: {}\n", "MD5 is not available");
        return;
    }
    initCurlOnce();
    CurlPtr<CURL> h(curl_easy_init());
    CurlPtr<CURLU> parsed(curl_url());
    if (!h || !parsed) {
        foodbankLogging::Printf("Mailchimp sync error creating request: {}\n", "out of memory");
        return;
    }
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        foodbankLogging::Printf("Mailchimp sync error creating request: parse {}: {}\n", common::quote(url),
                                curl_url_strerror(rc));
        return;
    }
    curl_slist* rawHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");  // send the body at once, no 100-continue round trip
    CurlPtr<curl_slist> headers(rawHeaders);

    Answer answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, "anystring");
    curl_easy_setopt(c, CURLOPT_PASSWORD, apiKey.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);

    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
        foodbankLogging::Printf("Mailchimp sync error executing request: Put {}: {}\n", common::quote(url),
                                errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.code);
    if (answer.code >= 200 && answer.code <= 299) {
        foodbankLogging::Printf("Mailchimp sync successful for {} (status: {})\n", n.Email, statusText(answer));
    } else {
        foodbankLogging::Printf("Mailchimp sync non-2xx response {}: {}\n", answer.code, answer.body);
    }
}

}  // namespace newsletter
