/*
 * Sends JSON requests to an Invoice Ninja server and decides which failures are worth a second
 * attempt. do_ performs one request and sorts the outcome into success, an apiError, or an error
 * without one; post and doWithRetry build on that distinction. KeyedLocks makes threads that work
 * on the same key take turns. New builds a Client only when token and base address are set, and
 * small helpers format amounts and split text into words.
 */
#include "invoiceninja/invoiceninja.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace invoiceninja {
namespace {

// 1,048,576 bytes. The session cuts a longer answer there without an error, so its JSON normally
// fails to parse.
constexpr size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

std::string apiError::message() const { return fmt::format("invoice ninja {} returned {}: {}", Path, StatusCode, Body); }

// A key's lock is a flag under the map's mutex, waited for on a condition
// variable: the wait honours the caller's deadline, and every lock and
// unlock is a plain mutex operation that the thread sanitizer follows.
struct KeyedLocks::Entry {
    bool held = false;
    // With a holder and one waiter this is 2; the holder's release lowers it to 1 and the entry
    // stays for the waiter, whose own release erases it.
    int users = 0;  // the holder and the waiters
};

common::Result<KeyedLocks::Guard> KeyedLocks::lock(const std::string& key, Deadline deadline) {
    std::unique_lock lk(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    std::shared_ptr<Entry> entry = slot;
    ++entry->users;
    auto free = [&] { return !entry->held; };
    bool got = true;
    // No deadline means a plain wait, without handing the largest time point to wait_until. A free
    // key is granted even when the deadline has passed, because the condition is tested first.
    if (deadline == Deadline::max()) released_.wait(lk, free);
    else got = released_.wait_until(lk, deadline, free);
    if (!got) {
        if (--entry->users == 0) entries_.erase(key);
        return common::fail(common::ErrorKind::Timeout, "context deadline exceeded");
    }
    entry->held = true;
    return Guard(this, key);
}

void KeyedLocks::release(const std::string& key) {
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        it->second->held = false;
        if (--it->second->users == 0) entries_.erase(it);
    }
    // All keys share one condition variable, so notify_one could wake a waiter for another key and
    // leave the right one asleep.
    released_.notify_all();
}

KeyedLocks::Guard::~Guard() {
    // A moved-from guard has no owner, so the key is released only once.
    if (owner_) owner_->release(key_);
}

Shared& processShared() {
    static Shared* s = new Shared();  // used by background tasks until the process ends
    return *s;
}

Client::Client(std::string baseURL, std::string token, Options options)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      options_(std::move(options)),
      http_(std::make_unique<httpclient::Session>()) {}
// A moved-from client has no session and must not send requests.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Shared& Client::shared() { return options_.shared ? *options_.shared : processShared(); }

std::string Client::QuoteURL(std::string_view quoteID) const { return fmt::format("{}/quotes/{}", baseURL_, quoteID); }

std::expected<void, requestError> Client::do_(Deadline ctx, std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body, const Decoder* answer) {
    httpclient::Request req;
    req.method = std::string(method);
    req.url = baseURL_ + std::string(path);
    req.headers = {"X-API-TOKEN: " + token_, "X-Requested-With: XMLHttpRequest", "Accept: application/json"};
    if (body) req.headers.push_back("Content-Type: application/json");
    req.body = body;
    req.timeout = options_.timeout;
    req.deadline = ctx;
    req.maxBody = kMaxAnswerBytes;
    req.target = "invoice_ninja";
    auto res = http_->perform(req);
    // Without an apiError, the kind of the error alone tells post whether the request was sent.
    if (!res) return std::unexpected(requestError{res.error(), std::nullopt});
    if (res->status >= 200 && res->status <= 299) {
        if (!answer) return {};
        boost::system::error_code ec;
        boost::json::value root = boost::json::parse(res->body, ec);
        // The server has answered by now, so post does not repeat a request whose answer cannot be
        // parsed.
        if (ec) return std::unexpected(requestError{common::Error(common::ErrorKind::Parse, ec.message()), std::nullopt});
        if (auto st = (*answer)(root); !st) return std::unexpected(requestError{st.error(), std::nullopt});
        return {};
    }
    apiError api{static_cast<int>(res->status), std::move(res->body), std::string(path)};
    // Built first, because api is moved from in the next statement.
    common::Error err(common::ErrorKind::ApiStatus, api.message());
    return std::unexpected(requestError{std::move(err), std::move(api)});
}

std::expected<void, requestError> Client::post(Deadline ctx, std::string_view path, const std::string& body,
                                               const Decoder* answer) {
    auto first = do_(ctx, "POST", path, body, answer);
    // So 429 is repeated and 503 is not, unlike for the other methods in doWithRetry.
    if (first || !surelyNotReceived(first.error())) return first;
    return do_(ctx, "POST", path, body, answer);
}

common::Status Client::doWithRetry(Deadline ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body, const Decoder* answer) {
    if (method == "POST") {
        auto posted = post(ctx, path, body.value_or(""), answer);
        if (!posted) return common::fail(std::move(posted.error().error));
        return {};
    }
    auto first = do_(ctx, method, path, body, answer);
    if (first) return {};
    // 404 ends here, 503 goes on. Errors without an apiError, a Parse error included, are repeated
    // too, and the second attempt's error is the one reported.
    if (const auto& api = asAPIError(first.error()); api && !api->Retryable()) return common::fail(first.error().error);
    auto second = do_(ctx, method, path, body, answer);
    if (second) return {};
    return common::fail(std::move(second.error().error));
}

std::optional<Client> New(std::string_view token, std::string_view baseURL, Options options) {
    std::string_view t = common::trimSpace(token);
    std::string_view b = common::trimSpace(baseURL);
    if (t.empty() || b.empty() || t.starts_with("CHANGEME")) return std::nullopt;
    // QuoteURL puts its own slash after the base.
    if (b.ends_with('/')) b.remove_suffix(1);
    return Client(std::string(b), std::string(t), std::move(options));
}

std::optional<Client> New(Options options) {
    return New(common::getEnv("INVOICE_NINJA_API_TOKEN"), common::getEnv("INVOICE_NINJA_BASE_URL"), std::move(options));
}

std::string formatCentsAsAmount(int64_t cents) {
    const char* sign = cents < 0 ? "-" : "";
    // Negating as unsigned also works for the smallest int64_t, which has no positive counterpart.
    // The sign is kept apart because -5 / 100 is 0: -5 gives "-0.05".
    uint64_t abs = cents < 0 ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    return fmt::format("{}{}.{:02}", sign, abs / 100, abs % 100);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        auto trimmed = common::trimSpace(t);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

std::string firstWord(std::string_view s) {
    auto words = common::fields(s);
    return words.empty() ? std::string() : std::string(words.front());
}

std::string remainingWords(std::string_view s) {
    auto words = common::fields(s);
    std::string out;
    // "a  b   c" gives "b c"; a single word or none gives an empty text.
    for (size_t i = 1; i < words.size(); ++i) {
        if (i > 1) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace invoiceninja
