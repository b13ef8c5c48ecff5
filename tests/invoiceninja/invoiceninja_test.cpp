// The Invoice Ninja client against a loopback Invoice Ninja: settings, wire
// format, retries, the group cache and concurrent client creation.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <latch>
#include <thread>

#include "invoiceninja/invoiceninja.hpp"
#include "support/env_guard.hpp"
#include "support/fake_invoiceninja.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeInvoiceNinja;

namespace invoiceninja {
namespace {

// Turns a span into the point in time that the client's calls take, so one limit covers all
// requests and repeats of a call. A negative span gives a deadline that has already passed.
Deadline soon(std::chrono::milliseconds d = 20s) { return Deadline::clock::now() + d; }

// GoogleTest builds a new fixture for each test, so the fake server and the cached group start
// empty every time. Within one test, clients made by client() work on the same Shared, which lets
// a test show what carries over from one client to the next.
class InvoiceNinjaTest : public ::testing::Test {
protected:
    // Each call gives a new client. The fixture's Shared is filled in only when the test has not
    // brought its own.
    Client client(Options o = {}) {
        if (!o.shared) o.shared = &shared;
        auto c = New(fake.token(), fake.baseURL(), std::move(o));
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    // method + " " + target of each request.
    std::vector<std::string> calls() const {
        // Requests in the order the fake recorded them. The target includes the query string, so
        // the encoding of the search address is compared as well.
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // The clients are given just a pointer to this, so it has to outlive them; they are locals of
    // the tests, and the fixture goes last.
    Shared shared;
    FakeInvoiceNinja fake;
};

// Token and address are trimmed and exactly one trailing slash is cut, so "//" leaves "/". A token
// that starts with "CHANGEME" counts as not configured; the comparison is by case, so "changeme"
// is accepted as a token.
TEST(InvoiceNinjaSettings, New) {
    struct Case {
        const char* token;
        const char* base;
        std::optional<std::string> baseURL;  // none: not configured
    };
    const Case cases[] = {
        {"tok", "https://in.example.com", "https://in.example.com"},
        {" tok ", " https://in.example.com/ ", "https://in.example.com"},
        {"tok", "https://in.example.com//", "https://in.example.com/"},
        {"", "https://in.example.com", std::nullopt},
        {"tok", "  ", std::nullopt},
        {"CHANGEME", "https://in.example.com", std::nullopt},
        {"CHANGEME-please", "https://in.example.com", std::nullopt},
        {"changeme", "https://in.example.com", "https://in.example.com"},
    };
    for (const auto& c : cases) {
        auto client = New(c.token, c.base);
        EXPECT_EQ(client.has_value(), c.baseURL.has_value()) << c.token << " " << c.base;
        if (client && c.baseURL) {
            EXPECT_EQ(client->baseURL(), *c.baseURL);
        }
    }
    testsupport::EnvGuard env;
    // Without arguments the settings are read from the environment on each call, which is why the
    // unset further down takes effect at once.
    env.set("INVOICE_NINJA_API_TOKEN", "tok").set("INVOICE_NINJA_BASE_URL", "https://in.example.com/");
    ASSERT_TRUE(New().has_value());
    EXPECT_EQ(New()->QuoteURL("q1"), "https://in.example.com/quotes/q1");
    env.unset("INVOICE_NINJA_API_TOKEN");
    EXPECT_FALSE(New().has_value());
}

TEST(InvoiceNinjaSettings, TextHelpers) {
    struct Amount {
        int64_t cents;
        const char* text;
    };
    // -5 needs its sign although the whole part is 0. INT64_MIN has no positive counterpart in 64
    // bits, so a plain negation before the split into whole and cents would overflow.
    for (auto [cents, text] : {Amount{150000, "1500.00"}, Amount{1999, "19.99"}, Amount{5, "0.05"}, Amount{0, "0.00"},
                               Amount{-250, "-2.50"}, Amount{-5, "-0.05"},
                               Amount{INT64_MIN, "-92233720368547758.08"}}) {
        EXPECT_EQ(formatCentsAsAmount(cents), text);
    }
    EXPECT_EQ(firstWord("  Ann  Marie\tLee "), "Ann");
    // Runs of blanks and tabs between words become one space: "Marie\tLee" comes back as "Marie
    // Lee".
    EXPECT_EQ(remainingWords("  Ann  Marie\tLee "), "Marie Lee");
    EXPECT_EQ(firstWord("   "), "");
    EXPECT_EQ(remainingWords("Ann"), "");
    // The entry chosen is also trimmed, and entries of blanks alone count as empty.
    EXPECT_EQ(firstNonEmpty({"  ", " Food Bank ", "x"}), "Food Bank");
    EXPECT_EQ(firstNonEmpty({"", " "}), "");
}

TEST_F(InvoiceNinjaTest, CreatesTheGroupAndTheClient) {
    auto c = client();
    auto r = c.FindOrCreateClient(soon(), {"Ann Marie Lee", "ann+x@example.com", "555-0100", "North Food Bank"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->GroupError.has_value());
    // The group is settled before the client, because its ID goes into the client's body. The plus
    // sign must be sent as %2B: a bare "+" in a query is commonly read as a space, and the search
    // would miss the address.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/group_settings?per_page=200", "POST /api/v1/group_settings",
                                                 "GET /api/v1/clients?per_page=50&filter=ann%2Bx%40example.com",
                                                 "POST /api/v1/clients"}));
    auto reqs = fake.requests();
    EXPECT_EQ(reqs[1].body, R"({"name":"Pantrovia Clients"})");
    const std::string group = fake.groups().at(0).first;
    // Compared as text, so the order of the keys counts too. The name is split after its first
    // word: "Ann" and "Marie Lee".
    EXPECT_EQ(reqs[3].body, R"({"name":"North Food Bank","group_settings_id":")" + group +
                                R"(","contacts":[{"first_name":"Ann","last_name":"Marie Lee","email":"ann+x@example.com","phone":"555-0100"}]})");
    for (const auto& req : reqs) {
        EXPECT_EQ(req.header("X-API-TOKEN"), fake.token());
        EXPECT_EQ(req.header("X-Requested-With"), "XMLHttpRequest");
        EXPECT_EQ(req.header("Accept"), "application/json");
        // The header is present exactly when there is a body, so the GET requests go without it.
        EXPECT_EQ(req.header("Content-Type").has_value(), !req.body.empty()) << req.method << " " << req.target;
    }
    EXPECT_EQ(fake.clients().at(0).id, r->ID);
    EXPECT_EQ(fake.connections(), 1u);  // one connection for the whole series

