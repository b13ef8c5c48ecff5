// The Invoice Ninja side of a stored quote: lines, notes, and every failure
// sentence of the synchronisation against a loopback Invoice Ninja.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

#include "database/database.hpp"
#include "followup/invoice_ninja_sync.hpp"
#include "redis/redis.hpp"
#include "followup_support.hpp"
#include "support/db.hpp"
#include "support/fake_invoiceninja.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/silent_server.hpp"

namespace followup {
namespace {

using namespace followup_test;
using testsupport::FakeAnswer;
using testsupport::FakeInvoiceNinja;
using Line = std::tuple<std::string, std::string, int64_t, int64_t>;

// Reduces each item to product key, notes, unit price in cents and quantity, so that a whole list
// can be compared at once and in order.
std::vector<Line> lines(const std::vector<invoiceninja::LineItem>& items) {
    std::vector<Line> out;
    for (const auto& i : items) out.emplace_back(i.ProductKey, i.Notes, i.UnitPriceCents, i.Quantity);
    return out;
}

// The package line comes first and the hardware follows in the order it was requested, here item 5
// before item 3, though the catalogue lists them the other way round. Items without a product key
// keep their line with an empty key.
TEST(InvoiceNinjaSync, LineItems) {
    const pricing::PricingData pd = catalogue();
    struct Case {
        const char* name;
        std::string body;
        bool priced;
        std::vector<Line> want;
    };
    // 150 families are too many for Starter (100) and give Community at 9900 a month or 99000 a
    // year, while 50 families give Starter. 5000 exceed every package, so no subscription line is
    // made and only the hardware remains. "YEARLY" works because quoteFrom normalises the billing
    // frequency first.
    const Case cases[] = {
        {"monthly package and hardware",
         R"({"numberOfFamilies":150,"hardware":[{"hardware_id":5,"qty":1},{"hardware_id":3,"qty":3}]})", true,
         {{"PKG-COM-M", "Community subscription, billed monthly (per month)", 9900, 1},
          {"", "Label printer", 24950, 1},
          {"HW-SCN", "Barcode <scanner>", 12999, 3}}},
        {"yearly package", R"({"numberOfFamilies":150,"billingFrequency":"yearly"})", true,
         {{"PKG-COM-Y", "Community subscription, billed annually - one month free (per year)", 99000, 1}}},
        {"yearly package without a yearly key", R"({"numberOfFamilies":50,"billingFrequency":"YEARLY"})", true,
         {{"", "Starter subscription, billed annually - one month free (per year)", 49000, 1}}},
        {"custom quote: hardware only", R"({"numberOfFamilies":5000,"hardware":[{"hardware_id":3,"qty":1}]})", true,
         {{"HW-SCN", "Barcode <scanner>", 12999, 1}}},
        {"unpriced: no lines", R"({"numberOfFamilies":150,"hardware":[{"hardware_id":3,"qty":1}]})", false, {}},
    };
    for (const auto& c : cases) {
        // An unpriced case passes neither a snapshot nor a filled catalogue. The hardware it asks
        // for must not turn into lines without a price.
        quotes::Quote q = quoteFrom(c.body, c.priced ? &pd : nullptr);
        EXPECT_EQ(lines(invoiceNinjaLineItems(q, c.priced ? pd : pricing::PricingData())), c.want) << c.name;
    }
    // A package gone from the catalogue leaves its line without a key.
    quotes::Quote q = quoteFrom(R"({"numberOfFamilies":150})", &pd);
    // The product key is looked up in the catalogue passed in, not in the quote, so removing the
    // packages empties the key while at(0) still finds the line.
    pricing::PricingData withoutPackages(*pd.Config, {}, *pd.Hardware, *pd.Providers);
    EXPECT_EQ(std::get<0>(lines(invoiceNinjaLineItems(q, withoutPackages)).at(0)), "");
}

// Private notes are for staff and are built line by line from the quote, the outcome of the draft
// and the packages. Public notes hold the referral sentence and are empty unless the code was
// redeemed.
TEST(InvoiceNinjaSync, Notes) {
    const pricing::PricingData pd = catalogue();
    struct Case {
        const char* name;
        quotes::Quote quote;
        bool creationFailed;
        std::string privateNotes, publicNotes;
    };
    // The spaces and lower case show that the note uses a tidied code: " fb-north " becomes
    // FB-NORTH.
    quotes::Quote redeemed = quoteFrom(R"({"numberOfFamilies":150,"referralCode":" fb-north "})", &pd);
    // quoteFrom does not redeem codes, so the flag is set by hand. The next quote leaves it unset
    // and must not mention its code at all.
    redeemed.ReferralApplied = true;
    quotes::Quote notRedeemed = quoteFrom(R"({"numberOfFamilies":150,"referralCode":"fb-north"})", &pd);
    // The item ceiling is inclusive: 2000 items bring no closing NOTE, 2001 do, the largest
    // package holding 2000. Both custom quotes show $0.00 because no package fits and no hardware
    // was chosen. When the draft fails as well, the manual-build line comes before the
    // custom-quote line, and no recommended package is named.
    const std::vector<Case> cases = {
        {"redeemed code", redeemed, false,
         "Website quote request #17\nReferral code used: FB-NORTH\nWebsite estimate shown to the requester: $99.00 CAD (pre-tax)",
         "A referral credit applies to your subscription once you become a customer."},
        {"code not redeemed", notRedeemed, false,
         "Website quote request #17\nWebsite estimate shown to the requester: $99.00 CAD (pre-tax)", ""},
        {"unpriced", quoteFrom(R"({"numberOfFamilies":150})", nullptr), false,
         "Website quote request #17\nNo website estimate was generated - pricing data was unavailable.", ""},
        {"creation failed", quoteFrom(R"({"numberOfFamilies":150,"numberOfVolunteers":9,"numberOfItems":30,"billingFrequency":"yearly"})", &pd), true,
         "Website quote request #17\nWebsite estimate shown to the requester: $990.00 CAD (pre-tax)\n"
         "Quote creation failed - build manually. Requested: 150 families, 9 volunteers, 30 items; billed yearly.\n"
         "Recommended package: Community",
         ""},
        {"custom quote within the item ceiling", quoteFrom(R"({"numberOfFamilies":5000,"numberOfItems":2000})", &pd), false,
         "Website quote request #17\nWebsite estimate shown to the requester: $0.00 CAD (pre-tax)\n"
         "CUSTOM QUOTE REQUIRED - larger than every package. Requested: 5000 families, 0 volunteers, 2000 items; billed "
         "monthly. Subscription needs manual pricing; hardware is quoted.",
         ""},
        {"custom quote beyond the item ceiling, creation failed",
         quoteFrom(R"({"numberOfFamilies":50,"numberOfItems":2001})", &pd), true,
         "Website quote request #17\nWebsite estimate shown to the requester: $0.00 CAD (pre-tax)\n"
         "Quote creation failed - build manually. Requested: 50 families, 0 volunteers, 2001 items; billed monthly.\n"
         "CUSTOM QUOTE REQUIRED - larger than every package. Requested: 50 families, 0 volunteers, 2001 items; billed "
         "monthly. Subscription needs manual pricing; hardware is quoted.\n"
         "NOTE: the item count (2001) is above our largest package's 2000 item types. That ceiling is a performance "
         "limit, not a pricing tier - discuss their catalogue size before quoting.",
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoiceNinjaPrivateNotes(c.quote, c.creationFailed, *pd.Packages), c.privateNotes) << c.name;
        EXPECT_EQ(invoiceNinjaPublicNotes(c.quote), c.publicNotes) << c.name;
    }
    // Without any package there is no ceiling to name.
    EXPECT_EQ(customQuoteTechnicalReason(cases.back().quote, {}), "");
}

// Supplies one stored row whose id the quotes carry, so that a test can see whether the
// synchronisation wrote the draft's id back to it.
class InvoiceNinjaSyncDB : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"quote_requests"});
        auto r = testsupport::db()->exec("INSERT INTO quote_requests (name) VALUES ('x')");
        ASSERT_TRUE(r);
        quoteID = r->lastInsertId;
    }
    testsupport::FreshPools pools;

    // Sets only what the synchronisation needs. The lock is left unset, so a test about the notes
    // lock has to assign one itself. The client factory refers to the fake server and the shared
    // state, and both must outlive the services.
    FollowUpServices services(FakeInvoiceNinja& in, invoiceninja::Shared& shared) {
        FollowUpServices s;
        s.invoiceNinja = [&in, &shared] { return invoiceninja::New(in.token(), in.baseURL(), {.shared = &shared}); };
        s.syncDeadline = std::chrono::seconds(20);
        return s;
    }
    // An empty result means the column is NULL, so no draft id was stored for the row.
    std::optional<std::string> storedID() {
        std::optional<std::string> id;
        EXPECT_TRUE(testsupport::db()->queryRow("SELECT invoice_ninja_quote_id FROM quote_requests WHERE id = ?", {quoteID}).scan(id));
        return id;
    }
    int64_t quoteID = 0;
};

