// The follow-up of a stored quote end to end: submission, Invoice Ninja
// draft, financing referral and sales alert against the real database and
// loopback SMTP and Invoice Ninja servers.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/background.hpp"
#include "database/database.hpp"
#include "followup/followup.hpp"
#include "followup/quote_alert.hpp"
#include "followup_support.hpp"
#include "quotes/handlers.hpp"
#include "support/db.hpp"
#include "support/fake_context.hpp"
#include "support/fake_invoiceninja.hpp"
#include "support/fake_smtp.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;

namespace followup {
namespace {

using namespace followup_test;
using testsupport::FakeInvoiceNinja;
using testsupport::FakeSmtp;
using testsupport::ReceivedMail;

// COUNTRY and PROVINCE are bare words, so the text is not valid JSON until body() puts the ids in.
// Against catalogue(), 150 families are above the 100 of Starter and within the 400 of Community,
// so the estimate is 9900 + 2 x 12999 = 35898 cents. Provider 4 and consent version v3 match the
// catalogue's provider, and the angle brackets in the name let a test see HTML escaping.
const char* kConsenting = R"({"name":"Ann <Lee>","email":"ann@example.com","phone":"555-0100","foodBankName":"North",
    "countryID":COUNTRY,"provinceID":PROVINCE,"numberOfFamilies":150,"numberOfVolunteers":30,"numberOfItems":400,
    "hardware":[{"hardware_id":3,"qty":2}],"financingHelp":true,"financingConsent":true,
    "financingProviderId":4,"financingConsentVersion":"v3"})";

// Each test starts with emptied tables and its own two countries and provinces. submit() takes a
// quote through the real handler, whose hook runs the follow-up in the background, so a test must
// drain the background work before it checks mails, drafts or columns.
class FollowUpDB : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"quote_requests", "quote_request_hardware", "referral_codes", "referral_redemptions",
                                     "countries", "province"});
        // The countries go in first because each province row needs the id its country was given.
        canada = insert("INSERT INTO countries (name, customersAllowed) VALUES ('Canada', 1)");
        usa = insert("INSERT INTO countries (name, customersAllowed) VALUES ('United States', 1)");
        ontario = insert("INSERT INTO province (name, country_id) VALUES ('Ontario', ?)", {canada});
        ohio = insert("INSERT INTO province (name, country_id) VALUES ('Ohio', ?)", {usa});
    }
    void TearDown() override {
        // Follow-ups a test started end before it does (a hook may hold
        // references to its locals).
        common::drainBackground(std::chrono::seconds(10));
        // The hook's services still refer to the mailer and the fakes, which are locals of the
        // test body. Left in place, it would let a later submission run a follow-up on objects
        // that are gone.
        quotes::setFollowUpHook(nullptr);
        // Waits for a run that began between the first drain and the clearing of the hook.
        common::drainBackground(20s);
    }

    // A failed statement is reported with its SQL and gives 0, and the test goes on, so a later
    // mismatch on id 0 points back to here.
    static int64_t insert(const char* sql, const std::vector<database::Param>& params = {}) {
        auto r = testsupport::db()->exec(sql, params);
        EXPECT_TRUE(r) << sql;
        return r ? r->lastInsertId : 0;
    }

    // `current` is the catalogue the follow-up loads for itself. It may differ from the snapshot
    // given to submit(), which is how a test changes the catalogue between submission and
    // follow-up.
    FollowUpServices services(const email::Mailer& mailer, FakeInvoiceNinja* in, pricing::PricingData current) {
        return fakeServices(mailer, in, shared, std::move(current));
    }

    // The search is case-sensitive, so the keys countryID and provinceID stay as they are and only
    // the values change. Text without both words makes replace() throw std::out_of_range, so this
    // suits kConsenting and not a body such as "{}".
    std::string body(std::string text) const {
        text.replace(text.find("COUNTRY"), 7, std::to_string(canada));
        text.replace(text.find("PROVINCE"), 8, std::to_string(ontario));
        return text;
    }

    // Submits the quote as the website does; the follow-up runs in the
    // background.
    int64_t submit(const std::string& json, const pricing::PricingData& snapshot, const FollowUpServices& s) {
        // The hook keeps its own copy of the services, as it runs after this method may have
        // returned. The copy still refers to the caller's mailer and fake server, so the caller
        // must keep those alive until the background work is drained.
        quotes::setFollowUpHook([s](const quotes::Quote& q, const pricing::PricingData& pd,
                                    const quotes::FollowUpState& st) { followUpQuote(q, pd, s, st); });
        testsupport::FakeContext c;
        c.reqMethod = "PUT";
        c.reqPath = "/api/quote";
        c.reqBody = json;
        c.run({[&](server::Context& ctx) {
            // The snapshot here prices the submission only; the follow-up gets its fresh catalogue
            // from the services' own loader.
            server::answer(
                ctx, quotes::requestQuote(ctx, [snapshot] { return common::Result<pricing::PricingData>(snapshot); }));
        }});
        EXPECT_EQ(c.answerStatus, 200);
        int64_t id = 0;
        // The handler's answer is not used to learn the id. The highest id is the row just stored
        // because the tests submit one quote at a time.
        EXPECT_TRUE(testsupport::db()->queryRow("SELECT MAX(id) FROM quote_requests").scan(id));
        return id;
    }

    // What the follow-up writes back to the quote's row. An empty optional stands for NULL: no
    // referral sent, or no draft id stored.
    struct Columns {
        std::optional<database::TimePoint> referredAt;
        std::optional<std::string> invoiceNinjaID;
    };
    Columns columns(int64_t id) {
        Columns c;
        EXPECT_TRUE(testsupport::db()
                        ->queryRow("SELECT financing_referred_at, invoice_ninja_quote_id FROM quote_requests WHERE id = ?", {id})
                        .scan(c.referredAt, c.invoiceNinjaID));
        return c;
    }

    // Finds mails by subject so that tests need not depend on the order of the referral and the
    // alert. The result points into `mails`, which must outlive it; it is null when no subject
    // matches.
    static const ReceivedMail* bySubject(const std::vector<ReceivedMail>& mails, const std::string& subject) {
        for (const auto& m : mails) {
            if (m.header("Subject") == subject) return &m;
        }
        return nullptr;
    }

    // A member and not a local of the test, so it is destroyed only after TearDown has drained the
    // follow-ups whose clients use it.
    invoiceninja::Shared shared;
    int64_t canada = 0, usa = 0, ontario = 0, ohio = 0;
};