    // The group is resolved once per base address.
    auto again = client().FindOrCreateClient(soon(), {"", "someone@example.com", "", ""});
    ASSERT_TRUE(again.has_value());
    // Four requests before plus two now: the search and the creation of the second client. The
    // group ID came from Shared, although the client object is a new one.
    EXPECT_EQ(calls().size(), 6u);
    EXPECT_EQ(fake.clients().at(1).name, "someone@example.com");  // neither food bank nor name
    // Empty name parts and an empty phone are left out of the contact instead of being sent as "".
    EXPECT_EQ(fake.requests()[5].body,
              R"({"name":"someone@example.com","group_settings_id":")" + group + R"(","contacts":[{"email":"someone@example.com"}]})");
}

// Existing records are matched by the client itself, trimmed and without regard to case: the group
// by its name, the requester by the address of any contact.
TEST_F(InvoiceNinjaTest, FindsTheExistingClientAndGroup) {
    const std::string group = fake.addGroup("  pantrovia CLIENTS ");
    fake.addGroup("Pantrovia Clients");  // later duplicate: the first one counts
    // Contains the requester's address as a prefix. Only an equal address counts, or the quote
    // would go to a stranger's account.
    fake.addClient({.name = "Other", .contacts = {{"", "", "ann@example.com.evil", ""}}});
    // The match sits in the second contact, with blanks and capitals, so looking at first contacts
    // or comparing exactly would miss it.
    const std::string id = fake.addClient({.name = "North", .contacts = {{"", "", "x@y.z", ""}, {"", "", " ANN@Example.com ", ""}}});
    auto r = client().FindOrCreateClient(soon(), {"Ann", " ann@example.com", "", "North"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->ID, id);
    EXPECT_FALSE(r->GroupError.has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/group_settings?per_page=200",
                                                 "GET /api/v1/clients?per_page=50&filter=ann%40example.com",
                                                 "PUT /api/v1/clients/" + id}));
    // The update carries the group and nothing else, so the name and contacts kept in Invoice
    // Ninja stay as they are.
    EXPECT_EQ(fake.requests()[2].body, R"({"group_settings_id":")" + group + R"("})");
    EXPECT_EQ(fake.clients().size(), 2u);
}