// The token CHANGEME counts as not configured, even with a base URL beside it. That is a skip and
// not a failure: no sentence for sales and no log line.
TEST_F(InvoiceNinjaSyncDB, NotConfiguredSkipsEverything) {
    FollowUpServices s;
    s.invoiceNinja = [] { return invoiceninja::New("CHANGEME", "https://in.example.com"); };
    testsupport::LogCapture log;
    quotes::Quote q = quoteFrom("{}", nullptr, quoteID);
    auto r = syncQuoteToInvoiceNinja(q, pricing::PricingData(), s);
    EXPECT_TRUE(r.Skipped);
    EXPECT_EQ(r.Failure, "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InvoiceNinjaSyncDB, CreatesTheDraftAndStoresItsID) {
    FakeInvoiceNinja in;
    invoiceninja::Shared shared;
    const pricing::PricingData pd = catalogue();
    // Carries the id of the fixture's row, as the draft's id is stored under it. The default id of
    // 17 would not refer to that row.
    quotes::Quote q =
        quoteFrom(R"({"name":"Ann Lee","email":"ann@example.com","foodBankName":"North","numberOfFamilies":150,
                            "hardware":[{"hardware_id":3,"qty":2}],"referralCode":"fb-1"})",
                  &pd, quoteID);
    q.ReferralApplied = true;
    testsupport::LogCapture log;
    auto r = syncQuoteToInvoiceNinja(q, pd, services(in, shared));
    EXPECT_EQ(r.Failure, "");
    EXPECT_FALSE(r.Skipped || r.TermsMissing);
    ASSERT_EQ(in.quotes().size(), 1u);
    EXPECT_EQ(r.QuoteID, in.quotes()[0].id);
    EXPECT_EQ(r.Number, in.quotes()[0].number);
    EXPECT_EQ(r.QuoteURL, in.baseURL() + "/quotes/" + r.QuoteID);
    // The result, the fake server and the database must all agree on the same id.
    EXPECT_EQ(storedID(), r.QuoteID);
    EXPECT_TRUE(log.lines().empty()) << log.all();

    auto body = boost::json::parse(in.quotes()[0].body).as_object();
    EXPECT_EQ(body["client_id"].as_string(), in.clients().at(0).id);
    EXPECT_EQ(body["terms"], "These terms supersede the website estimate.");
    EXPECT_EQ(body["public_notes"], "A referral credit applies to your subscription once you become a customer.");
    // One line for the package and one for the scanner; a quantity of two does not make two lines.
    EXPECT_EQ(body["line_items"].as_array().size(), 2u);
    // The entry follows a prefix in brackets, of which only the closing one is matched. The
    // estimate is 9900 + 2 x 12999 = 35898 cents.
    EXPECT_NE(in.clients()[0].privateNotes.find("] Website quote request #" + std::to_string(quoteID) +
                                                "\nReferral code used: FB-1\nWebsite estimate shown to the requester: $358.98 CAD (pre-tax)"),
              std::string::npos)
        << in.clients()[0].privateNotes;
}

