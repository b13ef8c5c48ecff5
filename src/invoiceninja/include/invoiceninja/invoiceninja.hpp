#pragma once
// A small client of the Invoice Ninja REST API (version 1), holding only what
// the quote follow-up needs: find or create a requester's client record in
// the customers' client group, append dated notes to it, and create a draft
// quote with line items. Every request carries the caller's deadline.
//
// A Client is made per synchronisation (New) and used by one thread; what
// outlives it is Shared: the client-group cache and the locks that keep two
// concurrent synchronisations from creating the same group or the same
// client twice.
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "httpclient/httpclient.hpp"

namespace invoiceninja {

// The moment by which the caller needs the outcome.
using Deadline = httpclient::Deadline;

// The requester as the caller describes them.
struct ClientDetails {
    std::string Name;
    std::string Email;
    std::string Phone;
    std::string FoodBankName;
};

// One line of a quote; the price in cents.
struct LineItem {
    std::string ProductKey;
    std::string Notes;
    int64_t UnitPriceCents = 0;
    int64_t Quantity = 0;
};

// A contact of a client ("first_name", "last_name", "email", "phone").
struct inContact {
    std::string FirstName;
    std::string LastName;
    std::string Email;
    std::string Phone;
};

// A client ("id", "name", "private_notes", "group_settings_id", "contacts");
// empty values are left out of request bodies.
struct inClient {
    std::string ID;
    std::string Name;
    std::string PrivateNotes;
    std::string GroupSettingsID;
    std::vector<inContact> Contacts;
};

// A client group ("id", "name").
struct groupSettings {
    std::string ID;
    std::string Name;
};

// The created draft quote ("id", "number").
struct quoteResponse {
    std::string ID;
    std::string Number;
};

// A client found or created, and the error of placing it in the customers'
// group when that failed (the client exists all the same).
struct ResolvedClient {
    std::string ID;
    std::optional<common::Error> GroupError;
};

// An answer outside 2xx.
struct apiError {
    int StatusCode = 0;
    std::string Body;  // as read, at most 1 MiB
    std::string Path;  // without the base address

    // "invoice ninja PATH returned STATUS: BODY"
    std::string message() const;
    // 429 and every status from 500 on are worth one more attempt of a
    // request that can be repeated without harm.
    bool Retryable() const { return StatusCode == 429 || StatusCode >= 500; }
};

// The failure of one request: its error, and the answer outside 2xx when
// that is what failed.
struct requestError {
    common::Error error;
    std::optional<apiError> api;
};
// The apiError of a failed request, if that is what it was.
inline const std::optional<apiError>& asAPIError(const requestError& e) { return e.api; }
// The server surely did not act on the request: nothing of it was sent, or
// it answered 429.
inline bool surelyNotReceived(const requestError& e) {
    return e.api ? e.api->StatusCode == 429 : e.error.is(common::ErrorKind::NotSent);
}
// The request may have been acted on although it failed: it timed out or the
// connection broke after sending, or the server (or its proxy) answered 5xx.
inline bool mayHaveArrived(const requestError& e) {
    return e.api ? e.api->StatusCode >= 500 : e.error.is(common::ErrorKind::Timeout) || e.error.is(common::ErrorKind::Unavailable);
}

// Locks by key, held until a deadline at most; entries live only while used.
class KeyedLocks {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class KeyedLocks;
        Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        KeyedLocks* owner_;
        std::string key_;
    };
    // Waits for the key until the deadline (error of kind Timeout then).
    common::Result<Guard> lock(const std::string& key, Deadline deadline);

private:
    struct Entry;
    void release(const std::string& key);
    std::mutex mu_;
    std::condition_variable released_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// State shared by the synchronisations of one process.
struct Shared {
    // The id of the customers' client group per base address, filled after a
    // successful resolution and never refreshed.
    std::mutex groupCacheMu;
    std::map<std::string, std::string, std::less<>> groupCache;
    // First resolutions of the group of one base address wait for one
    // another, so the group is created at most once.
    KeyedLocks groupResolution;
    // Look-up and creation of the client of one e-mail address wait for one
    // another, so one client is created, not two.
    KeyedLocks clientResolution;
};

// The process's shared state.
Shared& processShared();

struct Options {
    // Limit of one request, connection and answer included.
    std::chrono::milliseconds timeout{15'000};
    Shared* shared = nullptr;  // null: processShared()
    // The clock of the note dates.
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// Answer of a 2xx request: decodes the body into the caller's record.
using Decoder = std::function<common::Status(const boost::json::value& body)>;

class Client {
public:
    Client(std::string baseURL, std::string token, Options options = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // The customers' client group: from the cache, else resolved.
    common::Result<std::string> ClientGroupID(Deadline ctx);
    // The first group of the first page named "Pantrovia Clients" (trimmed,
    // any letter case), else a newly created one.
    common::Result<std::string> resolveClientGroup(Deadline ctx);
    // The client with a contact of that e-mail address (trimmed, any letter
    // case) among the first page of matches; empty when none.
    common::Result<std::string> findClientByEmail(Deadline ctx, std::string_view email);
    // Finds the requester's client and places it in the customers' group, or
    // creates it there.
    common::Result<ResolvedClient> FindOrCreateClient(Deadline ctx, const ClientDetails& details);
    // Adds a dated entry to the client's private notes, after a blank line.
    common::Status AppendClientPrivateNotes(Deadline ctx, const std::string& clientID, std::string_view block);
    // Creates a draft quote (never sent from here).
    common::Result<quoteResponse> CreateDraftQuote(Deadline ctx, const std::string& clientID,
                                                   const std::vector<LineItem>& items, const std::string& terms,
                                                   const std::string& publicNotes);
    // Where staff open the quote: BASE/quotes/ID.
    std::string QuoteURL(std::string_view quoteID) const;

    // One request: the API headers, at most 1 MiB of the answer read, a 2xx
    // body decoded by answer when given, any other status an apiError (kind
    // ApiStatus).
    std::expected<void, requestError> do_(Deadline ctx, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, const Decoder* answer);
    // do_, and once more at once when the first attempt failed and a second
    // one cannot do harm: a GET or PUT for any reason other than a status
    // that is not worth repeating; a POST only when the first surely did not
    // reach the server (see post), since a POST that arrived created
    // something already.
    common::Status doWithRetry(Deadline ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body, const Decoder* answer);
    // A POST, sent once more at once only when the first attempt surely did
    // not reach the server: nothing of it was written, or the answer was 429
    // (refused before any work).
    std::expected<void, requestError> post(Deadline ctx, std::string_view path, const std::string& body,
                                           const Decoder* answer);

    const std::string& baseURL() const { return baseURL_; }

private:
    Shared& shared();
    std::string baseURL_;
    std::string token_;
    Options options_;
    std::unique_ptr<httpclient::Session> http_;
};

// A client from the settings, or none when the integration is not
// configured: an empty token or base address (after trimming), or a token
// that still begins with CHANGEME. One trailing "/" of the base address goes.
std::optional<Client> New(std::string_view token, std::string_view baseURL, Options options = {});
// New with INVOICE_NINJA_API_TOKEN and INVOICE_NINJA_BASE_URL.
std::optional<Client> New(Options options = {});

// Cents as an amount with two decimals: 150000 -> "1500.00", -250 -> "-2.50".
std::string formatCentsAsAmount(int64_t cents);
// The first text that is not empty after trimming, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The first word (run of non-blank characters); empty when none.
std::string firstWord(std::string_view s);
// The words after the first, joined with one blank.
std::string remainingWords(std::string_view s);

}  // namespace invoiceninja