TEST_F(InvoiceNinjaTest, OnlyTheFirstPageOfMatchesIsSearched) {
    // The answer holds 50 other clients; the requester would be on page 2.
    boost::json::array page;
    // 50 entries fill the page exactly, as per_page=50 asks for, so a client that followed pages
    // would have a reason to ask again. Each address merely starts with the requester's and must
    // not match.
    for (int i = 0; i < 50; ++i) {
        page.push_back(boost::json::object{{"id", std::to_string(i)},
                                           {"contacts", boost::json::array{boost::json::object{{"email", "ann@example.com.x"}}}}});
    }
    fake.alwaysAnswer("GET", "/api/v1/clients", {200, "OK", boost::json::serialize(boost::json::object{{"data", page}})});
    auto r = client().FindOrCreateClient(soon(), {"Ann", "ann@example.com", "", ""});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto c = calls();
    // One search and then the creation: a full page without a match is treated as not found.
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](auto& s) { return s.starts_with("GET /api/v1/clients"); }), 1);
    EXPECT_EQ(c.back(), "POST /api/v1/clients");
}

// The group is a nicety and the client is what the quote needs. A failed group lookup is therefore
// reported in GroupError beside a valid ID, not as the error of the call.
TEST_F(InvoiceNinjaTest, GroupFailuresTravelWithTheClient) {
    fake.alwaysAnswer("GET", "/api/v1/group_settings", {500, "Internal Server Error", "boom"});
    auto r = client().FindOrCreateClient(soon(), {"Ann", "ann@example.com", "", "North"});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ID.empty());
    ASSERT_TRUE(r->GroupError.has_value());
    EXPECT_EQ(r->GroupError->message, "invoice ninja /api/v1/group_settings?per_page=200 returned 500: boom");
    EXPECT_EQ(fake.clients().at(0).groupID, "");
    // Without a group the key is left out altogether, and so are last_name and phone, which are
    // empty here.
    EXPECT_EQ(fake.requests().back().body,
              R"({"name":"North","contacts":[{"first_name":"Ann","email":"ann@example.com"}]})");

    // Nothing was cached: the next synchronisation asks again. Moving an
    // existing client into the group can fail on its own.
    fake.failNext("GET", "/api/v1/group_settings", {200, "OK", R"({"data":[{"id":"g9","name":"Pantrovia Clients"}]})"});
    // The path is matched as a prefix, since the client's ID follows the slash.
    fake.failNext("PUT", "/api/v1/clients/", {404, "Not Found", "gone"}, 2);
    auto again = client().FindOrCreateClient(soon(), {"Ann", "ann@example.com", "", "North"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ID, r->ID);
    ASSERT_TRUE(again->GroupError.has_value());
    EXPECT_EQ(again->GroupError->message, "invoice ninja /api/v1/clients/" + r->ID + " returned 404: gone");
}