// Scripts one or two requests to fail and checks what still gets done. Without a client nothing
// else can happen; a group, draft or notes failure leaves the other steps running.
TEST_F(InvoiceNinjaSyncDB, FailureSentences) {
    const std::string resolution = "Could not create or find the client in Invoice Ninja. Build the quote manually.";
    const std::string partial = "The Invoice Ninja client was resolved but could not be fully updated - check its client group.";
    const std::string creation = "Invoice Ninja quote creation failed - create the quote manually.";
    const std::string notes = "Could not append the referral and estimate notes to the Invoice Ninja client.";
    const FakeAnswer broken{500, "Internal Server Error", "down"};
    const FakeAnswer missing{404, "Not Found", "missing"};
    // One request the fake server answers with a fixed reply. A path that ends in a slash aims at
    // requests for a single client, not at the client list or its creation.
    struct Script {
        std::string method, path;
        FakeAnswer answer;
    };
    // The sentence, the log and the work done are separate expectations because the result has
    // room for one sentence while each failed step logs its own line.
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        bool withTerms;
        std::string failure;
        std::vector<std::string> logs;  // beginnings of the log lines, in order
        bool quoteCreated;
        bool notesWritten;
    };
    // When two steps fail, a draft failure takes the place of the group sentence, since sales must
    // then create the quote by hand. A notes failure does not replace it. Absent terms only log a
    // line and set TermsMissing: the draft is still created and no sentence is given.
    const std::vector<Case> cases = {
        {"all well", {}, true, "", {}, true, true},
        {"terms missing", {}, false, "", {"quote_config.quote_terms_text is missing - creating the Invoice Ninja quote without terms.\n"}, true, true},
        {"client not found or created", {{"GET", "/api/v1/clients", missing}}, true, resolution,
         {"Invoice Ninja client resolution failed for quote "}, false, false},
        {"client created without an id", {{"POST", "/api/v1/clients", {200, "OK", R"({"data":{"name":"North"}})"}}}, true,
         resolution, {"Invoice Ninja client resolution failed for quote "}, false, false},
        {"group not resolved", {{"GET", "/api/v1/group_settings", broken}}, true, partial,
         {"Invoice Ninja client partially synced for quote "}, true, true},
        {"quote not created", {{"POST", "/api/v1/quotes", broken}}, true, creation,
         {"Invoice Ninja draft quote creation failed for quote "}, false, true},
        {"group and quote fail: the quote sentence", {{"GET", "/api/v1/group_settings", broken}, {"POST", "/api/v1/quotes", missing}},
         true, creation,
         {"Invoice Ninja client partially synced for quote ", "Invoice Ninja draft quote creation failed for quote "}, false, true},
        {"notes not appended", {{"PUT", "/api/v1/clients/", missing}}, true, notes,
         {"Error appending Invoice Ninja private notes for quote "}, true, false},
        {"group and notes fail: the group sentence stays", {{"GET", "/api/v1/group_settings", broken}, {"GET", "/api/v1/clients/", missing}},
         true, partial,
         {"Invoice Ninja client partially synced for quote ", "Error appending Invoice Ninja private notes for quote "}, true, false},
    };
    for (const auto& c : cases) {
        // All cases share the fixture's row, so an id stored by the case before would hide that
        // this one stored none.
        testsupport::execOrFail("UPDATE quote_requests SET invoice_ninja_quote_id = NULL");
        // A new server and new shared state for each case keep scripted answers, clients and
        // anything remembered in the process from reaching the next one.
        FakeInvoiceNinja in;
        invoiceninja::Shared shared;
        for (const auto& s : c.scripts) in.alwaysAnswer(s.method, s.path, s.answer);
        const pricing::PricingData pd = catalogue("loans@fund.test", c.withTerms);
        quotes::Quote q = quoteFrom(R"({"email":"ann@example.com","numberOfFamilies":150})", &pd, quoteID);
        testsupport::LogCapture log;
        auto r = syncQuoteToInvoiceNinja(q, pd, services(in, shared));
        EXPECT_EQ(r.Failure, c.failure) << c.name;
        EXPECT_EQ(r.TermsMissing, !c.withTerms) << c.name;
        auto lines = log.lines();
        // Compared before the loop because it indexes both lists by the same position.
        ASSERT_EQ(lines.size(), c.logs.size()) << c.name << "\n" << log.all();
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.logs[i])) << c.name << ": " << lines[i];
        EXPECT_EQ(in.quotes().size(), c.quoteCreated ? 1u : 0u) << c.name;
        // The link and the stored id go with the draft, not with the failure sentence: a group or
        // notes failure keeps both.
        EXPECT_EQ(!r.QuoteURL.empty(), c.quoteCreated) << c.name;
        EXPECT_EQ(storedID().has_value(), c.quoteCreated) << c.name;
        // A failed client resolution leaves the server without clients, so the list is checked
        // before its first element is read.
        bool written = !in.clients().empty() && !in.clients()[0].privateNotes.empty();
        EXPECT_EQ(written, c.notesWritten) << c.name;
        // When the draft fails, the client's notes are where sales find what to build, so they
        // must hold the manual-build line and the package. 150 families give Community.
        if (written && !c.quoteCreated) {
            EXPECT_NE(in.clients()[0].privateNotes.find("Quote creation failed - build manually.") , std::string::npos) << c.name;
            EXPECT_NE(in.clients()[0].privateNotes.find("Recommended package: Community"), std::string::npos) << c.name;
        }
    }
}

