// Follow-ups that a stopped copy left unfinished: which quotes a resume pass
// claims, how claims keep copies apart, the quote loaded back, the steps not
// done twice, the migration, and the real binary killed and restarted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "admin/admin.hpp"
#include "common/background.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "followup/followup_resume.hpp"
#include "followup_support.hpp"
#include "metrics/metrics.hpp"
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
using database::TimePoint;
using testsupport::FakeInvoiceNinja;
using testsupport::FakeSmtp;
using testsupport::ServiceProcess;

// One test below makes variants by replacing "PT-OPEN" and "numberOfFamilies":150 in this text, so
// both must stay spelled and spaced this way. Provider 4 and version v3 have to match what
// catalogue() offers, or the consent would be dropped as stale and no referral would be owed.
const char* kConsenting = R"({"name":"Ann <Lee>","email":"ann@example.com","phone":"555-0100","foodBankName":"North",
    "countryID":2,"provinceID":7,"numberOfFamilies":150,"numberOfVolunteers":30,"numberOfItems":900,
    "billingFrequency":"yearly","hardware":[{"hardware_id":5,"qty":1},{"hardware_id":3,"qty":2}],
    "referralCode":"PT-OPEN","financingHelp":true,"financingConsent":true,"financingProviderId":4,
    "financingConsentVersion":"v3","countsConfirmed":true})";

// Runs a resumed follow-up on the calling thread.
void runHere(std::function<void()> fn) { fn(); }

// Each test starts from empty quote and referral tables, because passes and counts look at the
// whole table and not only at rows the test made. Two programs running these tests on one database
// at the same time would claim each other's quotes.
class ResumeDB : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"quote_requests", "quote_request_hardware", "referral_codes", "referral_redemptions"});
    }
    void TearDown() override {
        // Follow-ups a test started end before it does (a hook may hold
        // references to its locals).
        common::drainBackground(std::chrono::seconds(10));
        // Cleared between the two drains: the first lets runs that use the hook come to an end
        // while it is still there, the second waits for whatever was started before it went.
        quotes::setFollowUpHook(nullptr);
        common::drainBackground(20s);
    }

    // A quote row stored ageSeconds ago.
    static int64_t storeQuote(const std::string& foodBank, int64_t ageSeconds = 180) {
        // The age is taken from the database's own clock, so a difference to the test's clock
        // cannot move a row across a limit. The follow-up columns are left to their defaults:
        // nothing finished, no lease, the alert owed. The default of 180 seconds is old enough for
        // a pass with default settings to take the row.
        auto r = testsupport::db()->exec(
            "INSERT INTO quote_requests (name, email, foodBankName, created_at) "
            "VALUES ('Ann', 'ann@example.com', ?, NOW(6) - INTERVAL ? SECOND)",
            {foodBank, ageSeconds});
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->lastInsertId : 0;
    }

    // Submits a quote as the website does; its live follow-up only hands
    // the quote over, so the row stays unfinished. Returns that quote.
    static quotes::Quote submit(const std::string& json, const pricing::PricingSource& pricing) {
        std::promise<quotes::Quote> handed;
        // The promise carries the quote from the thread that runs the hook to this one. Returning
        // without doing any step leaves the row as a copy that died early would. A promise takes
        // one value, so one installed hook serves one submission.
        quotes::setFollowUpHook([&](const quotes::Quote& q, const pricing::PricingData&, const quotes::FollowUpState&) {
            handed.set_value(q);
        });
        testsupport::FakeContext c;
        c.reqMethod = "PUT";
        c.reqPath = "/api/quote";
        c.reqBody = json;
        c.run({[&](server::Context& ctx) { server::answer(ctx, quotes::requestQuote(ctx, pricing)); }});
        EXPECT_EQ(c.answerStatus, 200);
        auto fut = handed.get_future();
        EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
        // The hook refers to the promise on this stack frame, so it must be gone before the
        // function returns.
        quotes::setFollowUpHook(nullptr);
        return fut.get();
    }

    // Submits kConsenting as the website does, priced with pd, to the
    // follow-up hook installed; the answer's status.
    static int submitConsenting(const pricing::PricingData& pd) {
        // Unlike submit, this leaves the installed hook in place and returns as soon as the answer
        // is there. The follow-up may still be running, so callers wait for it with
        // drainBackground or with a promise of their own.
        testsupport::FakeContext c;
        c.reqMethod = "PUT";
        c.reqPath = "/api/quote";
        c.reqBody = kConsenting;
        c.run({[&](server::Context& ctx) {
            server::answer(ctx, quotes::requestQuote(ctx, [pd] { return common::Result<pricing::PricingData>(pd); }));
        }});
        return c.answerStatus;
    }

    // As if the quote was stored that long ago by a copy that died: its
    // lease has run out.
    static void backdate(int64_t id, int64_t seconds = 180) {
        // Both columns have to move. The submission takes a lease for its own follow-up, so an old
        // row with that lease would still be left alone, and a young row without one would be
        // below the resume age.
        testsupport::execOrFail(
            "UPDATE quote_requests SET created_at = NOW(6) - INTERVAL ? SECOND, "
            "followup_claimed_until = NOW(6) - INTERVAL 1 SECOND WHERE id = ?",
            {seconds, id});
    }

    // A lease on the row, as a claim takes it: the value to run under.
    static TimePoint lease(int64_t id) {
        testsupport::execOrFail("UPDATE quote_requests SET followup_claimed_until = NOW(6) + INTERVAL 5 MINUTE WHERE id = ?",
                                {id});
        // Read back, not worked out here: the value of the lease is what identifies its holder, so
        // the run has to present exactly what the row stores, down to the microsecond.
        TimePoint until;
        EXPECT_TRUE(
            testsupport::db()->queryRow("SELECT followup_claimed_until FROM quote_requests WHERE id = ?", {id}).scan(until));
        return until;
    }

    static std::optional<TimePoint> finishedAt(int64_t id) {
        std::optional<TimePoint> at;
        EXPECT_TRUE(testsupport::db()->queryRow("SELECT followup_finished_at FROM quote_requests WHERE id = ?", {id}).scan(at));
        return at;
    }

    static int64_t countFinished() {
        int64_t n = 0;
        EXPECT_TRUE(testsupport::db()
                        ->queryRow("SELECT COUNT(*) FROM quote_requests WHERE followup_finished_at IS NOT NULL")
                        .scan(n));
        return n;
    }

    // Resume services whose follow-up records what it was handed, run on the
    // calling thread.
    struct Recorder {
        // Guards seen, since several resumers on threads of their own may share one recorder while
        // a test polls ids().
        std::mutex mu;
        std::vector<std::pair<quotes::Quote, quotes::FollowUpState>> seen;
        std::vector<int64_t> ids() {
            std::lock_guard lk(mu);
            std::vector<int64_t> out;
            for (const auto& [q, done] : seen) out.push_back(q.ID);
            return out;
        }
        FollowUpResumeServices services() {
            FollowUpResumeServices s;
            s.loadPricing = [] { return common::Result<pricing::PricingData>(catalogue()); };
            // Records and returns without touching the row, so the quote is never marked finished
            // and its lease stays. Tests lean on that: a recorded quote is not claimed again by a
            // later pass until its lease is moved. The lambda holds this, so the recorder must
            // outlive every resumer made from it.
            s.followUp = [this](const quotes::Quote& q, const pricing::PricingData&,
                                const quotes::FollowUpState& state) {
                std::lock_guard lk(mu);
                seen.emplace_back(q, state);
                return FollowUpReport{};
            };
            // With the work done on the calling thread, each follow-up has been recorded by the
            // time runPass returns, and a test can compare ids() without waiting.
            s.execute = runHere;
            return s;
        }
    };
};