// At most two attempts. A busy server, a dropped connection and an unreadable answer may pass; 404
// and 422 would come out the same again and end the call at once.
TEST_F(InvoiceNinjaTest, RetriesOnceForWhatMayPass) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> answers;  // for the first attempts; the simulator answers after them
        size_t attempts;
        bool ok;
        std::string error;
    };
    // When both attempts fail, the error of the last one is reported: 503 "a" and then 502 "b"
    // gives the message with 502 and "b". In the wrong-shape row, data is an object where a list
    // is needed.
    const Case cases[] = {
        {"503 then success", {{503, "Service Unavailable", "busy"}}, 2, true, ""},
        {"429 then success", {{429, "Too Many Requests", "slow down"}}, 2, true, ""},
        {"dropped connection then success", {{.drop = true}}, 2, true, ""},
        {"undecodable answer then success", {{200, "OK", "<html>"}}, 2, true, ""},
        {"answer of the wrong shape then success", {{200, "OK", R"({"data":{"id":"x"}})"}}, 2, true, ""},
        {"404 is final", {{404, "Not Found", R"({"message":"nope"})"}}, 1, false,
         R"(invoice ninja /api/v1/group_settings?per_page=200 returned 404: {"message":"nope"})"},
        {"422 is final", {{422, "Unprocessable Entity", "bad"}}, 1, false,
         "invoice ninja /api/v1/group_settings?per_page=200 returned 422: bad"},
        {"two 503s", {{503, "Service Unavailable", "a"}, {502, "Bad Gateway", "b"}}, 2, false,
         "invoice ninja /api/v1/group_settings?per_page=200 returned 502: b"},
    };
    for (const auto& c : cases) {
        FakeInvoiceNinja in;
        // The script added last answers first.
        for (auto a = c.answers.rbegin(); a != c.answers.rend(); ++a) in.failNext("GET", "/api/v1/group_settings", *a);
        // Nothing is cached yet, so every row really sends its first GET.
        Shared fresh;
        auto cl = New(in.token(), in.baseURL(), {.shared = &fresh});
        auto r = cl->resolveClientGroup(soon());
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        size_t gets = 0;
        // Only the GETs are counted: this fake has no group, so a successful lookup is followed by
        // a POST that creates one.
        for (const auto& req : in.requests()) gets += req.method == "GET";
        EXPECT_EQ(gets, c.attempts) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
}