TEST_F(InvoiceNinjaSyncDB, AnUnstoredIDKeepsTheLink) {
    FakeInvoiceNinja in;
    invoiceninja::Shared shared;
    const pricing::PricingData pd = catalogue();
    // Unpriced although a full catalogue goes to the synchronisation below, which shows that the
    // quote's own pricing decides whether there are lines.
    quotes::Quote q = quoteFrom(R"({"email":"ann@example.com"})", nullptr, quoteID);
    // Two characters are too few for the draft's id, so the update fails after Invoice Ninja has
    // already created the quote.
    testsupport::execOrFail("ALTER TABLE quote_requests MODIFY invoice_ninja_quote_id VARCHAR(2) NULL");
    testsupport::LogCapture log;
    auto r = syncQuoteToInvoiceNinja(q, pd, services(in, shared));
    // Put back before any assertion that can end the test early; otherwise the tests that follow
    // would run on the narrowed column.
    testsupport::execOrFail("ALTER TABLE quote_requests MODIFY invoice_ninja_quote_id VARCHAR(100) NULL");
    // The draft exists and its link is known, so sales have nothing to do. The trouble with the
    // column shows in the log alone.
    EXPECT_EQ(r.Failure, "");
    EXPECT_FALSE(r.QuoteURL.empty());
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_TRUE(log.lines()[0].starts_with("Error storing Invoice Ninja quote id for quote " + std::to_string(quoteID) +
                                           ". Error "))
        << log.all();
    // Unpriced: the draft has no lines and the notes say why.
    auto body = boost::json::parse(in.quotes().at(0).body).as_object();
    EXPECT_TRUE(body["line_items"].as_array().empty());
    EXPECT_NE(in.clients().at(0).privateNotes.find("No website estimate was generated - pricing data was unavailable."),
              std::string::npos);
}