// Each row differs from a resumable one in a single respect, so a wrong claim points at the rule
// that broke. The whole table is passed over at once, which also checks the order of the claims.
TEST_F(ResumeDB, APassClaimsUnfinishedQuotesInTheirWindowOnce) {
    struct Case {
        const char* name;
        int64_t ageSeconds;
        const char* set;  // further state of the row, empty: none
        bool resumed;
    };
    const Case cases[] = {
        {"stored half a minute ago", 30, "", false},
        {"stored three minutes ago", 180, "", true},
        {"stored six days ago", 6 * 86400, "", true},
        {"stored eight days ago (given up instead)", 8 * 86400, "", false},
        {"finished", 180, "followup_finished_at = NOW(6)", false},
        {"waiting for its next attempt", 180, "followup_next_attempt_at = NOW(6) + INTERVAL 1 MINUTE", false},
        {"due for its next attempt", 190, "followup_next_attempt_at = NOW(6) - INTERVAL 1 SECOND", true},
        {"claimed by a copy at work", 180, "followup_claimed_until = NOW(6) + INTERVAL 5 MINUTE", false},
        {"claimed by a copy that died", 200, "followup_claimed_until = NOW(6) - INTERVAL 1 SECOND", true},
    };
    // Keyed by age, so resumed cases need ages that differ: a second one of 180 seconds would
    // replace the first. That is why two of them use 190 and 200. The expected order is six days
    // (518400 seconds), then 200, 190 and 180.
    std::map<int64_t, int64_t, std::greater<>> byAge;  // the oldest is resumed first
    int64_t givenUp = 0;
    for (const auto& c : cases) {
        int64_t id = storeQuote(c.name, c.ageSeconds);
        // The limit is seven days, 604800 seconds. Only the case of eight days, 691200 seconds,
        // lies beyond it, and its id is kept for the line that reports giving up.
        if (c.ageSeconds > 7 * 86400) givenUp = id;
        if (*c.set) testsupport::execOrFail(std::string("UPDATE quote_requests SET ") + c.set + " WHERE id = ?", {id});
        if (c.resumed) byAge[c.ageSeconds] = id;
    }
    std::vector<int64_t> want;
    for (const auto& [age, id] : byAge) want.push_back(id);
    Recorder rec;
    FollowUpResumer resumer(rec.services());
    testsupport::LogCapture log;
    EXPECT_EQ(resumer.runPass(), want.size());
    EXPECT_EQ(rec.ids(), want);
    TimePoint givenUpStored;
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT created_at FROM quote_requests WHERE id = ?", {givenUp}).scan(givenUpStored));
    // Giving up comes before claiming within a pass, so its line is first. The 4 are the cases
    // marked resumed. Only the sales alert is named, because a row stored without consent owes no
    // referral.
    std::vector<std::string> lines = {"Giving up on the follow-up of quote " + std::to_string(givenUp) + " stored at " +
                                          common::formatRFC3339(givenUpStored) + ": sales_alert not sent\n",
                                      "Resuming follow-up of 4 stored quotes\n"};
    for (int64_t id : want) lines.push_back("Resuming follow-up of stored quote " + std::to_string(id) + "\n");
    EXPECT_EQ(log.lines(), lines);

    // Their claims keep the next pass away while the follow-ups run.
    EXPECT_EQ(resumer.runPass(), 0u);
    EXPECT_EQ(rec.ids(), want);
}

// A run renews only the lease it holds, while it holds it: a lease let go,
// run out or taken by another run is left to the claims of the resume pass
// and of staff, which load the row afresh.
TEST_F(ResumeDB, OnlyTheHolderOfAClaimRunsTheFollowUp) {
    struct Case {
        const char* name;
        const char* set;  // what happened to the row after the claim, empty: nothing
        bool held;
        bool ranOut = false;  // the run's lease, still on the row, is in the past
    };
    // Two things are asked of a renewal: the row must still hold the very value the run was given,
    // and that value must not be in the past. The second and fourth cases break the first rule,
    // the third breaks the second, and a finished quote is refused though its lease is unchanged.
    const Case cases[] = {
        {"its own lease", "", true},
        {"released by another run", "followup_claimed_until = NULL", false},
        {"ran out, nobody took it", "", false, true},
        {"another run took it after it ran out", "followup_claimed_until = NOW(6) + INTERVAL 5 MINUTE", false},
        {"finished meanwhile", "followup_finished_at = NOW(6)", false},
    };
    for (const auto& c : cases) {
        int64_t id = storeQuote(c.name);
        auto claim = claimUnfinishedFollowUps_DB(quotes::FollowUpSettings{}, 10);
        ASSERT_TRUE(claim) << claim.error().message;
        // Exactly the row just stored: the rows of earlier rounds were marked finished at the end
        // of their round, so they are not claimed again.
        ASSERT_EQ(claim->ids, std::vector<int64_t>{id}) << c.name;
        if (c.ranOut) {
            testsupport::execOrFail("UPDATE quote_requests SET followup_claimed_until = NOW(6) - INTERVAL 1 SECOND WHERE id = ?", {id});
            // The run is given the expired value that the row now holds. The two therefore agree,
            // and only the lease being over can make the renewal fail.
            ASSERT_TRUE(testsupport::db()
                            ->queryRow("SELECT followup_claimed_until FROM quote_requests WHERE id = ?", {id})
                            .scan(claim->until));
        } else if (*c.set) {
            testsupport::execOrFail(std::string("UPDATE quote_requests SET ") + c.set + " WHERE id = ?", {id});
        }
        std::optional<TimePoint> before;
        ASSERT_TRUE(testsupport::db()->queryRow("SELECT followup_claimed_until FROM quote_requests WHERE id = ?", {id}).scan(before));
        auto held = renewFollowUpClaim_DB(id, claim->until, 10min);
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(held->has_value(), c.held) << c.name;
        std::optional<TimePoint> after;
        ASSERT_TRUE(testsupport::db()->queryRow("SELECT followup_claimed_until FROM quote_requests WHERE id = ?", {id}).scan(after));
        // A renewal that succeeds returns the new end of the lease, which must be what the row
        // stores, since the run presents it next time. One that fails must leave the row as it
        // was, or it would cut short or lengthen the lease of the new holder.
        EXPECT_EQ(after, c.held ? *held : before) << c.name;
        testsupport::execOrFail("UPDATE quote_requests SET followup_finished_at = NOW(6) WHERE id = ?", {id});
    }

    // A resumed follow-up whose claim another copy has taken does not run.
    int64_t id = storeQuote("taken over");
    FakeSmtp smtp;
    auto mailer = mailerFor(smtp);
    invoiceninja::Shared shared;
    FollowUpResumeServices s = resumeServices(fakeServices(mailer, nullptr, shared, catalogue()), catalogue());
    std::function<void()> queued;
    // Keeps the follow-up back instead of running it, which opens the gap between claim and start
    // in which another copy can take the quote.
    s.execute = [&](std::function<void()> fn) { queued = std::move(fn); };
    FollowUpResumer resumer(s);
    ASSERT_EQ(resumer.runPass(), 1u);
    // Stands for another copy's claim: the new end differs from the one this resumer was given, so
    // the run that starts below must notice and send nothing.
    testsupport::execOrFail("UPDATE quote_requests SET followup_claimed_until = NOW(6) + INTERVAL 7 MINUTE WHERE id = ?", {id});
    testsupport::LogCapture log;
    queued();
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Follow-up of quote " + std::to_string(id) +
                                                    " was taken over by another copy - not resuming it here.\n"});
}

// Four threads, each with a resumer of its own, stand for four copies. They share the database and
// the recorder but no claims in memory, so only the claims in the table can keep them apart.
TEST_F(ResumeDB, CopiesPassingTogetherResumeEachQuoteOnce) {
    constexpr size_t kQuotes = 40;
    for (size_t i = 0; i < kQuotes; ++i) storeQuote("Bank " + std::to_string(i));
    Recorder rec;
    quotes::FollowUpSettings small;
    small.maxResumedInFlight = 3;
    std::vector<std::thread> copies;
    for (int c = 0; c < 4; ++c) {
        copies.emplace_back([&] {
            FollowUpResumer resumer(rec.services(), small);
            // The limit of 100 passes ends the loop when a quote is never claimed, so that a lost
            // quote shows as a failed count below and not as a test that hangs.
            for (int pass = 0; pass < 100 && rec.ids().size() < kQuotes; ++pass) resumer.runPass();
        });
    }
    for (auto& t : copies) t.join();
    auto ids = rec.ids();
    EXPECT_EQ(ids.size(), kQuotes);
    // The count alone could hide one quote lost and another resumed twice: 40 entries with 39
    // different ids. Both checks together rule that out.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), kQuotes);
}