TEST_F(FollowUpDB, AStoredQuoteIsFollowedUp) {
    FakeSmtp smtp;
    FakeInvoiceNinja in;
    auto mailer = mailerFor(smtp);
    const pricing::PricingData pd = catalogue();
    // The second of slack keeps the later comparison true even if the column stores time more
    // coarsely than the clock.
    auto before = std::chrono::system_clock::now() - 1s;
    int64_t id = submit(body(kConsenting), pd, services(mailer, &in, pd));
    // The follow-up works on the locals above, so it has to end before they are checked and before
    // they go out of scope.
    ASSERT_TRUE(common::drainBackground(30s));
    ASSERT_TRUE(smtp.waitForMessages(2, 5s));
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 2u);

    ASSERT_EQ(in.quotes().size(), 1u);
    ASSERT_EQ(in.clients().size(), 1u);
    const auto draft = in.quotes()[0];
    auto cols = columns(id);
    // The column is optional, so a NULL fails this comparison just as a wrong id does.
    EXPECT_EQ(cols.invoiceNinjaID, draft.id);
    ASSERT_TRUE(cols.referredAt.has_value());
    EXPECT_GE(*cols.referredAt, before);

    const ReceivedMail* referral = bySubject(mails, "Pantrovia quote - financing assistance requested");
    ASSERT_NE(referral, nullptr);
    // The envelope and the headers are checked apart: both addresses must really receive the mail,
    // with the provider shown as To and the requester as Cc.
    EXPECT_EQ(referral->rcptTo, (std::vector<std::string>{"loans@fund.test", "ann@example.com"}));
    EXPECT_EQ(referral->header("To"), "loans@fund.test");
    EXPECT_EQ(referral->header("Cc"), "ann@example.com");
    EXPECT_NE(referral->body().find("<li>Region: Ontario, Canada</li>"), std::string::npos) << referral->body();
    EXPECT_NE(referral->body().find("Our reference for this quote: " + draft.number), std::string::npos);
    // The requester's name is free text and must reach the HTML body escaped.
    EXPECT_NE(referral->body().find("Ann &lt;Lee&gt;"), std::string::npos);

    const ReceivedMail* alert = bySubject(mails, "New quote request");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->rcptTo, (std::vector<std::string>{"sales@velkaro.test"}));
    EXPECT_EQ(alert->header("Cc"), std::nullopt);
    const std::string html = alert->body();
    const std::string url = in.baseURL() + "/quotes/" + draft.id;
    EXPECT_NE(html.find("<a href=\"" + url + "\">" + url + "</a> (quote " + draft.number + ")"), std::string::npos) << html;
    EXPECT_NE(html.find("referral was sent to the financing partner, with the requester copied"), std::string::npos);
    // One month of Community at $99.00 plus two scanners at $129.99 each: 99.00 + 259.98 = 358.98.
    EXPECT_NE(html.find("$358.98 CAD"), std::string::npos);
    // With the draft made and the referral sent, nothing is left for sales to do by hand, so the
    // alert must not ask for it.
    EXPECT_EQ(html.find("Action needed"), std::string::npos) << html;
}