// Two quotes from one address, followed up at once by two copies of the
// service (each with its own in-process state): the appends to the client's
// notes take turns under the lock the copies share, so both entries stay.
TEST_F(InvoiceNinjaSyncDB, TwoQuotesFromOneAddressLeaveTwoNotes) {
    FakeInvoiceNinja in;
    // Group and client exist beforehand, so both copies find the same client and neither creates
    // one. The test is then about the appends alone.
    in.addGroup("Pantrovia Clients");
    const std::string clientID = in.addClient({.name = "North", .contacts = {{"Ann", "", "ann@example.com", ""}}});
    // Each append reads the notes slowly: without turns, both read them
    // before either writes.
    in.answerLate("GET", "/api/v1/clients/" + clientID, std::chrono::milliseconds(400), 2);
    const pricing::PricingData pd = catalogue();
    // Two separate states, so nothing held in memory can make the copies take turns; only the lock
    // through Redis can.
    invoiceninja::Shared copyA, copyB;
    auto second = testsupport::db()->exec("INSERT INTO quote_requests (name) VALUES ('y')");
    ASSERT_TRUE(second);
    const int64_t ids[2] = {quoteID, second->lastInsertId};
    std::vector<std::thread> copies;
    invoiceninja::Shared* shared[2] = {&copyA, &copyB};
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else is taken by reference and stays alive until the joins below.
        copies.emplace_back([&, i] {
            FollowUpServices s = services(in, *shared[i]);
            // The lock the real service uses, which services() leaves unset.
            s.lock = processFollowUpServices().lock;
            quotes::Quote q = quoteFrom(R"({"email":"ann@example.com","numberOfFamilies":150})", &pd, ids[i]);
            EXPECT_EQ(syncQuoteToInvoiceNinja(q, pd, s).Failure, "");
        });
    }
    // The notes are complete only once both threads have ended.
    for (auto& t : copies) t.join();
    const std::string notes = in.clients().at(0).privateNotes;
    for (int64_t id : ids) {
        // The line break after the number keeps #1 from being found inside #12.
        EXPECT_NE(notes.find("] Website quote request #" + std::to_string(id) + "\n"), std::string::npos) << notes;
    }
}