// Compares a quote rebuilt from its stored rows with the one the live follow-up was given, field
// by field. A field that a follow-up step needs but the submission does not store, or the loading
// forgets, shows up here. A new field of that kind should get a comparison below.
TEST_F(ResumeDB, AResumedQuoteIsTheQuoteTheSubmissionHandedOver) {
    // The code has to exist and be active before the first submission, or it would not be redeemed
    // and the first case would test the same as the last.
    testsupport::execOrFail(
        "INSERT INTO referral_codes (code, type, partner_name, active) VALUES ('PT-OPEN', 'partner', 'Partner Org', 1)");
    const pricing::PricingData pd = catalogue();
    const pricing::PricingSource priced = [pd] { return common::Result<pricing::PricingData>(pd); };
    // Fails as a price source that is down would. The submission must still be accepted, with the
    // quote stored unpriced.
    const pricing::PricingSource unavailable = [] {
        return common::Result<pricing::PricingData>(std::unexpected(common::Error("down")));
    };
    struct Case {
        const char* name;
        std::string json;
        pricing::PricingSource pricing;
    };
    std::string unredeemed = kConsenting;
    // Seven characters are replaced by seven. The new code is not in the table, so it cannot be
    // redeemed. The custom case starts from this text too, which leaves the first case as the only
    // one that redeems.
    unredeemed.replace(unredeemed.find("PT-OPEN"), 7, "NO-SUCH");
    std::string custom = unredeemed;
    // The 22 characters are the key with its quotes (18), the colon and the three digits of 150.
    // With 5000 families the quote is to be one that needs a custom offer.
    custom.replace(custom.find("\"numberOfFamilies\":150"), 22, "\"numberOfFamilies\":5000");
    const Case cases[] = {
        {"priced, code redeemed, consent recorded", kConsenting, priced},
        {"custom quote", custom, priced},
        {"unpriced, code not redeemed", unredeemed, unavailable},
    };
    for (const auto& c : cases) {
        quotes::Quote live = submit(c.json, c.pricing);
        backdate(live.ID);
        Recorder rec;
        FollowUpResumer resumer(rec.services());
        // One, although the rows of earlier cases are still unfinished: the recorder leaves their
        // leases standing, so this pass finds only the quote just backdated. That is also why
        // entry 0 of this round's new recorder is the right one.
        ASSERT_EQ(resumer.runPass(), 1u) << c.name;
        const auto [q, state] = rec.seen.at(0);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(q.ID, live.ID);
        EXPECT_EQ(std::tie(q.Name, q.Email, q.Phone, q.FoodBankName, q.BillingFrequency),
                  std::tie(live.Name, live.Email, live.Phone, live.FoodBankName, live.BillingFrequency));
        EXPECT_EQ(std::tie(q.CountryID, q.ProvinceID, q.NumberOfFamilies, q.NumberOfVolunteers, q.NumberOfItems),
                  std::tie(live.CountryID, live.ProvinceID, live.NumberOfFamilies, live.NumberOfVolunteers,
                           live.NumberOfItems));
        // Must stop the case when it fails, since the loop indexes both lists with one counter.
        // The items are compared by position, so they have to be loaded in the order the
        // submission handed them over.
        ASSERT_EQ(q.Hardware.size(), live.Hardware.size());
        for (size_t i = 0; i < q.Hardware.size(); ++i) {
            EXPECT_EQ(q.Hardware[i].HardwareID, live.Hardware[i].HardwareID);
            EXPECT_EQ(q.Hardware[i].Qty, live.Hardware[i].Qty);
        }
        EXPECT_EQ(q.ReferralApplied, live.ReferralApplied);
        // Only a redeemed code is stored.
        EXPECT_EQ(q.ReferralCode, live.ReferralApplied ? live.ReferralCode : "");
        EXPECT_EQ(std::tie(q.FinancingHelp, q.FinancingConsent, q.FinancingProviderID, q.FinancingVersion),
                  std::tie(live.FinancingHelp, live.FinancingConsent, live.FinancingProviderID, live.FinancingVersion));
        EXPECT_EQ(std::tie(q.Priced, q.PackageID, q.CustomQuoteRequired, q.CountsConfirmed),
                  std::tie(live.Priced, live.PackageID, live.CustomQuoteRequired, live.CountsConfirmed));
        // Comparing the JSON covers each part of the estimate that is written to it, without
        // listing the fields here.
        EXPECT_EQ(pricing::toJson(q.Estimate), pricing::toJson(live.Estimate));
        EXPECT_EQ(pricing::warningLines(q.Warnings), pricing::warningLines(live.Warnings));
        EXPECT_EQ(state.invoiceNinjaQuoteID, "");
        EXPECT_FALSE(state.invoiceNinja.has_value());
        EXPECT_EQ(state.alert, quotes::SendState::Owed);
        // The state loaded must owe a referral exactly when consent was recorded. An unpriced
        // quote has no provider to refer to, so its submission drops the consent and nothing is
        // due.
        EXPECT_EQ(state.financing, live.FinancingConsent ? quotes::SendState::Owed : quotes::SendState::NotDue);
    }
}

// Marks steps as done in the row, the way a copy that died after them leaves it, and lets a full
// follow-up run on fakes. The fakes are new for each case, so the counts of drafts and mails
// belong to that case alone.
TEST_F(ResumeDB, StepsAlreadyDoneAreNotDoneTwice) {
    struct Case {
        const char* name;
        bool draftStored;
        bool referred;
    };
    const Case cases[] = {
        {"nothing done yet", false, false},
        {"draft created", true, false},
        {"referral sent", false, true},
        {"draft created and referral sent", true, true},
    };
    const pricing::PricingData pd = catalogue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmtp smtp;
        FakeInvoiceNinja in;
        invoiceninja::Shared shared;
        auto mailer = mailerFor(smtp);
        quotes::Quote live = submit(kConsenting, [pd] { return common::Result<pricing::PricingData>(pd); });
        // An id the fake would not have given itself, so that finding it in the link of the alert
        // proves that the stored draft was used. No request at all may reach Invoice Ninja then.
        if (c.draftStored) testsupport::execOrFail("UPDATE quote_requests SET invoice_ninja_quote_id = 'in-77' WHERE id = ?", {live.ID});
        if (c.referred) testsupport::execOrFail("UPDATE quote_requests SET financing_referred_at = NOW(6) WHERE id = ?", {live.ID});
        backdate(live.ID);

        FollowUpResumeServices s = resumeServices(fakeServices(mailer, &in, shared, pd), pd);
        FollowUpResumer resumer(s);
        ASSERT_EQ(resumer.runPass(), 1u);

        EXPECT_EQ(in.quotes().size(), c.draftStored ? 0u : 1u);
        if (c.draftStored) {
            EXPECT_TRUE(in.requests().empty());
        }
        auto mails = smtp.messages();
        // The alert is sent in every case; the referral adds a second mail only when the row does
        // not record one. With the referral done beforehand that makes 1, otherwise 2.
        ASSERT_EQ(mails.size(), c.referred ? 1u : 2u);
        size_t alerts = 0;
        for (const auto& m : mails) {
            if (m.header("Subject") != "New quote request") continue;
            ++alerts;
            const std::string html = m.body();
            // The alert has to link to the draft whichever run created it: in-77 from the row, or
            // the id the fake gave out during this run.
            const std::string url = in.baseURL() + "/quotes/" + (c.draftStored ? "in-77" : in.quotes().at(0).id);
            EXPECT_NE(html.find("<a href=\"" + url + "\">"), std::string::npos) << html;
            EXPECT_NE(html.find("The referral was sent to the financing partner"), std::string::npos) << html;
            EXPECT_EQ(html.find("Action needed"), std::string::npos) << html;
        }
        EXPECT_EQ(alerts, 1u);
        EXPECT_TRUE(finishedAt(live.ID).has_value());
    }
}