// Help is asked for but sharing is refused, and there is no Invoice Ninja client. The alert still
// goes out and explains both, while the two columns stay NULL.
TEST_F(FollowUpDB, WithoutConsentOnlySalesHearsOfIt) {
    FakeSmtp smtp;
    auto mailer = mailerFor(smtp);
    const pricing::PricingData pd = catalogue();
    std::string json = body(kConsenting);
    // 23 is the length of the text searched for. Its closing quote keeps the search from matching
    // the financingConsentVersion key.
    json.replace(json.find(R"("financingConsent":true)"), 23, R"("financingConsent":false)");
    int64_t id = submit(json, pd, services(mailer, nullptr, pd));
    ASSERT_TRUE(common::drainBackground(30s));
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].header("Subject"), "New quote request");
    EXPECT_NE(mails[0].body().find("did not consent"), std::string::npos);
    EXPECT_NE(mails[0].body().find("integration is not configured"), std::string::npos);
    EXPECT_EQ(columns(id).referredAt, std::nullopt);
    EXPECT_EQ(columns(id).invoiceNinjaID, std::nullopt);
}

// The submission is priced with a provider that has an address, but the referral takes the address
// from the catalogue loaded at follow-up time. Three spaces there count as no address: the
// referral is dropped, and both the alert and the log say so.
TEST_F(FollowUpDB, AProviderWithoutAddressGetsNothing) {
    FakeSmtp smtp;
    auto mailer = mailerFor(smtp);
    testsupport::LogCapture log;
    // The provider's address was cleared after the quote was submitted.
    int64_t id = submit(body(kConsenting), catalogue(), services(mailer, nullptr, catalogue("   ")));
    ASSERT_TRUE(common::drainBackground(30s));
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcptTo, (std::vector<std::string>{"sales@velkaro.test"}));
    EXPECT_NE(mails[0].body().find("<strong>Action needed: The requester consented to a financing referral, but the "
                                   "provider has no contact address configured. Nothing was sent.</strong>"),
              std::string::npos);
    EXPECT_TRUE(log.contains("Financing provider 4 has no contact email - not sharing quote " + std::to_string(id) + ".\n"))
        << log.all();
}

// Calls sendFinancingReferral directly, without the handler or the hook. A referral that does not
// apply ends with no failure text and no log line; one that applies but cannot be sent leaves
// both.
TEST_F(FollowUpDB, FinancingReferralOutcomes) {
    FakeSmtp smtp;
    auto working = mailerFor(smtp);
    email::Mailer failing = failingMailer();
    // Provider 4 is still listed, but the empty config has no financing_section_enabled, so this
    // case tests the section's switch and not an absent provider.
    pricing::PricingData switchedOff(pricing::Config{}, {}, {}, *catalogue().Providers);
    const std::string failed =
        "The financing referral email failed to send. The requester consented, so this needs following up by hand.";
    struct Case {
        const char* name;
        std::string json;
        const email::Mailer* mailer;
        pricing::PricingData snapshot;
        bool sent;
        std::string failure;
        std::string log;  // beginning of the one log line, empty: none
    };
    const std::string consenting = body(kConsenting);
    std::string noHelp = consenting;
    noHelp.replace(noHelp.find(R"("financingHelp":true)"), 20, R"("financingHelp":false)");
    const std::vector<Case> cases = {
        {"sent", consenting, &working, catalogue(), true, "", ""},
        {"no active provider now", consenting, &working, switchedOff, false, "", ""},
        {"no help asked", noHelp, &working, catalogue(), false, "", ""},
        {"send fails", consenting, &failing, catalogue(), false, failed, "Error sending financing referral for quote "},
    };
    for (const auto& c : cases) {
        const pricing::PricingData pd = catalogue();
        // Each case gets a row of its own, so the referral time found later can only come from
        // this case. The quote is priced with the full catalogue, and c.snapshot alone decides
        // what the send step sees.
        quotes::Quote q = quoteFrom(c.json, &pd, insert("INSERT INTO quote_requests (name) VALUES ('x')"));
        // The SMTP server keeps its mails from case to case, so the count has to be relative.
        size_t mailsBefore = smtp.messages().size();
        testsupport::LogCapture log;
        auto r = sendFinancingReferral(q, c.snapshot, "", services(*c.mailer, nullptr, pd));
        EXPECT_EQ(r.Sent, c.sent) << c.name;
        EXPECT_EQ(r.Failure, c.failure) << c.name;
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.all();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.name;
            EXPECT_TRUE(log.lines()[0].starts_with(c.log + std::to_string(q.ID) + ". Error ")) << log.all();
        }
        // The referral time follows the outcome of the send: a failed or skipped referral must
        // leave it NULL.
        EXPECT_EQ(columns(q.ID).referredAt.has_value(), c.sent) << c.name;
        // Provider and requester are recipients of one mail, so a sent referral adds one message
        // and not two.
        EXPECT_EQ(smtp.messages().size(), mailsBefore + (c.sent ? 1 : 0)) << c.name;
    }
}

