#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/background.hpp"
#include "common/env.hpp"
#include "logging/logger.hpp"
#include "newsletter.hpp"
#include "newsletter/http.hpp"
#include "server/failure.hpp"

namespace newsletter {
namespace {

// Mailchimp calls the webhook at an address that carries the shared secret as
// the query parameter "secret". The setting is read on every request; with no
// secret configured every request is refused. Both texts are hashed first so
// that the comparison takes the same time whatever they hold.
bool presentsWebhookSecret(const server::Context& c) {
    std::string expected = common::getEnv("MAILCHIMP_WEBHOOK_SECRET");
    auto presented = c.query("secret");
    if (expected.empty() || !presented) return false;
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    if (EVP_Digest(expected.data(), expected.size(), a, &la, EVP_sha256(), nullptr) != 1) return false;
    if (EVP_Digest(presented->data(), presented->size(), b, &lb, EVP_sha256(), nullptr) != 1) return false;
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

server::Outcome signupForNewsletter(server::Context& c) {
    auto signup = readNewsletter(c.body());
    if (!signup) return server::fail(400, "Error parsing newsletter signup. Error {}\n", signup.error());
    if (auto st = SaveNewsletter_DB(*signup); !st) {
        return server::fail(500, "Error saving newsletter signup. Error {}\n", st.error());
    }
    signup->Active = true;
    common::runInBackground([n = std::move(*signup)] { SyncSubscriber(n); });
    c.respond(200, "", "");
    return {};
}

server::Outcome handleMailchimpWebhook(server::Context& c) {
    if (!presentsWebhookSecret(c)) return server::refuse(401);
    // Mailchimp retries a callback that is not answered 200, so every outcome
    // below, failures included, is answered 200.
    if (c.postForm("type") == "unsubscribe") {
        std::string email = c.postForm("data[email]").value_or("");
        if (email.empty()) {
            logging::Printf("Mailchimp webhook: received unsubscribe event with no email, ignoring");
        } else if (auto st = SetNewsletterInactive_DB(email); !st) {
            logging::Printf("Mailchimp webhook: error setting {} inactive in DB: {}\n", email, st.error());
        } else {
            logging::Printf("Mailchimp webhook: unsubscribed {}\n", email);
        }
    }
    c.respond(200, "", "");
    return {};
}

server::Outcome verifyMailchimpWebhook(server::Context& c) {
    if (!presentsWebhookSecret(c)) return server::refuse(401);
    c.respond(200, "", "");
    return {};
}

}  // namespace

void SignupForNewsletter_HTTP(server::Context& c) { server::answer(c, signupForNewsletter(c)); }
void HandleMailchimpWebhook(server::Context& c) { server::answer(c, handleMailchimpWebhook(c)); }
void VerifyMailchimpWebhook_HTTP(server::Context& c) { server::answer(c, verifyMailchimpWebhook(c)); }

}  // namespace newsletter
