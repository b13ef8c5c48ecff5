// The Invoice Ninja operations of the quote follow-up and their JSON.
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "invoiceninja/invoiceninja.hpp"

namespace invoiceninja {
namespace {

namespace json = common::json;
using boost::json::value;

// Serves both sides of resolveClientGroup: the name looked for among the existing groups and the
// name given to a group that has to be created.
constexpr std::string_view kGroupName = "Pantrovia Clients";

// --- reading answers: {"data": ...}; keys not listed are ignored --------

// Calls fill with the value under "data" (absent or null: not called).
template <class F>
common::Status withData(const value& root, std::string_view record, F&& fill) {
    // Success without a call to fill means "nothing to read": the target keeps what the caller put
    // there, which is why the decoders below reset their target before they call this.
    if (root.is_null()) return {};
    if (!root.is_object()) return common::fail(json::typeError(root, record, "object"));
    const value* data = json::find(root.as_object(), "data");
    if (!data || data->is_null()) return {};
    return fill(*data);
}

// A null contact is accepted and leaves c as it was; any other value that is not an object is a
// type error. The first field that cannot be read ends the reading, so c may be partly filled on
// failure.
common::Status readContact(const value& v, inContact& c) {
    if (v.is_null()) return {};
    if (!v.is_object()) return common::fail(json::typeError(v, "contacts", "inContact"));
    const auto& o = v.as_object();
    // Pairs each JSON key with the address of the member it fills, so a new text field needs one
    // more pair here and a matching line in writeClient.
    for (auto [key, out] : {std::pair{"first_name", &c.FirstName}, std::pair{"last_name", &c.LastName},
                            std::pair{"email", &c.Email}, std::pair{"phone", &c.Phone}}) {
        if (auto st = json::getString(o, key, *out); !st) return st;
    }
    return {};
}

// Contacts are appended to c, not replaced, so c has to be fresh: readList passes a new item for
// each element and the single-client decoders assign {} first.
common::Status readClient(const value& v, inClient& c) {
    if (v.is_null()) return {};
    if (!v.is_object()) return common::fail(json::typeError(v, "data", "inClient"));
    const auto& o = v.as_object();
    for (auto [key, out] : {std::pair{"id", &c.ID}, std::pair{"name", &c.Name}, std::pair{"private_notes", &c.PrivateNotes},
                            std::pair{"group_settings_id", &c.GroupSettingsID}}) {
        if (auto st = json::getString(o, key, *out); !st) return st;
    }
    const value* contacts = json::find(o, "contacts");
    // A client without contacts is valid and keeps an empty list. Only a value that is present,
    // not null and not an array is refused.
    if (!contacts || contacts->is_null()) return {};
    if (!contacts->is_array()) return common::fail(json::typeError(*contacts, "contacts", "[]inContact"));
    for (const auto& e : contacts->as_array()) {
        inContact contact;
        if (auto st = readContact(e, contact); !st) return st;
        c.Contacts.push_back(std::move(contact));
    }
    return {};
}

common::Status readGroup(const value& v, groupSettings& g) {
    if (v.is_null()) return {};
    if (!v.is_object()) return common::fail(json::typeError(v, "data", "groupSettings"));
    if (auto st = json::getString(v.as_object(), "id", g.ID); !st) return st;
    return json::getString(v.as_object(), "name", g.Name);
}

// Reads each array element into a new T through read and appends it to out. The first bad element
// fails the whole list, and the items before it stay in out. The type argument only serves the
// error text.
template <class T, class Read>
common::Status readList(const value& v, std::vector<T>& out, std::string_view type, Read read) {
    if (!v.is_array()) return common::fail(json::typeError(v, "data", type));
    for (const auto& e : v.as_array()) {
        T item;
        if (auto st = read(e, item); !st) return st;
        out.push_back(std::move(item));
    }
    return {};
}

// --- writing request bodies ---------------------------------------------

void writeClient(common::JsonWriter& w, const inClient& c) {
    // Writes only the members that hold something, so one struct serves for creating and for
    // partial updates: with just GroupSettingsID set to "g1" the body is
    // {"group_settings_id":"g1"}. It follows that this function cannot send an empty string to
    // blank a field.
    w.beginObject();
    if (!c.ID.empty()) w.field("id", c.ID);
    if (!c.Name.empty()) w.field("name", c.Name);
    if (!c.PrivateNotes.empty()) w.field("private_notes", c.PrivateNotes);
    if (!c.GroupSettingsID.empty()) w.field("group_settings_id", c.GroupSettingsID);
    if (!c.Contacts.empty()) {
        w.key("contacts").beginArray();
        for (const auto& ct : c.Contacts) {
            w.beginObject();
            if (!ct.FirstName.empty()) w.field("first_name", ct.FirstName);
            if (!ct.LastName.empty()) w.field("last_name", ct.LastName);
            if (!ct.Email.empty()) w.field("email", ct.Email);
            if (!ct.Phone.empty()) w.field("phone", ct.Phone);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
}

std::string clientBody(const inClient& c) {
    common::JsonWriter w;
    writeClient(w, c);
    return w.take();
}

// An id from an answer, made safe to use as one path segment.
std::string pathSegment(std::string_view id) {
    std::string out = common::queryEscape(id);
    // In a path a '+' stands for itself and not for a space, so escaped text such as "a+b" becomes
    // "a%20b". The inserted text has no '+', so searching on from the same position ends.
    for (size_t i = 0; (i = out.find('+', i)) != std::string::npos;) out.replace(i, 1, "%20");
    return out;
}

}  // namespace

// Looks in the cache, waits for the lock of this base URL, looks again, and only then asks the
// server. Errors are returned but not cached, so a later call tries again.
common::Result<std::string> Client::ClientGroupID(Deadline ctx) {
    Shared& s = shared();
    // Returns a copy made under the mutex, so the caller holds no reference into the shared map
    // once the lock is released.
    auto cached = [&]() -> std::optional<std::string> {
        std::lock_guard lk(s.groupCacheMu);
        auto it = s.groupCache.find(baseURL_);
        if (it == s.groupCache.end()) return std::nullopt;
        return it->second;
    };
    if (auto id = cached()) return *id;
    // The first resolution for this address runs alone; those that waited
    // for it find its result in the cache.
    auto guard = s.groupResolution.lock(baseURL_, ctx);
    if (!guard) return common::fail(guard.error());
    if (auto id = cached()) return *id;
    auto id = resolveClientGroup(ctx);
    if (!id) return id;
    // The cache mutex is taken only after the requests are done, so lookups for other addresses
    // are not held up by the network. The resolution guard is still held here, so the next waiter
    // finds the id on its second look.
    std::lock_guard lk(s.groupCacheMu);
    s.groupCache[baseURL_] = *id;
    return id;
}

// Lists the groups and returns the id of the first one that matches, or creates the group when
// none does. It neither reads nor fills the cache; ClientGroupID does that and keeps calls for one
// address from running side by side.
common::Result<std::string> Client::resolveClientGroup(Deadline ctx) {
    std::vector<groupSettings> groups;
    Decoder readGroups = [&](const value& root) {
        // readList appends, so without this a second run of the decoder would add to the entries
        // of the first.
        groups.clear();
        return withData(root, "groupSettingsListResponse",
                        [&](const value& d) { return readList(d, groups, "[]groupSettings", readGroup); });
    };
    if (auto st = doWithRetry(ctx, "GET", "/api/v1/group_settings?per_page=200", std::nullopt, &readGroups); !st) {
        return common::fail(st.error());
    }
    for (const auto& g : groups) {
        // Letter case and surrounding spaces are ignored, so a group whose name differs only in
        // those is reused instead of created a second time.
        if (common::equalFold(common::trimSpace(g.Name), kGroupName)) return g.ID;
    }

    groupSettings created;
    Decoder readCreated = [&](const value& root) {
        created = {};
        return withData(root, "groupSettingsResponse", [&](const value& d) { return readGroup(d, created); });
    };
    common::JsonWriter w;
    w.beginObject().field("name", kGroupName).endObject();
    if (auto st = doWithRetry(ctx, "POST", "/api/v1/group_settings", w.take(), &readCreated); !st) {
        return common::fail(st.error());
    }
    return created.ID;
}

// An empty string as the result means that no client matched, which is not an error; a blank email
// gives the same answer without a request.
common::Result<std::string> Client::findClientByEmail(Deadline ctx, std::string_view email) {
    std::string_view wanted = common::trimSpace(email);
    if (wanted.empty()) return std::string();
    std::vector<inClient> clients;
    Decoder readClients = [&](const value& root) {
        clients.clear();
        return withData(root, "clientListResponse",
                        [&](const value& d) { return readList(d, clients, "[]inClient", readClient); });
    };
    // Escaping keeps characters such as '&' or '+' in the address part of the filter value instead
    // of letting them change the query.
    std::string path = "/api/v1/clients?per_page=50&filter=" + common::queryEscape(wanted);
    if (auto st = doWithRetry(ctx, "GET", path, std::nullopt, &readClients); !st) return common::fail(st.error());
    for (const auto& c : clients) {
        for (const auto& contact : c.Contacts) {
            // The server's filter only narrows the list. The id is taken only when a whole contact
            // address is equal, apart from case and outer spaces, so a longer address that merely
            // contains the wanted one is passed over.
            if (common::equalFold(common::trimSpace(contact.Email), wanted)) return c.ID;
        }
    }
    return std::string();
}

// A failure to get the group does not stop the work: it is kept in groupError and handed back
// beside the client id. An error result is returned only when the lock, the look-up or the
// creation fails.
common::Result<ResolvedClient> Client::FindOrCreateClient(Deadline ctx, const ClientDetails& d) {
    std::optional<common::Error> groupError;
    std::string groupID;
    if (auto g = ClientGroupID(ctx)) groupID = *g;
    else groupError = g.error();

    // Two follow-ups of one address must not both miss the look-up and each
    // create a client.
    std::string key = baseURL_ + "\n" + common::toLower(common::trimSpace(d.Email));
    // The key folds case and outer spaces much as findClientByEmail does, so two spellings of one
    // address share a lock. The guard lives until the function returns and so covers the look-up,
    // the POST and any second attempt.
    auto guard = shared().clientResolution.lock(key, ctx);
    if (!guard) return common::fail(guard.error());

    auto existing = findClientByEmail(ctx, d.Email);
    if (!existing) return common::fail(existing.error());
    if (!existing->empty()) {
        // Without a group id there is nothing to assign, so the client is returned as found,
        // together with groupError.
        if (!groupID.empty()) {
            inClient update;
            update.GroupSettingsID = groupID;
            if (auto st = doWithRetry(ctx, "PUT", "/api/v1/clients/" + pathSegment(*existing), clientBody(update), nullptr);
                !st) {
                // The client is known even though its group could not be set, so its id is still
                // returned and the failed update is reported beside it.
                return ResolvedClient{*existing, st.error()};
            }
        }
        return ResolvedClient{*existing, groupError};
    }

    inClient fresh;
    // The first text that is not empty names the client: with no food bank name and the name "Ann
    // Lee", the client is called "Ann Lee".
    fresh.Name = firstNonEmpty({d.FoodBankName, d.Name, d.Email});
    // May be empty after a group failure; writeClient then leaves the field out and the client is
    // created without it.
    fresh.GroupSettingsID = groupID;
    fresh.Contacts.push_back(inContact{firstWord(d.Name), remainingWords(d.Name), d.Email, d.Phone});
    inClient created;
    Decoder readCreated = [&](const value& root) {
        created = {};
        return withData(root, "clientResponse", [&](const value& v) { return readClient(v, created); });
    };
    const std::string body = clientBody(fresh);
    auto posted = post(ctx, "/api/v1/clients", body, &readCreated);
    // Only a failure that leaves the outcome open leads to the second look-up. Any other failure
    // goes straight to the error return below.
    if (!posted && mayHaveArrived(posted.error())) {
        // The client may exist now although the answer did not say so: a
        // second POST would make a duplicate, so look again first.
        auto again = findClientByEmail(ctx, d.Email);
        // With the look-up failing too, it stays unknown whether the client exists, so nothing is
        // sent again and the error of the POST is returned, not that of the look-up.
        if (!again) return common::fail(std::move(posted.error().error));
        if (!again->empty()) return ResolvedClient{*again, groupError};
        // The look-up found no client, so the same body is sent once more. The outcome of this
        // attempt is final.
        posted = do_(ctx, "POST", "/api/v1/clients", body, &readCreated);
    }
    if (!posted) return common::fail(std::move(posted.error().error));
    return ResolvedClient{created.ID, groupError};
}

// Adds to the notes by reading the client and writing the whole text back. A blank block succeeds
// without any request, and a failed read returns before the PUT.
common::Status Client::AppendClientPrivateNotes(Deadline ctx, const std::string& clientID, std::string_view block) {
    std::string_view trimmed = common::trimSpace(block);
    if (trimmed.empty()) return {};
    inClient current;
    Decoder readCurrent = [&](const value& root) {
        current = {};
        return withData(root, "clientResponse", [&](const value& v) { return readClient(v, current); });
    };
    std::string path = "/api/v1/clients/" + pathSegment(clientID);
    if (auto st = doWithRetry(ctx, "GET", path, std::nullopt, &readCurrent); !st) return st;

    // options_.now, when set, replaces the system clock, which lets the time stamp be fixed.
    auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
    std::string entry = fmt::format("[{}] {}", common::timeText(now, "%Y-%m-%d %H:%M %Z"), trimmed);
    // Existing notes are kept unchanged, with an empty line before the new entry: "A" and "B"
    // become "A\n\nB". Notes of spaces only count as empty and are replaced.
    std::string notes = common::trimSpace(current.PrivateNotes).empty() ? entry : current.PrivateNotes + "\n\n" + entry;
    common::JsonWriter w;
    w.beginObject().field("private_notes", notes).endObject();
    return doWithRetry(ctx, "PUT", path, w.take(), nullptr);
}

common::Result<quoteResponse> Client::CreateDraftQuote(Deadline ctx, const std::string& clientID,
                                                       const std::vector<LineItem>& items, const std::string& terms,
                                                       const std::string& publicNotes) {
    common::JsonWriter w;
    w.beginObject();
    w.field("client_id", clientID);
    w.key("line_items").beginArray();
    // Without items the body still carries "line_items" as an empty array. Quantity goes out as a
    // JSON string, so 3 is sent as "3".
    for (const auto& item : items) {
        w.beginObject();
        if (!item.ProductKey.empty()) w.field("product_key", item.ProductKey);
        if (!item.Notes.empty()) w.field("notes", item.Notes);
        w.field("cost", formatCentsAsAmount(item.UnitPriceCents));
        w.field("quantity", std::to_string(item.Quantity));
        w.field("type_id", "1");
        w.endObject();
    }
    w.endArray();
    // Trimming only decides whether the field is sent; the text itself goes out with its spaces
    // and line breaks untouched.
    if (!common::trimSpace(terms).empty()) w.field("terms", terms);
    if (!common::trimSpace(publicNotes).empty()) w.field("public_notes", publicNotes);
    w.endObject();

    quoteResponse created;
    Decoder readCreated = [&](const value& root) {
        created = {};
        return withData(root, "quoteResponse", [&](const value& d) -> common::Status {
            // withData has already let a null pass, leaving ID and Number empty, so this refuses
            // only real values of another type.
            if (!d.is_object()) return common::fail(json::typeError(d, "data", "quoteData"));
            if (auto st = json::getString(d.as_object(), "id", created.ID); !st) return st;
            return json::getString(d.as_object(), "number", created.Number);
        });
    };
    if (auto st = doWithRetry(ctx, "POST", "/api/v1/quotes", w.take(), &readCreated); !st) return common::fail(st.error());
    return created;
}

}  // namespace invoiceninja