// The notes lock: let go only while it is still this holder's; Redis not
// answering (a time-out as much as a refusal) is not "held elsewhere": the
// append goes ahead alone, with a line.
TEST_F(InvoiceNinjaSyncDB, TheNotesLockWithoutRedisAppendsAlone) {
    const SharedLock lock = processFollowUpServices().lock;
    testsupport::SilentServer silent;
    // The first address leaves commands unanswered until they time out and the second refuses the
    // connection. Both must lead to the same kind of error.
    for (const std::string& addr : {silent.addr(), "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort())}) {
        SCOPED_TRACE(addr);
        testsupport::EnvGuard env;
        env.set("redisAddr", addr);
        env.set("skipTLS", "1");
        // Keeps the time-out case short.
        env.set("REDIS_COMMAND_TIMEOUT", "300ms");
        // Built after the variables are set, because the client takes its settings from the
        // environment.
        redis::CurrentClient::Use down(redis::newClientFromEnv());
        bool ran = false;
        auto st = lock("notes-lock-test", std::chrono::seconds(5), std::chrono::seconds(30), [&] { ran = true; });
        ASSERT_FALSE(st);
        // The lock reports the outage and does not run the work itself. The Unavailable kind is
        // what tells an outage from a lock held by someone else, and the choice to go on is left
        // to the synchronisation.
        EXPECT_FALSE(ran);
        EXPECT_TRUE(st.error().is(common::ErrorKind::Unavailable)) << st.error().what();
        EXPECT_TRUE(st.error().message.starts_with("Redis unavailable: ")) << st.error().what();

        FakeInvoiceNinja in;
        invoiceninja::Shared shared;
        FollowUpServices s = services(in, shared);
        s.lock = lock;
        const pricing::PricingData pd = catalogue();
        testsupport::LogCapture log;
        auto r = syncQuoteToInvoiceNinja(quoteFrom(R"({"email":"ann@example.com"})", nullptr, quoteID), pd, s);
        // Redis being down must not cost sales the notes: the entry is written without the lock,
        // the result shows no failure, and one log line records the cause.
        EXPECT_EQ(r.Failure, "");
        ASSERT_EQ(in.clients().size(), 1u);
        EXPECT_NE(in.clients()[0].privateNotes.find("Website quote request #" + std::to_string(quoteID)), std::string::npos);
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_TRUE(log.lines()[0].starts_with("Error locking the Invoice Ninja notes of client ")) << log.all();
        EXPECT_NE(log.lines()[0].find("Error Redis unavailable: "), std::string::npos) << log.all();
    }
}

// The release removes the key only while it still holds this holder's value. Removing it blindly
// would free a lock that by then belongs to another holder and let two appends overlap.
TEST_F(InvoiceNinjaSyncDB, TheNotesLockIsLetGoOnlyWhileItIsItsHolders) {
    const SharedLock lock = processFollowUpServices().lock;
    redis::Client& c = redis::GetRedis();
    // A working Redis is needed from here on; stopping now gives a clearer failure than the lock
    // would.
    ASSERT_TRUE(c.Ping());
    const std::string key = "notes-lock-test:" + std::to_string(quoteID);
    ASSERT_TRUE(lock(key, std::chrono::seconds(1), std::chrono::seconds(30), [&] {
        EXPECT_TRUE(c.Get(key));
    }));
    // RedisNil means that the key is gone, not that the read failed, so the release did happen.
    EXPECT_TRUE(c.Get(key).error().is(common::ErrorKind::RedisNil));
    // The lock lapsed while its holder worked and another holder took it:
    // the first one's release leaves it alone.
    ASSERT_TRUE(lock(key, std::chrono::seconds(1), std::chrono::seconds(30), [&] {
        // Overwriting the value stands for the lapse and the new holder at once, so the test need
        // not wait for the key to expire. The lock call still reports success, because its work
        // did run.
        ASSERT_TRUE(c.Set(key, "another holder"));
    }));
    EXPECT_EQ(c.Get(key).value_or("?"), "another holder");
    (void)c.DelIfEquals(key, "another holder");
}

}  // namespace
}  // namespace followup