// What a run leaves owed when a step fails: the attempt counted, the error
// kept, the next attempt set; a fault ends only this run.
TEST_F(FollowUpDB, AFailedSendStaysOwed) {
    // Only this one recipient is refused. The same server takes the sales alert, which makes it
    // possible for the referral alone to fail.
    FakeSmtp smtp({.replies = {{"RCPT refused@fund.test", "550 5.1.1 no such user"}}});
    auto working = mailerFor(smtp);
    email::Mailer failing = failingMailer();
    const pricing::PricingData pd = catalogue();
    auto faulty = services(working, nullptr, pd);
    // The exception leaves the step that obtains the Invoice Ninja client, before any mail has
    // gone out, so the alert remains owed.
    faulty.invoiceNinja = []() -> std::optional<invoiceninja::Client> { throw std::runtime_error("boom"); };
    const std::string byHand =
        "The financing referral email failed to send. The requester consented, so this needs following up by hand.";
    // The state expected in the quote's row after one run. A financing state of nullopt means
    // NULL, as for the "{}" body, which asks for no financing.
    struct Case {
        const char* name;
        FollowUpServices services;
        std::string json;
        std::optional<std::string> alert, financing;  // states afterwards
        bool alertError, financingError;              // an error is kept
        std::string financingFailure;
        bool finished;
        std::vector<std::string> logStarts;  // ID: the quote's id
    };
    const std::string consenting = body(kConsenting);
    // With the mail server down both mails stay owed and are due again. When only the referral is
    // refused, the alert that went out has handed it to sales, so it ends as not_sent with its
    // failure sentence, the run counts as finished and no retry follows.
    const std::vector<Case> cases = {
        {"a fault", faulty, "{}", "owed", std::nullopt, true, false, "", false,
         {"Recovered from panic in post-quote processing for quote ID: boom\n",
          "Follow-up of quote ID: sales_alert not sent (attempt 1), next attempt at "}},
        {"the mail server is down", services(failing, nullptr, pd), consenting, "owed", "owed", true, true, "", false,
         {"Error sending financing referral for quote ID. Error smtp 127.0.0.1:",
          "Error sending quote alert email. Error smtp 127.0.0.1:",
          "Follow-up of quote ID: financing_referral not sent (attempt 1), next attempt at ",
          "Follow-up of quote ID: sales_alert not sent (attempt 1), next attempt at "}},
        {"only the referral fails: the alert asks sales to send it by hand",
         services(working, nullptr, catalogue("refused@fund.test")), consenting, "sent", "not_sent", false, true, byHand,
         true, {"Error sending financing referral for quote ID. Error "}},
        {"everything sent", services(working, nullptr, pd), consenting, "sent", "sent", false, false, "", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        auto before = std::chrono::system_clock::now();
        int64_t id = submit(c.json, pd, c.services);
        ASSERT_TRUE(common::drainBackground(30s));
        std::optional<std::string> alert, financing, alertError, financingError, failure;
        std::optional<database::TimePoint> next, finished, lease;
        ASSERT_TRUE(testsupport::db()
                        ->queryRow("SELECT alert_state, financing_state, alert_last_error, financing_last_error, "
                                   "financing_failure, followup_next_attempt_at, followup_finished_at, "
                                   "followup_claimed_until FROM quote_requests WHERE id = ?",
                                   {id})
                        .scan(alert, financing, alertError, financingError, failure, next, finished, lease));
        EXPECT_EQ(alert, c.alert);
        EXPECT_EQ(financing, c.financing);
        EXPECT_EQ(alertError.has_value(), c.alertError) << alertError.value_or("");
        EXPECT_EQ(financingError.has_value(), c.financingError) << financingError.value_or("");
        // NULL and an empty text count as the same here: no failure sentence for sales.
        EXPECT_EQ(failure.value_or(""), c.financingFailure);
        EXPECT_EQ(finished.has_value(), c.finished);
        EXPECT_EQ(lease, std::nullopt);  // let go at the end of the run
        if (!c.finished) {
            // The first retry waits FOLLOWUP_RETRY_MIN (1m by default).
            ASSERT_TRUE(next.has_value());
            // One minute from the run, with a second of slack on either side. The upper bound is
            // taken from the present time because the run itself takes a while.
            EXPECT_GE(*next, before + 59s);
            EXPECT_LE(*next, std::chrono::system_clock::now() + 61s);
        }
        auto lines = log.lines();
        // The count must match exactly, so an extra line fails the case too; the fully sent quote
        // must log nothing.
        ASSERT_EQ(lines.size(), c.logStarts.size()) << log.all();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string want = c.logStarts[i];
            // Replaces the first ID only, which is enough because no expected beginning holds two.
            // The lines about the alert mail hold none and are compared as they stand.
            if (auto at = want.find("ID"); at != std::string::npos) want.replace(at, 2, std::to_string(id));
            EXPECT_TRUE(lines[i].starts_with(want)) << lines[i] << " vs " << want;
        }
    }
    // The sales alert that went out with the referral refused says so.
    const auto mails = smtp.messages();
    // The server holds the alerts of all the cases, so the text picks out the right one: the fully
    // sent quote's alert has no "Action needed".
    const ReceivedMail* alert = nullptr;
    for (const auto& m : mails) {
        if (m.header("Subject") == "New quote request" && m.body().find("Action needed") != std::string::npos) alert = &m;
    }
    ASSERT_NE(alert, nullptr);
    EXPECT_NE(alert->body().find("<strong>Action needed: " + byHand + "</strong>"), std::string::npos) << alert->body();
}

