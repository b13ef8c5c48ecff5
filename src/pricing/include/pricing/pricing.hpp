#pragma once
// The pricing package: the pricing snapshot, estimates with their outlier
// warnings, and the options and estimate endpoints.
//
// The pricing snapshot: packages, hardware catalogue, financing partners and
// the quote_config settings, read from the database and kept in memory for
// 60 seconds. Everything the website quotes is priced from one snapshot.
//
// A snapshot is read-only once built and shared by every holder: its four
// parts sit behind shared pointers, so copying a PricingData costs four
// reference-count increments and never copies the lists.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace database {
class DB;
}

namespace pricing {

// The quote_config table: key -> value text, with typed reads. When a key
// occurs in several rows, the row read last wins.
class Config : public std::map<std::string, std::string, std::less<>> {
public:
    using map::map;

    // The value, trimmed of Unicode white space, as a base-10 int64 with an
    // optional sign; fallback when the key is absent or the value is not such
    // a number ("4.5", "1e3", "12abc", "").
    int64_t Int(std::string_view key, int64_t fallback) const;
    // The value as stored (not trimmed) when present and non-empty, else
    // fallback.
    std::string String(std::string_view key, std::string_view fallback) const;
    // True exactly when the trimmed value is "1".
    bool Bool(std::string_view key) const;
};

// One active row of quote_packages. The limits are inclusive; 0 fits only a
// count of 0 or less, there is no "unlimited".
struct Package {
    int64_t ID = 0;
    std::string Name;
    std::string Description;
    int64_t MaxFamilies = 0;
    int64_t MaxVolunteers = 0;
    int64_t MaxItems = 0;
    int64_t MonthlyPriceCents = 0;
    int64_t YearlyPriceCents = 0;
    std::string InvoiceNinjaProductKey;        // monthly billing
    std::string InvoiceNinjaYearlyProductKey;  // yearly billing
    int64_t SortOrder = 0;

    bool Fits(int64_t families, int64_t volunteers, int64_t items) const;
    // Yearly price when the billing frequency normalises to "yearly", else
    // the monthly price.
    int64_t PriceCentsFor(std::string_view billingFrequency) const;
    // Yearly product key (possibly empty, no fall-back) for "yearly", else
    // the monthly one.
    const std::string& ProductKeyFor(std::string_view billingFrequency) const;
};

// One active row of quote_hardware.
struct HardwareItem {
    int64_t ID = 0;
    std::string SKU;
    std::string Name;
    std::string Description;
    int64_t UnitPriceCents = 0;
    std::string InvoiceNinjaProductKey;
    int64_t SortOrder = 0;
};

// One active row of financing_providers.
struct FinancingProvider {
    int64_t ID = 0;
    std::string Name;
    std::string ContactEmail;  // where financing referrals go; never shown to visitors
    std::string QuestionText;
    std::string ConsentText;
    std::string ConsentVersion;
    std::string NoConsentHint;
};

// A pricing snapshot. The four pointers are never null (a default-made
// PricingData holds empty parts) and what they point to never changes.
// Lists keep catalogue order: sort_order, then id.
struct PricingData {
    std::shared_ptr<const pricing::Config> Config;
    std::shared_ptr<const std::vector<Package>> Packages;
    std::shared_ptr<const std::vector<HardwareItem>> Hardware;
    std::shared_ptr<const std::vector<FinancingProvider>> Providers;

    PricingData();
    PricingData(pricing::Config config, std::vector<Package> packages, std::vector<HardwareItem> hardware,
                std::vector<FinancingProvider> providers);

    // "financing_section_enabled" is "1".
    bool FinancingEnabled() const;
    // The first provider when financing is enabled; none otherwise or when
    // there is no provider.
    std::optional<FinancingProvider> ActiveFinancingProvider() const;
    // "custom_quote_message", empty when absent.
    std::string CustomQuoteMessage() const;
    // A new map from hardware id to catalogue item.
    std::unordered_map<int64_t, HardwareItem> HardwareByID() const;
};

using PricingClock = std::chrono::steady_clock;

// A pricing snapshot kept in memory: served while it is less than 60 seconds
// old, else freshly loaded. When the load fails and an older snapshot exists,
// that snapshot is returned (and the failure logged); without any snapshot
// the error is returned. A caller holding an older snapshot waits for the
// load at most about 2 seconds, then answers from that snapshot while the
// load goes on; callers that find the snapshot stale during a load join that
// load and share its outcome.
// Where a caller gets the current snapshot from (LoadPricingData, or a fake).
using PricingSource = std::function<common::Result<PricingData>()>;

class PricingCache {
public:
    using Loader = PricingSource;
    using Clock = std::function<PricingClock::time_point()>;

    // Loads with loadPricingData_DB and reads the steady clock unless given
    // others.
    explicit PricingCache(Loader load = {}, Clock now = {});

    common::Result<PricingData> Load();
    // Whether Load() answers from the snapshot in memory without touching the
    // database: a snapshot is loaded and stays fresh for a while yet (false a
    // second before it goes stale, so that a Load() right after a true answer
    // never finds it stale). Never waits for a lock.
    bool Fresh() const;
    // How long ago the snapshot in memory was loaded; none before the first load.
    std::optional<std::chrono::duration<double>> SnapshotAge() const;

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with a reload that outlives its callers
};

// The process's snapshot: the current PricingCache's (see common::Current;
// the service makes its cache current at start-up).
common::Result<PricingData> LoadPricingData();
std::optional<std::chrono::duration<double>> PricingSnapshotAge();
bool PricingSnapshotFresh();

// One full load from the read-only database handle: the four tables in
// order; the first error fails the whole load.
common::Result<PricingData> loadPricingData_DB();
common::Result<pricing::Config> loadQuoteConfig_DB(database::DB& db);
common::Result<std::vector<Package>> loadQuotePackages_DB(database::DB& db);
common::Result<std::vector<HardwareItem>> loadQuoteHardware_DB(database::DB& db);
common::Result<std::vector<FinancingProvider>> loadFinancingProviders_DB(database::DB& db);

}  // namespace pricing