// Runs followUpQuote directly under a lease, without a resumer, to see what each ending writes
// into the row. Only the run that sent everything may set the finish time; a failed send and an
// exception both leave the quote to a later attempt.
TEST_F(ResumeDB, AFollowUpIsFinishedOnceNothingIsOwed) {
    FakeSmtp smtp;
    auto working = mailerFor(smtp);
    email::Mailer failing = failingMailer();
    invoiceninja::Shared shared;
    auto faulty = fakeServices(working, nullptr, shared, catalogue());
    // Thrown where the first step asks for its client, so the run ends before the alert is tried.
    // The exception must not escape followUpQuote, which would end the test here.
    faulty.invoiceNinja = []() -> std::optional<invoiceninja::Client> { throw std::runtime_error("boom"); };
    const std::tuple<const char*, FollowUpServices, bool> cases[] = {
        {"alert sent", fakeServices(working, nullptr, shared, catalogue()), true},
        {"alert failed", fakeServices(failing, nullptr, shared, catalogue()), false},
        {"a fault ended it", faulty, false},
    };
    for (const auto& [name, services, finished] : cases) {
        int64_t id = storeQuote(name);
        quotes::Quote q = quoteFrom("{}", nullptr, id);
        // A second of slack, so that a small difference between this clock and the stored time
        // does not fail the comparison.
        auto before = std::chrono::system_clock::now() - 1s;
        followUpQuote(q, pricing::PricingData(), services, quotes::initialFollowUpState(q, lease(id)));
        auto at = finishedAt(id);
        ASSERT_EQ(at.has_value(), finished) << name;
        if (finished) {
            EXPECT_GE(*at, before) << name;
        }
    }
    // What is still owed waits for its next attempt.
    Recorder rec;
    // The two failed quotes are 180 seconds old, well past the resume age, so it is not their age
    // that keeps this pass from taking them.
    EXPECT_EQ(FollowUpResumer(rec.services()).runPass(), 0u);
}

// The follow-up the submission started holds its quote from the start:
// passes of this copy and of another one, running while its first step
// takes longer than FOLLOWUP_RESUME_AFTER, leave it alone, so the partner
// gets one referral and sales one alert.
TEST_F(ResumeDB, ALiveFollowUpIsNotTakenWhileItRuns) {
    FakeSmtp smtp;
    FakeInvoiceNinja in;
    // The first step takes 3 seconds while the resume age is set to 1 second below. For about 2
    // seconds the quote is old enough to be resumed and unfinished, and nothing but its lease
    // protects it.
    in.answerLate("GET", "/api/v1/group_settings", 3s);
    invoiceninja::Shared shared;
    auto mailer = mailerFor(smtp);
    const pricing::PricingData pd = catalogue();
    quotes::FollowUpSettings fast;
    fast.resumeAfter = 1s;
    FollowUpServices follow = fakeServices(mailer, &in, shared, pd);
    follow.settings = fast;
    // Holds its own copy of the services, as it runs in the background while the test goes on. The
    // mailer, the fakes and the shared state behind them are still the test's, which is why the
    // drain below must come before the end.
    quotes::setFollowUpHook(
        [follow](const quotes::Quote& q, const pricing::PricingData& snapshot, const quotes::FollowUpState& state) {
            followUpQuote(q, snapshot, follow, state);
        });
    ASSERT_EQ(submitConsenting(pd), 200);

    const FollowUpResumeServices rs = resumeServices(follow, pd);
    FollowUpResumer thisCopy(rs, fast), otherCopy(rs, fast);
    size_t resumed = 0;
    // Four seconds of passes, two every 200 ms, outlast the 3 seconds of the slow answer. Passes
    // therefore fall before, during and after the slow step.
    for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
        resumed += thisCopy.runPass() + otherCopy.runPass();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(common::drainBackground(20s));
    EXPECT_EQ(resumed, 0u);
    EXPECT_EQ(in.quotes().size(), 1u);
    std::map<std::string, int> subjects;
    for (const auto& m : smtp.messages()) ++subjects[m.header("Subject").value_or("")];
    // Comparing the whole map also fails on a mail with some other subject, not only on a second
    // copy of these two.
    EXPECT_EQ(subjects, (std::map<std::string, int>{{"New quote request", 1},
                                                    {"Pantrovia quote - financing assistance requested", 1}}));
    EXPECT_EQ(countFinished(), 1);
}