// The province is named only if it belongs to the country: Ohio with Canada gives just "Canada".
// An unknown country gives an empty text even when the province exists, and province 0 leaves the
// country alone.
TEST_F(FollowUpDB, Region) {
    struct Case {
        int64_t country, province;
        std::string want;
    };
    for (const auto& c : {Case{canada, ontario, "Ontario, Canada"}, Case{canada, ohio, "Canada"},
                          Case{999, ontario, ""}, Case{999, 998, ""}, Case{usa, 0, "United States"}}) {
        EXPECT_EQ(resolveRegion(c.country, c.province), c.want) << c.country << "/" << c.province;
    }
}

// Runs the built service as its own process, so the wiring of hook, settings and mail is tested
// without any of the fixture's services.
TEST_F(FollowUpDB, TheServiceFollowsUpWhatItStores) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    FakeSmtp smtp;
    FakeInvoiceNinja in;
    // Port 0 lets the system pick a free port, which p.port() then reports.
    testsupport::ServiceProcess p(testsupport::serviceBinary(),
                                  {{"logToConsoleOnly", "true"},
                                   {"port", "127.0.0.1:0"},
                                   // Rate limits of their own: other test programs' requests
                                   // from this address are counted in database 0.
                                   {"redisDB", "1"},
                                   {"BramlotSMTPHost", "127.0.0.1"},
                                   {"BramlotSMTPPort", std::to_string(smtp.port())},
                                   {"BramlotSMTPSenderAddress", "website@velkaro.test"},
                                   {"SALES_ALERT_ADDRESS", "sales@velkaro.test"},
                                   {"INVOICE_NINJA_API_TOKEN", in.token()},
                                   {"INVOICE_NINJA_BASE_URL", in.baseURL()}},
                                  {"BramlotSMTPUsername", "BramlotSMTPPassword"});
    unsigned short port = p.port();
    ASSERT_NE(port, 0) << p.output();
    auto r = testsupport::httpRequest(port, "PUT", "/api/quote",
                                      R"({"name":"Ann","email":"ann@example.com","foodBankName":"North"})");
    EXPECT_EQ(r.status, 200) << p.output();
    // The answer to the request does not wait for the mail, so the alert may come later.
    ASSERT_TRUE(smtp.waitForMessages(1, 20s)) << p.output();
    auto alert = smtp.messages()[0];
    EXPECT_EQ(alert.header("Subject"), "New quote request");
    EXPECT_EQ(alert.rcptTo, (std::vector<std::string>{"sales@velkaro.test"}));
    // The draft must exist by the time the alert arrives, since the alert carries its link.
    ASSERT_EQ(in.quotes().size(), 1u);
    EXPECT_NE(alert.body().find(in.baseURL() + "/quotes/" + in.quotes()[0].id), std::string::npos) << alert.body();
    p.signal(SIGTERM);
    // The service must handle the signal and exit with status 0, not be killed by it.
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace followup
