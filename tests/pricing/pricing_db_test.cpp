// The pricing load against the real database, and the snapshot cache in
// front of it.
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "pricing/pricing.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace pricing {
namespace {

using database::Null;
using database::Param;

// Fixture for tests on real tables: each starts with the four pricing tables empty and fills in
// rows through the static helpers. The cache reads its time from now, so a test ages a snapshot by
// adding to now instead of waiting. The empty first argument of the cache selects the real
// database load in place of a scripted one.
class PricingDB : public ::testing::Test {
protected:
    PricingClock::time_point now = PricingClock::now();

    // The real database load with a scripted clock.
    PricingCache cache{{}, [this] { return now; }};
    testsupport::FreshPools pools;

    void SetUp() override {
        REQUIRE_DATABASE();
        // The tests insert fixed ids, package 1 in several of them, so rows left by an earlier
        // test would clash or show up in the results. Whatever the tables held before is lost.
        testsupport::truncateTables({"quote_config", "quote_packages", "quote_hardware", "financing_providers"});
    }

    static void config(const std::string& key, const std::string& value) {
        testsupport::execOrFail("INSERT INTO quote_config (config_key, config_value) VALUES (?, ?)", {key, value});
    }
    // Limits, prices and the monthly key are the same for each row; only what the tests vary is an
    // argument. Param lets desc and yearlyKey be NULL. The bound values follow the column list,
    // with yearlyKey ahead of sort and active, not the order of the arguments.
    static void package(int64_t id, const std::string& name, Param desc, int64_t sort, int64_t active, Param yearlyKey) {
        testsupport::execOrFail(
            "INSERT INTO quote_packages (id, name, description, max_families, max_volunteers, max_items, "
            "monthly_price_cents, yearly_price_cents, invoice_ninja_product_key, invoice_ninja_yearly_product_key, "
            "sort_order, active) VALUES (?, ?, ?, 100, 25, 500, 4900, 49000, 'pk-m', ?, ?, ?)",
            {id, name, desc, yearlyKey, sort, active});
    }
    // The product key is NULL on each row, which lets the load test check that a NULL there reads
    // as empty text.
    static void hardware(int64_t id, const std::string& sku, Param desc, int64_t sort, int64_t active) {
        testsupport::execOrFail(
            "INSERT INTO quote_hardware (id, sku, name, description, unit_price_cents, invoice_ninja_product_key, "
            "sort_order, active) VALUES (?, ?, 'Item', ?, 12999, NULL, ?, ?)",
            {id, sku, desc, sort, active});
    }
    static void provider(int64_t id, const std::string& name, Param hint, int64_t sort, int64_t active) {
        testsupport::execOrFail(
            "INSERT INTO financing_providers (id, name, contact_email, question_text, consent_text, consent_version, "
            "no_consent_hint, sort_order, active) VALUES (?, ?, 'f@example.com', 'Q?', 'I agree', 'v1', ?, ?, ?)",
            {id, name, hint, sort, active});
    }
};

// Keeps the order of the rows, so comparing the result checks sorting as well as filtering. Works
// for any row type with an ID member.
template <class T>
std::vector<int64_t> ids(const std::vector<T>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
}

TEST_F(PricingDB, LoadsActiveRowsInCatalogueOrder) {
    config("financing_section_enabled", " 1 ");
    config("custom_quote_message", "Call us");
    package(1, "Late", Null{}, 5, 1, Null{});
    package(2, "Early", std::string("Small <banks>"), 1, 1, std::string("pk-y"));
    package(3, "Gone", Null{}, 0, 0, Null{});
    package(4, "Tie", Null{}, 5, 1, Null{});
    // The inactive rows of all three kinds have sort order 0: if the filter on active were lost,
    // they would come first in the lists.
    hardware(7, "B", Null{}, 2, 1);
    hardware(8, "A", std::string("Scanner"), 1, 1);
    hardware(9, "X", Null{}, 0, 0);
    provider(5, "Second", std::string("Maybe later"), 2, 1);
    provider(6, "First", Null{}, 1, 1);
    provider(1, "Inactive", Null{}, 0, 0);

    auto pd = loadPricingData_DB();
    ASSERT_TRUE(pd.has_value()) << pd.error().message;
    // The load keeps the blanks around the 1. They are ignored only when the setting is read as a
    // flag, which is why a provider is still found further down.
    EXPECT_EQ(*pd->Config, (Config{{"financing_section_enabled", " 1 "}, {"custom_quote_message", "Call us"}}));
    // Package 2 leads with sort order 1. Packages 1 and 4 share sort order 5 and come out with the
    // lower id first.
    EXPECT_EQ(ids(*pd->Packages), (std::vector<int64_t>{2, 1, 4}));
    EXPECT_EQ(ids(*pd->Hardware), (std::vector<int64_t>{8, 7}));
    EXPECT_EQ(ids(*pd->Providers), (std::vector<int64_t>{6, 5}));

    const Package& early = pd->Packages->at(0);
    EXPECT_EQ(early.Name, "Early");
    EXPECT_EQ(early.Description, "Small <banks>");
    EXPECT_EQ(early.MaxFamilies, 100);
    EXPECT_EQ(early.MaxVolunteers, 25);
    EXPECT_EQ(early.MaxItems, 500);
    EXPECT_EQ(early.MonthlyPriceCents, 4900);
    EXPECT_EQ(early.YearlyPriceCents, 49000);
    EXPECT_EQ(early.InvoiceNinjaProductKey, "pk-m");
    EXPECT_EQ(early.InvoiceNinjaYearlyProductKey, "pk-y");
    EXPECT_EQ(early.SortOrder, 1);
    // NULL in the columns that may hold it reads as empty text.
    EXPECT_EQ(pd->Packages->at(1).Description, "");
    EXPECT_EQ(pd->Packages->at(1).ProductKeyFor("yearly"), "");

    const HardwareItem& scanner = pd->Hardware->at(0);
    EXPECT_EQ(scanner.SKU, "A");
    EXPECT_EQ(scanner.Name, "Item");
    EXPECT_EQ(scanner.Description, "Scanner");
    EXPECT_EQ(scanner.UnitPriceCents, 12999);
    EXPECT_EQ(scanner.InvoiceNinjaProductKey, "");
    EXPECT_EQ(scanner.SortOrder, 1);

    auto active = pd->ActiveFinancingProvider();
    ASSERT_TRUE(active);
    // Provider 6 has the lowest sort order of the active ones, so it heads the list although its
    // id is higher than 5.
    EXPECT_EQ(active->Name, "First");
    EXPECT_EQ(active->ContactEmail, "f@example.com");
    EXPECT_EQ(active->QuestionText, "Q?");
    EXPECT_EQ(active->ConsentText, "I agree");
    EXPECT_EQ(active->ConsentVersion, "v1");
    EXPECT_EQ(active->NoConsentHint, "");
    EXPECT_EQ(pd->Providers->at(1).NoConsentHint, "Maybe later");
}

TEST_F(PricingDB, EmptyTablesAreASnapshotThatIsCached) {
    // Empty tables are a valid result, not a failure, so this snapshot is kept like any other and
    // hides the package inserted next.
    auto first = cache.Load();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_TRUE(first->Config->empty());
    EXPECT_TRUE(first->Packages->empty());

    // Changes reach callers only once the snapshot is 60 seconds old.
    package(1, "New", Null{}, 0, 1, Null{});
    now += std::chrono::milliseconds(59999);
    auto cached = cache.Load();
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->Packages->empty());