// A POST that may have arrived is not sent again: a second one would create
// a second draft or client. Only one that surely did not arrive (nothing was
// sent, or 429) is repeated; a client creation that may have arrived is
// looked up again instead.
TEST_F(InvoiceNinjaTest, PostsAreRepeatedOnlyWhenTheySurelyDidNotArrive) {
    // The path also selects the call made in the loop: a draft quote, or a client creation for any
    // other value. The count of posts covers that path alone.
    struct Case {
        const char* name;
        std::string path;  // the POST scripted
        std::function<void(FakeInvoiceNinja&)> script;
        size_t posts;
        bool ok;
        size_t created;  // quotes or clients in the fake afterwards
    };
    // 1500 ms lies beyond the 700 ms time-out set below, so the client gives up while the server
    // still carries out the request. The path is copied into the inner lambda because it runs
    // after this one has returned.
    const auto late = [](std::string path) {
        return [path](FakeInvoiceNinja& in) { in.answerLate("POST", path, 1500ms); };
    };
    // The scripted answer takes the place of the normal handling, so nothing is created by the
    // request that gets it.
    const auto answer = [](std::string path, FakeAnswer a) {
        return [path, a](FakeInvoiceNinja& in) { in.failNext("POST", path, a); };
    };
    // The two client rows show the lookup at work. After the late answer the search finds the new
    // client, so there is one POST. After the 502 the search finds nothing, so a second POST is
    // made, and still just one client exists.
    const Case cases[] = {
        {"draft created, answered after the time-out", "/api/v1/quotes", late("/api/v1/quotes"), 1, false, 1},
        {"draft: 502 from the proxy", "/api/v1/quotes", answer("/api/v1/quotes", {502, "Bad Gateway", "down"}), 1, false, 0},
        {"draft: connection closed after sending", "/api/v1/quotes", answer("/api/v1/quotes", {.drop = true}), 1, false, 0},
        {"draft: 429 then created", "/api/v1/quotes", answer("/api/v1/quotes", {429, "Too Many Requests", "slow"}), 2, true, 1},
        {"client created, answered after the time-out: found again", "/api/v1/clients", late("/api/v1/clients"), 1, true, 1},
        {"client: 502, not created: looked up, then created", "/api/v1/clients",
         answer("/api/v1/clients", {502, "Bad Gateway", "down"}), 2, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInvoiceNinja in;
        in.addGroup("Pantrovia Clients");
        // Gives the draft quotes a client to belong to. It is also the one subtracted from the
        // client count below.
        const std::string clientID = in.addClient({.name = "Other", .contacts = {{"O", "", "other@example.com", ""}}});
        c.script(in);
        Shared fresh;
        // The time-out limits a single attempt and the 20 s deadline the whole call, which leaves
        // room for the lookup after an attempt has timed out.
        auto cl = New(in.token(), in.baseURL(), {.timeout = 700ms, .shared = &fresh});
        bool ok = false;
        size_t created = 0;
        if (c.path == "/api/v1/quotes") {
            ok = cl->CreateDraftQuote(soon(), clientID, {}, "", "").has_value();
            // The client gives up after about 0.7 s, so this wait ends at about 1.7 s, past the
            // 1.5 s of the late answer. Counting earlier could miss a draft.
            std::this_thread::sleep_for(1s);  // a late answer has been carried out by now
            created = in.quotes().size();
        } else {
            auto r = cl->FindOrCreateClient(soon(), {"Ann Lee", "ann@example.com", "", "North"});
            ok = r.has_value();
            if (r) {
                EXPECT_FALSE(r->ID.empty());
            }
            created = in.clients().size() - 1;
        }
        size_t posts = 0;
        for (const auto& r : in.requests()) posts += r.method == "POST" && r.path() == c.path;
        EXPECT_EQ(posts, c.posts);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(created, c.created);
    }

    // Nothing listens: the POST surely never arrived, and is tried twice.
    auto closed = New("t", "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()), {.shared = &shared});
    auto r = closed->CreateDraftQuote(soon(), "c1", {}, "", "");
    ASSERT_FALSE(r.has_value());
    // This kind of error tells the caller that no draft can exist, so creating one later cannot
    // make a duplicate.
    EXPECT_TRUE(r.error().is(common::ErrorKind::NotSent)) << r.error().message;
}

TEST_F(InvoiceNinjaTest, CreatesADraftQuote) {
    auto c = client();
    // Prices are given in cents per unit and sent as decimal text: 1999 with quantity 3 goes out
    // as cost "19.99" and quantity "3", not multiplied. An empty product key is left out of its
    // line.
    auto q = c.CreateDraftQuote(soon(), fake.addClient({.name = "North"}),
                                {{"PKG-M", "Basic subscription, billed monthly (per month)", 4900, 1},
                                 {"", "Barcode scanner", 1999, 3}},
                                "Terms <apply>", "  ");
    ASSERT_TRUE(q.has_value()) << q.error().message;
    ASSERT_EQ(fake.quotes().size(), 1u);
    EXPECT_EQ(q->ID, fake.quotes()[0].id);
    EXPECT_EQ(q->Number, fake.quotes()[0].number);
    EXPECT_EQ(c.QuoteURL(q->ID), fake.baseURL() + "/quotes/" + q->ID);
    auto body = boost::json::parse(fake.quotes()[0].body).as_object();
    EXPECT_EQ(boost::json::serialize(body["line_items"]),
              R"J([{"product_key":"PKG-M","notes":"Basic subscription, billed monthly (per month)","cost":"49.00","quantity":"1","type_id":"1"},)J"
              R"J({"notes":"Barcode scanner","cost":"19.99","quantity":"3","type_id":"1"}])J");
    // Terms are sent as typed, without HTML escaping.
    EXPECT_EQ(body["terms"], "Terms <apply>");
    EXPECT_FALSE(body.contains("public_notes"));  // blanks only

    // Terms of blanks alone are left out like empty ones, but an empty list of lines is still sent
    // as [].
    auto empty = c.CreateDraftQuote(soon(), fake.quotes()[0].clientID, {}, " \n", "A credit applies.");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(fake.quotes()[1].body,
              R"({"client_id":")" + fake.quotes()[0].clientID + R"(","line_items":[],"public_notes":"A credit applies."})");
}

TEST_F(InvoiceNinjaTest, AppendsDatedNotes) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string id = fake.addClient({.name = "North"});
    // A fixed clock: 1767225600 is midnight UTC on 2026-01-01, and 9 hours and 5 minutes on top
    // give the 09:05 expected in the stamps. The zone is set to UTC above because the stamp uses
    // local time.
    auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + 9 * 3600 + 5 * 60)); };
    auto c = client({.now = now});
    // A blank note counts as done and sends nothing, so no empty dated entry appears.
    ASSERT_TRUE(c.AppendClientPrivateNotes(soon(), id, "  \n "));
    EXPECT_TRUE(fake.requests().empty());
    ASSERT_TRUE(c.AppendClientPrivateNotes(soon(), id, "  First block\nline two \n"));
    // Blanks around the note are cut, while the line break inside it stays.
    EXPECT_EQ(fake.clients()[0].privateNotes, "[2026-01-01 09:05 UTC] First block\nline two");
    ASSERT_TRUE(c.AppendClientPrivateNotes(soon(), id, "Second"));
    // The notes are one text field, so appending means reading it, adding a blank line and the new
    // block, and writing the whole text back. Sending the new block alone would wipe out the
    // earlier notes.
    EXPECT_EQ(fake.clients()[0].privateNotes, "[2026-01-01 09:05 UTC] First block\nline two\n\n[2026-01-01 09:05 UTC] Second");
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/v1/clients/" + id, "PUT /api/v1/clients/" + id,
                                                 "GET /api/v1/clients/" + id, "PUT /api/v1/clients/" + id}));
    // The read comes first, so an unknown client already fails there.
    EXPECT_FALSE(c.AppendClientPrivateNotes(soon(), "missing", "x").has_value());
}

