/*
 * Answers API requests from groups, clients and quotes held in memory, so a test can both seed the
 * state and inspect what the service changed. The HTTP server passes each request to handle, which
 * first looks for a matching script and otherwise calls carryOut to check the token, route by path
 * and method, and change the state. A script either replaces the answer outright or only delays
 * the usual one. Tests and requests share the state under mu_, which handle holds for its whole
 * run. One counter supplies the ids of all three kinds of record.
 */
#include "support/fake_invoiceninja.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "server/form.hpp"

namespace testsupport {
namespace {

namespace bj = boost::json;

// A missing key and a value that is not a string both give "", so callers that must tell absent
// from empty check contains first.
std::string str(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

FakeAnswer ok(const bj::value& data, int status = 200) {
    bj::object o;
    o["data"] = data;
    return {status, status == 200 ? "OK" : "Created", bj::serialize(o)};
}

FakeAnswer notFound() { return {404, "Not Found", R"({"message":"Record not found"})"}; }

}  // namespace

FakeInvoiceNinja::FakeInvoiceNinja(std::string token) : token_(std::move(token)) {
    // The handler captures this, so it is installed only in the constructor body, once the mutex
    // and the lists exist.
    http_.handleWith([this](const RecordedRequest& r) { return handle(r); });
}

std::string FakeInvoiceNinja::addGroup(const std::string& name) {
    std::lock_guard lk(mu_);
    // The counter is shared with clients and quotes: a group added first and a client after it get
    // grp1 and cli2.
    std::string id = "grp" + std::to_string(nextID_++);
    groups_.emplace_back(id, name);
    return id;
}

std::string FakeInvoiceNinja::addClient(Client c) {
    std::lock_guard lk(mu_);
    // Replaces any id the caller filled in; the returned one is the id to use in requests.
    c.id = "cli" + std::to_string(nextID_++);
    clients_.push_back(c);
    return c.id;
}

std::vector<std::pair<std::string, std::string>> FakeInvoiceNinja::groups() const {
    // The list is copied under the lock, so a test can go through the result while further
    // requests change the original.
    std::lock_guard lk(mu_);
    return groups_;
}
std::vector<FakeInvoiceNinja::Client> FakeInvoiceNinja::clients() const {
    std::lock_guard lk(mu_);
    return clients_;
}
std::vector<FakeInvoiceNinja::Quote> FakeInvoiceNinja::quotes() const {
    std::lock_guard lk(mu_);
    return quotes_;
}

void FakeInvoiceNinja::failNext(const std::string& method, const std::string& pathPrefix, FakeAnswer answer, int times) {
    std::lock_guard lk(mu_);
    scripts_.push_back({method, pathPrefix, std::move(answer), times});
}

void FakeInvoiceNinja::answerLate(const std::string& method, const std::string& pathPrefix,
                                  std::chrono::milliseconds delay, int times) {
    std::lock_guard lk(mu_);
    // Only the delay of this answer is used; handle takes status and body from carryOut.
    scripts_.push_back({method, pathPrefix, FakeAnswer{.delay = delay}, times, true});
}

void FakeInvoiceNinja::alwaysAnswer(const std::string& method, const std::string& pathPrefix, FakeAnswer answer) {
    std::lock_guard lk(mu_);
    // A count of -1 is never decremented, so the script stays, though one added later for the same
    // requests still goes first.
    scripts_.push_back({method, pathPrefix, std::move(answer), -1});
}

// Takes no lock, because it reads only its argument and is called while handle already holds mu_.
std::string FakeInvoiceNinja::clientJson(const Client& c) const {
    bj::object o;
    o["id"] = c.id;
    o["name"] = c.name;
    o["private_notes"] = c.privateNotes;
    o["group_settings_id"] = c.groupID;
    o["balance"] = 0;  // Invoice Ninja sends many more keys than the service reads
    bj::array contacts;
    for (const auto& ct : c.contacts) {
        contacts.push_back(bj::object{{"first_name", ct.firstName}, {"last_name", ct.lastName},
                                      {"email", ct.email}, {"phone", ct.phone}, {"is_primary", true}});
    }
    o["contacts"] = std::move(contacts);
    return bj::serialize(o);
}

FakeAnswer FakeInvoiceNinja::handle(const RecordedRequest& r) {
    // Held through carryOut as well. The mutex is not recursive, so nothing called from here may
    // use groups(), addClient() or another method that locks it.
    std::lock_guard lk(mu_);
    const std::string path = r.path();
    std::chrono::milliseconds delay{0};
    // The script added last wins.
    for (size_t i = scripts_.size(); i-- > 0;) {
        Script& s = scripts_[i];
        if (s.method == r.method && path.starts_with(s.prefix)) {
            // Answer and flag are copied out first, because the erase below leaves s dangling.
            FakeAnswer a = s.answer;
            bool carriedOut = s.carriedOut;
            // With times 2 the first match lowers it to 1 and the second to 0, which removes the
            // script; the third request gets the usual answer.
            if (s.times > 0 && --s.times == 0) scripts_.erase(scripts_.begin() + static_cast<long>(i));
            // A replaced answer skips carryOut, so no state changes and the token is not checked.
            if (!carriedOut) return a;
            delay = a.delay;
            break;
        }
    }
    FakeAnswer a = carryOut(r, path);
    // Zero unless a late script matched.
    a.delay = delay;
    return a;
}

FakeAnswer FakeInvoiceNinja::carryOut(const RecordedRequest& r, const std::string& path) {
    // Comes before parsing and routing, so a wrong token gives 401 even for an unknown path. A
    // missing header counts as an empty token.
    if (r.header("X-API-TOKEN").value_or("") != token_) return {401, "Unauthorized", R"({"message":"Invalid token"})"};

    bj::object body;
    // An empty body leaves an empty object, so a GET passes and every str lookup on it gives "".
    if (!r.body.empty()) {
        boost::system::error_code ec;
        auto v = bj::parse(r.body, ec);
        if (ec || !v.is_object()) return {422, "Unprocessable Entity", R"({"message":"bad json"})"};
        body = v.as_object();
    }
    // The pointer refers into clients_ and holds only until that vector grows; the branches below
    // use it before adding anything.
    auto clientByID = [&](std::string_view id) -> Client* {
        for (auto& c : clients_) {
            if (c.id == id) return &c;
        }
        return nullptr;
    };

    if (path == "/api/v1/group_settings" && r.method == "GET") {
        bj::array list;
        for (const auto& [id, name] : groups_) list.push_back(bj::object{{"id", id}, {"name", name}});
        return ok(list);
    }
    if (path == "/api/v1/group_settings" && r.method == "POST") {
        std::string id = "grp" + std::to_string(nextID_++);
        groups_.emplace_back(id, str(body, "name"));
        return ok(bj::object{{"id", id}, {"name", str(body, "name")}});
    }
    if (path == "/api/v1/clients" && r.method == "GET") {
        std::string filter;
        auto q = r.target.find("filter=");
        // Skips the 7 characters of "filter=" and decodes the rest of the target. A value that
        // cannot be decoded becomes "", which matches every client.
        if (q != std::string::npos) filter = server::percentDecode(r.target.substr(q + 7), true).value_or("");
        bj::array list;
        for (const auto& c : clients_) {
            bool match = false;
            for (const auto& ct : c.contacts) {
                // Letter case is ignored and a part of the address is enough; the client name is
                // compared the same way below.
                if (common::toLower(ct.email).find(common::toLower(filter)) != std::string::npos) match = true;
            }
            if (match || common::toLower(c.name).find(common::toLower(filter)) != std::string::npos) {
                // Parsing the text from clientJson again keeps a listed client in the same shape
                // as a single one.
                list.push_back(bj::parse(clientJson(c)));
            }
        }
        return ok(list);
    }
    if (path == "/api/v1/clients" && r.method == "POST") {
        Client c;
        c.id = "cli" + std::to_string(nextID_++);
        c.name = str(body, "name");
        c.groupID = str(body, "group_settings_id");
        c.privateNotes = str(body, "private_notes");
        // Without a contacts array the client is simply stored with no contacts.
        if (auto it = body.find("contacts"); it != body.end() && it->value().is_array()) {
            for (const auto& e : it->value().as_array()) {
                const auto& o = e.as_object();
                c.contacts.push_back({str(o, "first_name"), str(o, "last_name"), str(o, "email"), str(o, "phone")});
            }
        }
        clients_.push_back(c);
        return ok(bj::parse(clientJson(c)));
    }
    if (path.starts_with("/api/v1/clients/")) {
        // What follows the prefix is the id: /api/v1/clients/cli2 looks up cli2.
        Client* c = clientByID(path.substr(std::string_view("/api/v1/clients/").size()));
        if (!c) return notFound();
        if (r.method == "PUT") {
            // A key that is absent leaves the stored value alone, while an empty string clears it.
            if (body.contains("group_settings_id")) c->groupID = str(body, "group_settings_id");
            if (body.contains("private_notes")) c->privateNotes = str(body, "private_notes");
        }
        return ok(bj::parse(clientJson(*c)));
    }
    if (path == "/api/v1/quotes" && r.method == "POST") {
        std::string clientID = str(body, "client_id");
        // Checked before an id is drawn, so a refused quote uses up neither an id nor a number.
        if (!clientByID(clientID)) return {422, "Unprocessable Entity", R"({"message":"The given data was invalid."})"};
        Quote q;
        q.id = "quo" + std::to_string(nextID_++);
        // Counts from the quotes already stored: the first is 1001, the second 1002.
        q.number = std::to_string(1000 + quotes_.size() + 1);
        q.clientID = clientID;
        q.body = r.body;
        quotes_.push_back(q);
        return ok(bj::object{{"id", q.id}, {"number", q.number}, {"status_id", "1"}});
    }
    return notFound();
}

}  // namespace testsupport