    // This brings the age to exactly 60000 ms, the first moment at which the snapshot no longer
    // counts as fresh.
    now += std::chrono::milliseconds(1);
    auto reloaded = cache.Load();
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(ids(*reloaded->Packages), std::vector<int64_t>{1});
}

TEST_F(PricingDB, AFailingStatementFailsTheWholeLoad) {
    config("custom_quote_message", "Call us");
    testsupport::execOrFail("RENAME TABLE financing_providers TO financing_providers_away");
    auto pd = cache.Load();
    // The table gets its name back before anything is asserted: a failing ASSERT leaves the test
    // at once, and later tests would then find the table missing.
    testsupport::execOrFail("RENAME TABLE financing_providers_away TO financing_providers");
    ASSERT_FALSE(pd.has_value());
    EXPECT_NE(pd.error().message.find("financing_providers"), std::string::npos) << pd.error().message;
}

TEST_F(PricingDB, StaleSnapshotWhileTheDatabaseIsDown) {
    package(1, "Kept", Null{}, 0, 1, Null{});
    // The first load has to succeed while the database can still be reached; it provides the
    // snapshot served below.
    ASSERT_TRUE(cache.Load().has_value());

    // Both pools now point at a port where nothing listens.
    testsupport::EnvGuard env;
    env.set("BRAMLOT_DB_URL", "tcp(127.0.0.1:1)").set("BRAMLOT_READ_DB_URL", "tcp(127.0.0.1:1)");
    // Created after the addresses are set, so that the pools in use from here on are the
    // unreachable ones.
    testsupport::FreshPools unreachable;

    testsupport::LogCapture log;
    now += std::chrono::seconds(60);
    // Two rounds show that a failed reload does not renew the snapshot's age: the second call
    // tries the database again and logs again, hence two lines.
    for (int i = 0; i < 2; ++i) {
        auto pd = cache.Load();
        ASSERT_TRUE(pd.has_value());
        EXPECT_EQ(ids(*pd->Packages), std::vector<int64_t>{1});
    }
    EXPECT_EQ(log.count("Error refreshing pricing data, serving stale snapshot. Error "), 2u) << log.all();

    // Without a snapshot the same outage is an error.
    PricingCache empty({}, [this] { return now; });
    EXPECT_FALSE(empty.Load().has_value());
}

}  // namespace
}  // namespace pricing
