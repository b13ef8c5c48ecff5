// The push of one contact to the Mailchimp audience (members endpoint of the
// Marketing API, version 3.0).
#include <openssl/evp.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "httpclient/httpclient.hpp"
#include "logging/logger.hpp"
#include "newsletter.hpp"

namespace newsletter {
namespace {

constexpr std::chrono::milliseconds kMailchimpTimeout{10'000};

}  // namespace

// StatusIfNew keeps its default "subscribed"; only Status follows Active. The address goes in as
// typed, since lower-casing matters for the hash alone.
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

// Every way out that is not a success writes a log line and returns; nothing is retried and the
// caller learns nothing. The settings are checked first, so an unconfigured service sends no
// request.
void syncSubscriber(const Newsletter& n, std::chrono::milliseconds timeout) {
    std::string apiKey = common::getEnv("MAILCHIMP_API_KEY");
    std::string listID = common::getEnv("MAILCHIMP_LIST_ID");
    if (apiKey.empty() || listID.empty()) {
        logging::Printf("Mailchimp sync skipped: MAILCHIMP_API_KEY or MAILCHIMP_LIST_ID not set");
        return;
    }
    // The data centre is what follows the last dash: a key ending in "-us19" leads to the host
    // us19.api.mailchimp.com. A key without a dash is refused even when MAILCHIMP_API_BASE_URL
    // makes the host name unnecessary.
    size_t dash = apiKey.rfind('-');
    if (dash == std::string::npos) {
        logging::Printf("Mailchimp sync error: API key format invalid, expected a suffix like -us19");
        return;
    }
    std::string dataCenter = apiKey.substr(dash + 1);

    // JSON writing cannot fail: invalid UTF-8 is written as U+FFFD.
    std::string body = toJson(buildMailchimpPayload(n));
    std::string hash = subscriberHash(n.Email);

    std::string base = common::getEnv("MAILCHIMP_API_BASE_URL");
    if (base.empty()) base = "https://" + dataCenter + ".api.mailchimp.com";
    // One trailing slash is removed because the path added next begins with its own.
    if (base.ends_with('/')) base.pop_back();
    std::string url = base + "/3.0/lists/" + listID + "/members/" + hash;

    // Without a hash the URL would end in "/members/" and name no single contact, so the push
    // stops here.
    if (hash.empty()) {
        logging::Printf("Mailchimp sync error creating request: {}\n", "MD5 is not available");
        return;
    }
    httpclient::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {"Content-Type: application/json"};
    request.body = std::move(body);
    // Mailchimp's basic authentication accepts any user name; the API key as the password is what
    // identifies the account.
    request.user = "anystring";
    request.password = apiKey;
    request.timeout = timeout;
    request.target = "mailchimp";
    auto answer = httpclient::perform(request);
    if (!answer) {
        // An error of kind Parse is logged as a request that could not be built, any other kind as
        // one that failed while running.
        const char* step = answer.error().is(common::ErrorKind::Parse) ? "creating" : "executing";
        logging::Printf("Mailchimp sync error {} request: {}\n", step, answer.error());
        return;
    }
    if (answer->status >= 200 && answer->status <= 299) {
        logging::Printf("Mailchimp sync successful for {} (status: {})\n", n.Email, answer->statusText());
    } else {
        logging::Printf("Mailchimp sync non-2xx response {}: {}\n", answer->status, answer->body);
    }
}

}  // namespace newsletter