TEST_F(InvoiceNinjaTest, AnswersAreReadUpToOneMebibyte) {
    // 3 << 20 bytes are three mebibytes. The answer stands for every request, so a repeated
    // attempt meets the same one.
    fake.alwaysAnswer("GET", "/api/v1/group_settings", {500, "Internal Server Error", std::string(3 << 20, 'x')});
    auto r = client().resolveClientGroup(soon());
    ASSERT_FALSE(r.has_value());
    const std::string prefix = "invoice ninja /api/v1/group_settings?per_page=200 returned 500: ";
    // Of the long body, 1 << 20 = 1048576 bytes are kept after the prefix. The surplus is dropped
    // and the status is still reported, so a huge answer does not hide the real error.
    EXPECT_EQ(r.error().message.size(), prefix.size() + (1 << 20));
}

// The server takes the request and never answers, so the deadline alone can end the call. The
// bound of 3 s is wide enough for a slow machine.
TEST_F(InvoiceNinjaTest, TheCallersDeadlineEndsTheWait) {
    fake.alwaysAnswer("GET", "/api/v1/group_settings", {.hang = true});
    auto start = std::chrono::steady_clock::now();
    auto r = client().resolveClientGroup(soon(300ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Both the kind and the wording are checked.
    EXPECT_TRUE(r.error().is(common::ErrorKind::Timeout)) << r.error().message;
    EXPECT_NE(r.error().message.find("context deadline exceeded"), std::string::npos) << r.error().message;
    // A deadline already gone sends nothing.
    size_t before = fake.requests().size();
    EXPECT_FALSE(client().resolveClientGroup(soon(-1ms)).has_value());
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(InvoiceNinjaTest, ProxySettingsDoNotApplyToThisMachine) {
    testsupport::EnvGuard env;
    // Several spellings are set, and the no_proxy variables are removed below, so reaching the
    // fake on loopback must come from the client's own rule and not from an exemption in the
    // environment.
    for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) env.set(v, "http://127.0.0.1:9");
    env.unset("no_proxy").unset("NO_PROXY");
    auto r = client().resolveClientGroup(soon());
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Each thread has its own client, so the only thing that can keep them from creating duplicates is
// the Shared they have in common.
TEST_F(InvoiceNinjaTest, ConcurrentFollowUpsCreateOneGroupAndOneClient) {
    constexpr int kThreads = 8;
    // Holds the threads until all eight are ready, so that their lookups overlap and each could
    // find nothing.
    std::latch start(kThreads);
    // Sized beforehand and written one slot per thread, so no lock is needed; it is read only
    // after the joins.
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto c = client();
            start.arrive_and_wait();
            // Half of the threads use capitals. Whatever makes them take turns must treat both
            // spellings as one address, or two clients would appear.
            auto r = c.FindOrCreateClient(soon(), {"Ann", i % 2 ? "ANN@example.com" : "ann@example.com", "", "North"});
            if (r) ids[i] = r->ID;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.groups().size(), 1u);
    // Stops the test here when there is no client, since the loop below reads the first one.
    ASSERT_EQ(fake.clients().size(), 1u);
    // A failed call leaves its slot empty, which also differs from the ID, so failures inside the
    // threads show up here.
    for (const auto& id : ids) EXPECT_EQ(id, fake.clients()[0].id);
}

}  // namespace
}  // namespace invoiceninja