// Owed sends are given up at the first pass after FOLLOWUP_GIVE_UP_AFTER,
// never before, with one line and the count in the metrics.
TEST_F(ResumeDB, OwedSendsAreGivenUpAfterTheLimit) {
    // The limits are 10 and 60 seconds. Rows of 61 and 62 seconds are over, and the one of 50
    // seconds has ten left, which is the time this test has to reach its pass.
    quotes::FollowUpSettings s;
    s.resumeAfter = 10s;
    s.giveUpAfter = 60s;
    const int64_t old = storeQuote("too old", 61);
    // The next attempt is an hour away, yet the quote must be given up now: the age limit does not
    // wait for an attempt to fall due.
    testsupport::execOrFail(
        "UPDATE quote_requests SET financing_state = 'owed', alert_attempts = 7, "
        "followup_next_attempt_at = NOW(6) + INTERVAL 1 HOUR WHERE id = ?",
        {old});
    // Old enough to be resumed, so only its next attempt, an hour ahead, keeps the pass from
    // claiming it. That is what makes the 0 returned below right.
    const int64_t young = storeQuote("not yet", 50);
    testsupport::execOrFail("UPDATE quote_requests SET followup_next_attempt_at = NOW(6) + INTERVAL 1 HOUR WHERE id = ?",
                            {young});
    const int64_t sent = storeQuote("alert sent, referral given up", 62);
    testsupport::execOrFail("UPDATE quote_requests SET alert_state = 'sent', financing_state = 'owed' WHERE id = ?", {sent});
    auto before = metrics::Render({});
    Recorder rec;
    FollowUpResumer resumer(rec.services(), s);
    testsupport::LogCapture log;
    EXPECT_EQ(resumer.runPass(), 0u);
    auto storedAt = [](int64_t id) {
        TimePoint t;
        EXPECT_TRUE(testsupport::db()->queryRow("SELECT created_at FROM quote_requests WHERE id = ?", {id}).scan(t));
        return common::formatRFC3339(t);
    };
    // Ordered by age, not by id: the row of 62 seconds was stored last but is reported first. A
    // line names only the steps still owed, so the quote whose alert was sent is listed with the
    // referral alone.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Giving up on the follow-up of quote " + std::to_string(sent) + " stored at " + storedAt(sent) +
                      ": financing_referral not sent\n",
                  "Giving up on the follow-up of quote " + std::to_string(old) + " stored at " + storedAt(old) +
                      ": sales_alert and financing_referral not sent\n"}));
    struct Row {
        std::optional<std::string> alert, financing;
        bool finished;
    };
    auto row = [](int64_t id) {
        Row r;
        EXPECT_TRUE(testsupport::db()
                        ->queryRow("SELECT alert_state, financing_state, followup_finished_at IS NOT NULL FROM "
                                   "quote_requests WHERE id = ?",
                                   {id})
                        .scan(r.alert, r.financing, r.finished));
        return r;
    };
    EXPECT_EQ(row(old).alert, "given_up");
    EXPECT_EQ(row(old).financing, "given_up");
    EXPECT_TRUE(row(old).finished);
    EXPECT_EQ(row(sent).alert, "sent");
    EXPECT_EQ(row(sent).financing, "given_up");
    EXPECT_EQ(row(young).alert, "owed");
    EXPECT_FALSE(row(young).finished);
    // The one still owed is counted, with its age.
    const std::string text = metrics::Render({});
    EXPECT_NE(text.find("followups_owed{step=\"sales_alert\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("followups_owed{step=\"financing_referral\"} 0\n"), std::string::npos) << text;
    // Matches the first digit only, so any age from 50 to 59 seconds passes and the time the test
    // itself takes does not matter.
    EXPECT_NE(text.find("followup_oldest_owed_seconds 5"), std::string::npos) << text;
    EXPECT_NE(text.find("followup_sends_total{outcome=\"given_up\",step=\"financing_referral\"}"), std::string::npos)
        << text;
    // Nothing left to give up.
    log.clear();
    // Giving up also marked the quotes as finished, so a second pass must not report or count them
    // again.
    EXPECT_EQ(resumer.runPass(), 0u);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// Staff retry what is owed now: 404 for an unknown quote, 409 when nothing
// is owed or another attempt holds the quote, else 202 at once, the attempt
// running in the background (here, before the answer is read).
TEST_F(ResumeDB, StaffRetryWhatIsOwed) {
    FakeSmtp smtp;
    auto mailer = mailerFor(smtp);
    invoiceninja::Shared shared;
    const FollowUpResumeServices rs = resumeServices(fakeServices(mailer, nullptr, shared, catalogue()), catalogue());
    // Only 30 seconds old and not due for an hour, so no pass would take this quote. A staff retry
    // goes past both limits and stops only at a lease or at nothing being owed.
    const int64_t owed = storeQuote("owed", 30);
    testsupport::execOrFail(
        "UPDATE quote_requests SET alert_attempts = 2, followup_next_attempt_at = NOW(6) + INTERVAL 1 HOUR, "
        "invoice_ninja_outcome = '{\"skipped\":true,\"quote_id\":\"\",\"number\":\"\",\"failure\":\"\",\"terms_missing\":false}' "
        "WHERE id = ?",
        {owed});
    const int64_t busy = storeQuote("busy", 30);
    testsupport::execOrFail("UPDATE quote_requests SET followup_claimed_until = NOW(6) + INTERVAL 1 MINUTE WHERE id = ?", {busy});
    const int64_t done = storeQuote("done", 30);
    testsupport::execOrFail("UPDATE quote_requests SET alert_state = 'sent', followup_finished_at = NOW(6) WHERE id = ?", {done});
    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    const std::string nothing = R"({"error":"nothing is owed for this quote"})";
    // The order matters. The first request sends the alert before the second one is made, so the
    // same quote then has nothing left to owe and is answered 409.
    const Case cases[] = {
        {std::to_string(owed), 202, R"({"quote_id":)" + std::to_string(owed) + R"(,"queued":true})"},
        {std::to_string(owed), 409, nothing},
        {std::to_string(done), 409, nothing},
        {std::to_string(busy), 409, R"({"error":"another attempt is under way for this quote; try again later"})"},
        {"999999", 404, ""},
    };
    for (const auto& c : cases) {
        testsupport::FakeContext ctx;
        ctx.reqMethod = "POST";
        ctx.params = {{"quoteID", c.id}};
        ctx.run({[&](server::Context& x) { server::answer(x, admin::retryFollowUp(x, rs, 10min)); }});
        EXPECT_EQ(ctx.answerStatus, c.status) << c.id;
        EXPECT_EQ(ctx.answerBody, c.body) << c.id;
    }
    // One mail for five requests: a refused retry must not start a follow-up. The body names the
    // food bank, which shows that it was sent for the right quote.
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_NE(smtp.messages()[0].body().find("<strong>owed</strong>"), std::string::npos);
}

// The follow-up the submission queued waits longer than its lease (the
// executor full of resumed follow-ups during a mail outage); meanwhile a
// staff retry takes the quote, makes the draft, sends the referral, fails
// the alert and lets the lease go. When the old run finally starts, it
// holds a lease that is no longer its own and does nothing: one draft, one
// referral, and the referral stays recorded as sent.
TEST_F(ResumeDB, AStaleRunDoesNothingTwice) {
    // Only the sales address is refused, and with a 4xx reply that counts as temporary. The
    // referral to the partner gets through, so the retry ends with one step sent and one still
    // owed.
    FakeSmtp smtp({.replies = {{"RCPT sales@velkaro.test", "451 4.3.0 try again later"}}});
    auto mailer = mailerFor(smtp);
    FakeInvoiceNinja in;
    invoiceninja::Shared shared;
    const pricing::PricingData pd = catalogue();
    const FollowUpServices follow = fakeServices(mailer, &in, shared, pd);

    std::promise<void> release;
    // The hook is stored in a copyable function object and so needs a capture that can be copied.
    // A shared_future can be; the promise and a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    quotes::setFollowUpHook([&, released](const quotes::Quote& q, const pricing::PricingData& snapshot,
                                          const quotes::FollowUpState& state) {
        started.set_value();
        released.wait();
        // By the time it runs its lease has run out (backdate below), as
        // the run's own clock sees too.
        quotes::FollowUpState stale = state;
        stale.leaseSetAt -= std::chrono::minutes(11);
        followUpQuote(q, snapshot, follow, stale);
    });
    ASSERT_EQ(submitConsenting(pd), 200);
    // The retry may begin only once the old run has been handed its state. That state then says
    // both steps are owed and no draft exists, which would cause the duplicates if the run went on
    // with it.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    int64_t id = 0;
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT MAX(id) FROM quote_requests").scan(id));
    backdate(id);  // its lease has run out

    testsupport::FakeContext retry;
    retry.reqMethod = "POST";
    retry.params = {{"quoteID", std::to_string(id)}};
    retry.run({[&](server::Context& x) { server::answer(x, admin::retryFollowUp(x, resumeServices(follow, pd), 10min)); }});
    ASSERT_EQ(retry.answerStatus, 202) << retry.answerBody;

    // Reads only whether there is a lease, not when it ends, so the same reading can be compared
    // before and after the old run is let go.
    auto row = [&] {
        std::optional<std::string> alert, financing;
        std::optional<TimePoint> lease;
        EXPECT_TRUE(testsupport::db()
                        ->queryRow("SELECT alert_state, financing_state, followup_claimed_until FROM quote_requests WHERE id = ?",
                                   {id})
                        .scan(alert, financing, lease));
        return std::make_tuple(alert, financing, lease.has_value());
    };
    // What the retry leaves: alert owed, referral sent, lease let go. The last line of the test
    // expects the same again, so the old run may neither write its outdated state over this nor
    // take the lease back.
    EXPECT_EQ(row(), std::make_tuple(std::optional<std::string>("owed"), std::optional<std::string>("sent"), false));

    testsupport::LogCapture log;
    release.set_value();
    ASSERT_TRUE(common::drainBackground(20s));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Follow-up of quote " + std::to_string(id) +
                                                    " was taken over by another copy - not resuming it here.\n"});
    EXPECT_EQ(in.quotes().size(), 1u);
    size_t referrals = 0;
    for (const auto& m : smtp.messages()) {
        if (m.header("Subject") == "Pantrovia quote - financing assistance requested") ++referrals;
    }
    EXPECT_EQ(referrals, 1u);
    EXPECT_EQ(row(), std::make_tuple(std::optional<std::string>("owed"), std::optional<std::string>("sent"), false));
}

// A sent step is written at once, and the write is tried again while the
// database refuses it (here a trigger that fails the UPDATE recording the
// alert as sent, as a deadlock or a restarting primary would): refused
// twice, the alert is recorded once and nothing stays owed; refused for
// longer than the retries last, the step is left to the lease with one
// line, and the alert is sent again only after the lease.
TEST_F(ResumeDB, ASentStepIsRecordedThoughTheDatabaseRefusesAtFirst) {
    // MyISAM takes no part in transactions, so the count lowered by the trigger stays lowered when
    // the UPDATE that fired it fails. In a transactional table the refusal would undo its own
    // decrement, and the database would go on refusing for ever.
    testsupport::execOrFail("CREATE TABLE IF NOT EXISTS followup_test_refusals (n INT NOT NULL) ENGINE=MyISAM");
    // A run that was killed may have left the trigger behind, and creating it again would fail.
    testsupport::execOrFail("DROP TRIGGER IF EXISTS followup_test_refuse");
    // Fires only on the change of alert_state to 'sent', so other writes to the row get through.
    // The <=> comparison gives true or false for NULL as well. SQLSTATE 40001 is the class used
    // for deadlocks, and 1644 in the expected log line is the server's number for an error raised
    // by SIGNAL.
    testsupport::execOrFail(
        "CREATE TRIGGER followup_test_refuse BEFORE UPDATE ON quote_requests FOR EACH ROW "
        "IF NEW.alert_state = 'sent' AND NOT OLD.alert_state <=> 'sent' "
        "AND (SELECT n FROM followup_test_refusals) > 0 THEN "
        "UPDATE followup_test_refusals SET n = n - 1; "
        "SIGNAL SQLSTATE '40001' SET MESSAGE_TEXT = 'refused by the test'; END IF");
    // Done in a destructor so that it also happens when an ASSERT leaves the test early. A trigger
    // left in place would act on the updates of every later test on this table.
    struct Cleanup {
        ~Cleanup() {
            testsupport::execOrFail("DROP TRIGGER IF EXISTS followup_test_refuse");
            testsupport::execOrFail("DROP TABLE IF EXISTS followup_test_refusals");
        }
    } cleanup;
    FakeSmtp smtp;
    auto mailer = mailerFor(smtp);
    invoiceninja::Shared shared;
    struct Case {
        const char* name;
        int refusals;
        std::optional<std::string> alert;  // afterwards
        bool finished, leased;
        std::vector<std::string> log;  // ID: the quote's id
    };
    // Two refusals are used up by the first tries. A thousand cannot be: even if the pause stayed
    // at 50 ms, the 1.5 seconds allowed below would hold only about 30 tries.
    const Case cases[] = {
        {"refused twice", 2, "sent", true, false, {}},
        {"refused throughout", 1000, "owed", false, true,
         {"Error recording the sales_alert step of the follow-up of quote ID. Error Error 1644 (40001): refused by the test\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::execOrFail("DELETE FROM followup_test_refusals");
        testsupport::execOrFail("INSERT INTO followup_test_refusals (n) VALUES (?)", {c.refusals});
        const size_t mailsBefore = smtp.messages().size();
        FollowUpServices follow = fakeServices(mailer, nullptr, shared, catalogue());
        follow.recordRetryFor = 1500ms;
        follow.recordRetryFirst = 50ms;
        const int64_t id = storeQuote(c.name, 30);
        quotes::Quote q = quoteFrom("{}", nullptr, id);
        testsupport::LogCapture log;
        FollowUpReport report = followUpQuote(q, pricing::PricingData(), follow, quotes::initialFollowUpState(q, lease(id)));
        // Expected in both cases, because the report tells what went out and not what could be
        // recorded. The mail was accepted before the database refused, and the next check sees it
        // arrive exactly once.
        EXPECT_EQ(report.sent, std::vector<std::string_view>{quotes::kStepSalesAlert});
        EXPECT_EQ(smtp.messages().size(), mailsBefore + 1);
        std::optional<std::string> alert;
        bool finished = false, leased = false;
        ASSERT_TRUE(testsupport::db()
                        ->queryRow("SELECT alert_state, followup_finished_at IS NOT NULL, followup_claimed_until IS NOT NULL "
                                   "FROM quote_requests WHERE id = ?",
                                   {id})
                        .scan(alert, finished, leased));
        EXPECT_EQ(alert, c.alert);
        EXPECT_EQ(finished, c.finished);
        // The lease left standing is what delays the next alert when the step could not be
        // recorded. Were it let go, the next pass would find the alert owed and send it again at
        // once.
        EXPECT_EQ(leased, c.leased);
        std::vector<std::string> want = c.log;
        for (auto& line : want) line.replace(line.find("ID"), 2, std::to_string(id));
        EXPECT_EQ(log.lines(), want);
    }
}

// A stop: quotes claimed by a pass but still queued when the drain ends are
// let go at once, so that another copy takes them up at its next pass, and
// their follow-ups do not start afterwards.
TEST_F(ResumeDB, AStopLetsGoOfClaimsThatDidNotStart) {
    Recorder rec;
    FollowUpResumeServices s = rec.services();
    std::vector<std::function<void()>> queued;
    // Collects the follow-ups in place of an executor, so the test decides which of them has
    // started when the stop comes.
    s.execute = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(storeQuote("queued " + std::to_string(i)));
    FollowUpResumer resumer(s);
    ASSERT_EQ(resumer.runPass(), 3u);
    queued.front()();  // one has started
    ASSERT_EQ(rec.ids().size(), 1u);

    testsupport::LogCapture log;
    // Two of three: the one that ran has started and keeps its lease, since its run may still be
    // busy with a step. Letting that one go would invite another copy to repeat the step.
    EXPECT_EQ(resumer.releaseUnstarted(), 2u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Shutdown: released 2 claimed follow-ups that had not started\n"});
    int64_t leased = 0;
    ASSERT_TRUE(testsupport::db()
                    ->queryRow("SELECT COUNT(*) FROM quote_requests WHERE followup_claimed_until IS NOT NULL")
                    .scan(leased));
    EXPECT_EQ(leased, 1);  // the one that started
    // An executor may still reach these tasks after the release. Each must find that its claim is
    // gone and do nothing, so the recorder stays at one.
    for (size_t i = 1; i < queued.size(); ++i) queued[i]();
    EXPECT_EQ(rec.ids().size(), 1u);
    // Another copy's pass takes the two up at once.
    Recorder other;
    // The leases were not moved into the past here, so this pass can claim the two quotes only
    // because the release cleared them.
    EXPECT_EQ(FollowUpResumer(other.services()).runPass(), 2u);
}

// The migration brings a database made before the follow-up state existed
// up to date, once.
class ResumeMigration : public ResumeDB {
protected:
    void SetUp() override {
        ResumeDB::SetUp();
        // A skip in the base class returns from the base SetUp only, so it has to be checked for
        // here. The migrations path then stays empty, which tells TearDown that the table was not
        // altered.
        if (IsSkipped()) return;
        socket = common::getEnv("VELKARO_TEST_DB_SOCKET");
        const std::string schemaSql = common::getEnv("VELKARO_TEST_SCHEMA_SQL");
        if (socket.empty() || schemaSql.empty()) GTEST_SKIP() << "VELKARO_TEST_DB_SOCKET and VELKARO_TEST_SCHEMA_SQL are set by scripts/test.sh";
        migrations = (std::filesystem::path(schemaSql).parent_path() / "migrations").string();
        std::string s = common::getEnv("BRAMLOT_DB_SCHEMA");
        // Takes the name in front of the connection options: "shop?x=1" gives "shop". Without a
        // question mark find returns npos and the whole text is kept.
        schema = s.substr(0, s.find('?'));
    }
    // Whatever happened, the table has its columns again.
    void TearDown() override {
        // The tests drop columns that the rest of this program needs, so the table has to be
        // repaired even after a failed ASSERT. Running the migrations does that, as they may be
        // run over a table that already has some of their changes.
        if (!migrations.empty()) migrate();
        ResumeDB::TearDown();
    }
    // Every migration, in order, as the test command runs them.
    int migrate() {
        // A directory is listed in no particular order; the set sorts the paths, so the file names
        // themselves must sort in the order in which the migrations apply.
        std::set<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(migrations)) files.insert(e.path().string());
        for (const auto& f : files) {
            std::string cmd = "mariadb --no-defaults --socket='" + socket + "' -uroot '" + schema + "' < '" + f + "'";
            // Stops at the first file that fails and returns its status, so no migration runs on
            // top of a half-applied one.
            if (int rc = std::system(cmd.c_str()); rc != 0) return rc;
        }
        return 0;
    }
    std::string socket, schema, migrations;
};

// Two quotes, one on each side of the first migration, show the rule for old data: what was stored
// before counts as followed up at the time it was stored. Without that, the first pass after an
// upgrade would send alerts for old quotes again.
TEST_F(ResumeMigration, AddsTheStateOnceAndCountsEarlierQuotesAsFollowedUp) {
    testsupport::execOrFail(
        "ALTER TABLE quote_requests DROP KEY ix_quote_requests_followup, DROP COLUMN followup_finished_at, "
        "DROP COLUMN followup_claimed_until");
    // Works on the reduced table because storeQuote names none of the follow-up columns.
    int64_t earlier = storeQuote("stored before the migration", 3600);
    ASSERT_EQ(migrate(), 0);
    TimePoint created;
    ASSERT_TRUE(testsupport::db()->queryRow("SELECT created_at FROM quote_requests WHERE id = ?", {earlier}).scan(created));
    EXPECT_EQ(finishedAt(earlier), created);

    int64_t later = storeQuote("stored after the migration");
    // The second run is the real check of "once": had it filled in the finish time again, the
    // later quote would be marked as done without ever having been followed up.
    ASSERT_EQ(migrate(), 0);
    EXPECT_EQ(finishedAt(earlier), created);
    EXPECT_EQ(finishedAt(later), std::nullopt);
    Recorder rec;
    EXPECT_EQ(FollowUpResumer(rec.services()).runPass(), 1u);
    EXPECT_EQ(rec.ids(), std::vector<int64_t>{later});
}

// Removes the columns that hold the state of each send and lets the migration work them out from
// older columns. NULL means that the step is not due.
TEST_F(ResumeMigration, AddsTheSendStateOnceAndFinishedQuotesOweNothing) {
    testsupport::execOrFail(
        "ALTER TABLE quote_requests DROP COLUMN alert_state, DROP COLUMN alert_attempts, DROP COLUMN alert_last_error, "
        "DROP COLUMN financing_state, DROP COLUMN financing_attempts, DROP COLUMN financing_last_error, "
        "DROP COLUMN financing_failure, DROP COLUMN followup_next_attempt_at, DROP COLUMN invoice_ninja_outcome");
    struct Case {
        const char* name;
        const char* set;
        std::optional<std::string> alert, financing;
    };
    // Three facts decide. A recorded referral time gives "sent", whether or not the quote is
    // finished. Otherwise an unfinished quote owes the alert, and owes the referral too if it has
    // a consent time. A finished one owes nothing: the first case has consent but no referral
    // time, and both states stay NULL.
    const Case cases[] = {
        {"finished", "followup_finished_at = NOW(6), financing_help = 1, financing_consent_at = NOW(6)", std::nullopt,
         std::nullopt},
        {"finished, referral sent", "followup_finished_at = NOW(6), financing_referred_at = NOW(6)", std::nullopt, "sent"},
        {"unfinished, consented", "financing_help = 1, financing_consent_at = NOW(6)", "owed", "owed"},
        {"unfinished, referral sent", "financing_help = 1, financing_consent_at = NOW(6), financing_referred_at = NOW(6)",
         "owed", "sent"},
        {"unfinished, help without consent", "financing_help = 1", "owed", std::nullopt},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(storeQuote(c.name));
        testsupport::execOrFail(std::string("UPDATE quote_requests SET ") + c.set + " WHERE id = ?", {ids.back()});
    }
    // The second round must find the same values, so a migration that is run again may not turn
    // NULL or "sent" back into "owed".
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(migrate(), 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            std::optional<std::string> alert, financing;
            ASSERT_TRUE(testsupport::db()
                            ->queryRow("SELECT alert_state, financing_state FROM quote_requests WHERE id = ?", {ids[i]})
                            .scan(alert, financing));
            EXPECT_EQ(alert, cases[i].alert) << cases[i].name << " run " << run;
            EXPECT_EQ(financing, cases[i].financing) << cases[i].name << " run " << run;
        }
    }
}

// ---- the real binary ----

std::map<std::string, std::string> serviceEnv(int smtpPort, const FakeInvoiceNinja* in) {
    // redisDB: rate limits of their own, apart from other test programs'
    // requests from this address (counted in database 0).
    std::map<std::string, std::string> env = {{"logToConsoleOnly", "true"},
                                              {"port", "127.0.0.1:0"},
                                              {"redisDB", "1"},
                                              {"BramlotSMTPHost", "127.0.0.1"},
                                              {"BramlotSMTPPort", std::to_string(smtpPort)},
                                              {"BramlotSMTPSenderAddress", "website@velkaro.test"},
                                              {"SALES_ALERT_ADDRESS", "sales@velkaro.test"}};
    // With no fake given, the service runs without Invoice Ninja and the follow-up consists of its
    // mails alone.
    if (in) {
        env["INVOICE_NINJA_API_TOKEN"] = in->token();
        env["INVOICE_NINJA_BASE_URL"] = in->baseURL();
    }
    return env;
}
// Names that the environment of the test run may carry and the service must not pick up from it.
// The last two are also set by serviceEnv when there is a fake, and the value set there has to
// win.
const std::vector<std::string> kUnset = {"BramlotSMTPUsername", "BramlotSMTPPassword", "INVOICE_NINJA_API_TOKEN",
                                         "INVOICE_NINJA_BASE_URL"};

// How many sales alerts name the food bank.
size_t alertsFor(const std::vector<testsupport::ReceivedMail>& mails, const std::string& foodBank) {
    // The name is looked for with its surrounding tags, so "Pair Bank 1" is not found in the alert
    // for "Pair Bank 11".
    size_t n = 0;
    for (const auto& m : mails) {
        if (m.header("Subject") == "New quote request" &&
            m.body().find("<strong>" + foodBank + "</strong>") != std::string::npos)
            ++n;
    }
    return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each find, so overlapping matches count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The lines of the output that contain the text.
std::string linesWith(const std::string& output, const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // Output read from a running process may end in the middle of a line; the rest up to the
        // end is then taken as the last line.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (line.find(text) != std::string::npos) out += "    " + line + "\n";
        start = end + 1;
    }
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    // The condition is checked before the clock, so it is tried at least once, and a test that
    // passes waits no longer than about one 50 ms step beyond the moment it holds.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Kills a running service in the middle of its follow-ups and starts a second one on the same
// database. The rows are all that passes from one to the other, so three alerts, one for each food
// bank, show that nothing was lost and nothing sent twice.
TEST_F(ResumeDB, AKilledCopysQuotesAreFollowedUpOnceAfterARestart) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    FakeSmtp smtp;
    const std::vector<std::string> banks = {"Kill Bank 1", "Kill Bank 2", "Kill Bank 3"};
    std::ostringstream report;
    {
        // Invoice Ninja never answers: the follow-ups hang in their first step.
        FakeInvoiceNinja held;
        // A hanging answer pins each follow-up before its alert, so the kill falls at a known
        // point: quotes stored and leased, no mail sent.
        held.alwaysAnswer("GET", "/api/v1/group_settings", testsupport::FakeAnswer{.hang = true});
        ServiceProcess first(testsupport::serviceBinary(), serviceEnv(smtp.port(), &held), kUnset);
        unsigned short port = first.port();
        ASSERT_NE(port, 0) << first.output();
        for (const auto& bank : banks) {
            auto r = testsupport::httpRequest(port, "PUT", "/api/quote",
                                              R"({"name":"Ann","email":"ann@example.com","foodBankName":")" + bank + "\"}");
            ASSERT_EQ(r.status, 200) << first.output();
        }
        // Waits until a follow-up has really begun; a kill before that would test quotes whose
        // follow-up never started.
        ASSERT_TRUE(eventually([&] { return !held.requests().empty(); }, 10s)) << first.output();
        report << "stored " << banks.size() << " quotes; their follow-ups wait on Invoice Ninja; alerts so far: "
               << smtp.messages().size() << "\n";
        // SIGKILL cannot be handled, so the service has no chance to let its leases go as it does
        // in an orderly stop. The status 128 + 9 = 137 confirms that the signal ended it.
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
        report << "first copy killed with SIGKILL\n";
    }
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_EQ(countFinished(), 0);
    // Three minutes pass, and the killed copy's leases run out.
    testsupport::execOrFail(
        "UPDATE quote_requests SET created_at = created_at - INTERVAL 3 MINUTE, "
        "followup_claimed_until = NOW(6) - INTERVAL 1 SECOND");

    FakeInvoiceNinja in;
    ServiceProcess second(testsupport::serviceBinary(), serviceEnv(smtp.port(), &in), kUnset);
    ASSERT_NE(second.port(), 0) << second.output();
    ASSERT_TRUE(smtp.waitForMessages(banks.size(), 30s)) << second.output();
    // The finish time is written after the mail server has taken the mail, so the arrival of the
    // last message does not yet mean that the last row is finished.
    ASSERT_TRUE(eventually([&] { return countFinished() == int64_t(banks.size()); }, 10s)) << second.output();
    std::this_thread::sleep_for(500ms);  // time for a duplicate to show

    const std::string out = second.output();
    // The two texts do not overlap: the summary has the number before "stored", the line for each
    // quote does not. One summary with the number 3 also shows that a single pass took them all.
    EXPECT_EQ(occurrences(out, "Resuming follow-up of 3 stored quotes\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "Resuming follow-up of stored quote "), 3u) << out;
    EXPECT_EQ(in.quotes().size(), banks.size());
    auto mails = smtp.messages();
    EXPECT_EQ(mails.size(), banks.size());
    report << "second copy started; its log:\n" << linesWith(out, "Resuming") << "alerts in the mail sink:";
    for (const auto& bank : banks) {
        EXPECT_EQ(alertsFor(mails, bank), 1u) << bank;
        report << " " << bank << ": " << alertsFor(mails, bank) << ";";
    }
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
    std::cout << "[kill and restart]\n" << report.str() << "\n";
}

// Two real services on one database with quotes waiting before either starts, so their first
// passes compete for the same rows. Which copy takes a quote is left open; the checks add up both
// sides.
TEST_F(ResumeDB, TwoCopiesStartedTogetherResumeEachQuoteOnce) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    constexpr int kQuotes = 12;
    std::vector<int64_t> ids;
    for (int i = 0; i < kQuotes; ++i) ids.push_back(storeQuote("Pair Bank " + std::to_string(i)));
    FakeSmtp smtp;
    std::string outA, outB;
    {
        ServiceProcess a(testsupport::serviceBinary(), serviceEnv(smtp.port(), nullptr), kUnset);
        ServiceProcess b(testsupport::serviceBinary(), serviceEnv(smtp.port(), nullptr), kUnset);
        ASSERT_NE(a.port(), 0) << a.output();
        ASSERT_NE(b.port(), 0) << b.output();
        ASSERT_TRUE(smtp.waitForMessages(kQuotes, 60s)) << a.output() << b.output();
        ASSERT_TRUE(eventually([&] { return countFinished() == kQuotes; }, 10s));
        std::this_thread::sleep_for(500ms);
        a.signal(SIGTERM);
        b.signal(SIGTERM);
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
        // Taken after both have ended, so that the last log lines are included in the counts.
        outA = a.output();
        outB = b.output();
    }
    auto mails = smtp.messages();
    EXPECT_EQ(mails.size(), size_t{kQuotes});
    for (int i = 0; i < kQuotes; ++i) {
        EXPECT_EQ(alertsFor(mails, "Pair Bank " + std::to_string(i)), 1u) << i;
        // The newline at the end belongs to the text: without it the line for quote 1 would also
        // be found in the lines for quotes 10 and 11.
        const std::string line = "Resuming follow-up of stored quote " + std::to_string(ids[i]) + "\n";
        EXPECT_EQ(occurrences(outA, line) + occurrences(outB, line), 1u) << outA << outB;
    }
}

// The mail server refuses connections (then, separately, answers 451)
// while quotes are stored: staff see the owed alerts, and once the server
// is back each quote's alert arrives once, within about two retry
// intervals.
TEST_F(ResumeDB, AlertsOwedDuringAMailOutageArriveOnceAfterIt) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    const std::string secret = "staff-secret-0123456789";
    std::ostringstream report;
    for (bool refusing : {true, false}) {
        SCOPED_TRACE(refusing ? "refusing connections" : "answering 451");
        // Needed in each round, because countFinished and the staff list cover the whole table and
        // would still see the quotes of the round before.
        testsupport::truncateTables({"quote_requests", "quote_request_hardware"});
        // A port bound but not listening refuses connections, and stays this
        // test's until the mail server comes back on it.
        int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the service
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The bind asked for port 0, so the number the system chose has to be read back before the
        // service can be told about it.
        ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const int smtpPort = ntohs(addr.sin_port);
        std::optional<FakeSmtp> down;
        if (!refusing) {
            ::close(held);
            // The port must be given up before the fake can listen on it. The value -1 tells the
            // code further down that there is no socket left to close.
            held = -1;
            down.emplace(testsupport::FakeSmtpOptions{.port = smtpPort, .replies = {{"MAIL", "451 4.3.0 Try again later"}}});
        }
        auto env = serviceEnv(smtpPort, nullptr);
        // Shortened so that an outage and the recovery fit in seconds. The names are not among
        // those serviceEnv sets, which matters because insert leaves existing entries as they are.
        env.insert({{"FOLLOWUP_RESUME_AFTER", "1s"}, {"FOLLOWUP_PASS_EVERY", "1s"}, {"FOLLOWUP_RETRY_MIN", "2s"},
                    {"FOLLOWUP_RETRY_MAX", "4s"}, {"ADMIN_API_SECRET", secret}});
        ServiceProcess svc(testsupport::serviceBinary(), env, kUnset);
        const unsigned short port = svc.port();
        ASSERT_NE(port, 0) << svc.output();
        constexpr int kQuotes = 5;
        for (int i = 0; i < kQuotes; ++i) {
            auto r = testsupport::httpRequest(port, "PUT", "/api/quote",
                                              R"({"name":"Ann","email":"ann@example.com","foodBankName":"Outage Bank )" +
                                                  std::to_string(i) + "\"}");
            ASSERT_EQ(r.status, 200) << svc.output();
        }
        // Staff see every alert owed, each tried and failed at least once.
        const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + secret}};
        std::string listed;
        // The list must show all five alerts, none with zero attempts and none without an error.
        // Only then has every quote met the outage, and what arrives later comes from a retry and
        // not from a first attempt.
        ASSERT_TRUE(eventually(
            [&] {
                auto r = testsupport::httpRequest(port, "GET", "/api/admin/followups", "", auth);
                listed = r.body;
                return r.status == 200 && occurrences(r.body, R"("step":"sales_alert")") == kQuotes &&
                       occurrences(r.body, R"("attempts":0)") == 0 && occurrences(r.body, R"("last_error":null)") == 0;
            },
            15s))
            << listed << svc.output();
        report << (refusing ? "[mail server refusing connections]\n" : "[mail server answering 451]\n")
               << "stored " << kQuotes << " quotes; GET /api/admin/followups lists " << occurrences(listed, R"("step")")
               << " owed sends, e.g. " << listed.substr(0, listed.find('}') + 1) << "\n";

        // Whichever of the two holds the port has to let it go before the working server can take
        // it over; the service knows no other address.
        down.reset();
        if (held >= 0) ::close(held);
        FakeSmtp up({.port = smtpPort});
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(up.waitForMessages(kQuotes, 20s)) << svc.output();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        // The longest pause between attempts is 4 seconds, so two of them and one pass of 1 second
        // make 9.
        EXPECT_LT(took, 10s);  // two retry intervals at most, and a pass
        std::this_thread::sleep_for(3s);  // time for a duplicate to show
        auto mails = up.messages();
        EXPECT_EQ(mails.size(), size_t{kQuotes});
        report << "mail server back; all " << mails.size() << " alerts arrived within " << took.count() << " ms:";
        for (int i = 0; i < kQuotes; ++i) {
            const std::string bank = "Outage Bank " + std::to_string(i);
            EXPECT_EQ(alertsFor(mails, bank), 1u) << bank;
            report << " " << alertsFor(mails, bank);
        }
        // The mail arrives before the service records it, so the list may be a moment behind and
        // is polled until it is empty.
        ASSERT_TRUE(eventually(
            [&] { return testsupport::httpRequest(port, "GET", "/api/admin/followups", "", auth).body == "[]"; }, 5s));
        EXPECT_EQ(countFinished(), kQuotes);
        report << "; nothing owed afterwards\n";
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(), 0);
    }
    std::cout << report.str();
}

}  // namespace
}  // namespace followup
