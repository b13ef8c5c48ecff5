/*
 * Gives typed access to pricing settings, packages, hardware and financing providers, and keeps
 * one process-wide snapshot of them. LoadPricingData hands out that snapshot while it is younger
 * than 60 seconds; after that it loads a new one and publishes it, or falls back to the old one
 * when the load fails. A snapshot holds shared pointers to constant parts, so a copy is cheap and
 * stays valid after the cache moves on. One shared mutex guards the cached snapshot, its load time
 * and the test hooks.
 */
#include "quotes/pricing.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/estimate.hpp"

namespace quotes {

// A missing key and a value that does not parse as a number both give the fallback; surrounding
// space is ignored.
int64_t Config::Int(std::string_view key, int64_t fallback) const {
    auto it = find(key);
    if (it == end()) return fallback;
    return common::parseInt64(common::trimSpace(it->second)).value_or(fallback);
}

// A stored empty value counts as unset and gives the fallback. Other values come back untrimmed,
// unlike in Int and Bool.
std::string Config::String(std::string_view key, std::string_view fallback) const {
    auto it = find(key);
    if (it == end() || it->second.empty()) return std::string(fallback);
    return it->second;
}

// Only 1 switches a setting on: "true" or "01" read as off, as does a missing key.
bool Config::Bool(std::string_view key) const {
    auto it = find(key);
    return it != end() && common::trimSpace(it->second) == "1";
}

// The limits are inclusive: with MaxFamilies 100, 100 families fit and 101 do not. One count over
// its limit rules the package out.
bool Package::Fits(int64_t families, int64_t volunteers, int64_t items) const {
    return families <= MaxFamilies && volunteers <= MaxVolunteers && items <= MaxItems;
}

// Whatever does not normalize to yearly gets the monthly price. ProductKeyFor must choose by the
// same test, so that price and product stay matched.
int64_t Package::PriceCentsFor(std::string_view billingFrequency) const {
    return NormalizeBillingFrequency(billingFrequency) == "yearly" ? YearlyPriceCents : MonthlyPriceCents;
}

const std::string& Package::ProductKeyFor(std::string_view billingFrequency) const {
    return NormalizeBillingFrequency(billingFrequency) == "yearly" ? InvoiceNinjaYearlyProductKey
                                                                   : InvoiceNinjaProductKey;
}

namespace {
// Shared empty parts, so that a default-made snapshot needs no allocation
// and its pointers are never null.
struct EmptyParts {
    std::shared_ptr<const Config> config = std::make_shared<const Config>();
    std::shared_ptr<const std::vector<Package>> packages = std::make_shared<const std::vector<Package>>();
    std::shared_ptr<const std::vector<HardwareItem>> hardware = std::make_shared<const std::vector<HardwareItem>>();
    std::shared_ptr<const std::vector<FinancingProvider>> providers =
        std::make_shared<const std::vector<FinancingProvider>>();
};
const EmptyParts& emptyParts() {
    static const EmptyParts* parts = new EmptyParts();  // lives until the process ends
    return *parts;
}
}  // namespace

PricingData::PricingData()
    : Config(emptyParts().config),
      Packages(emptyParts().packages),
      Hardware(emptyParts().hardware),
      Providers(emptyParts().providers) {}

PricingData::PricingData(quotes::Config config, std::vector<Package> packages, std::vector<HardwareItem> hardware,
                         std::vector<FinancingProvider> providers)
    : Config(std::make_shared<const quotes::Config>(std::move(config))),
      Packages(std::make_shared<const std::vector<Package>>(std::move(packages))),
      Hardware(std::make_shared<const std::vector<HardwareItem>>(std::move(hardware))),
      Providers(std::make_shared<const std::vector<FinancingProvider>>(std::move(providers))) {}

bool PricingData::FinancingEnabled() const { return Config->Bool("financing_section_enabled"); }

// The first provider in load order is the one in use; further ones in the list are ignored.
std::optional<FinancingProvider> PricingData::ActiveFinancingProvider() const {
    if (!FinancingEnabled() || Providers->empty()) return std::nullopt;
    return Providers->front();
}

std::string PricingData::CustomQuoteMessage() const { return Config->String("custom_quote_message", ""); }

std::unordered_map<int64_t, HardwareItem> PricingData::HardwareByID() const {
    std::unordered_map<int64_t, HardwareItem> byID;
    byID.reserve(Hardware->size());
    // Should an id occur twice, the later item replaces the earlier one.
    for (const auto& item : *Hardware) byID.insert_or_assign(item.ID, item);
    return byID;
}

namespace {

constexpr std::chrono::nanoseconds kFreshFor = std::chrono::seconds(60);

// The process-wide snapshot. A snapshot is present exactly when `snapshot`
// holds one; once present it is only ever replaced by a newer load.
struct PricingCache {
    std::shared_mutex mu;
    PricingClock::time_point loadedAt{};
    std::optional<PricingData> snapshot;
    // Test hooks, read and written under mu.
    std::function<PricingClock::time_point()> clock;
    std::function<common::Result<PricingData>()> loader;

    // Takes no lock itself although it reads a hook, so callers must hold mu.
    PricingClock::time_point now() const { return clock ? clock() : PricingClock::now(); }
};

PricingCache& cache() {
    static PricingCache* c = new PricingCache();  // background tasks may use it until the very end
    return *c;
}

}  // namespace

common::Result<PricingData> LoadPricingData() {
    auto& c = cache();
    std::optional<PricingData> previous;
    std::function<common::Result<PricingData>()> loader;
    {
        std::shared_lock lock(c.mu);
        // At 59 seconds the snapshot is still returned; at exactly 60 a load starts.
        if (c.snapshot && c.now() - c.loadedAt < kFreshFor) return *c.snapshot;
        previous = c.snapshot;
        loader = c.loader;
    }

    // No lock is held while the database works; concurrent callers that find
    // the snapshot stale each load and publish, the last one wins.
    auto loaded = loader ? loader() : loadPricingData_DB();
    if (!loaded) {
        if (!previous) return std::unexpected(std::move(loaded.error()));
        foodbankLogging::Printf("Error refreshing pricing data, serving stale snapshot. Error {}\n", loaded.error());
        // loadedAt is left alone, so the next call tries to load again instead of treating the old
        // snapshot as fresh for another 60 seconds.
        return std::move(*previous);
    }

    std::unique_lock lock(c.mu);
    c.loadedAt = c.now();
    c.snapshot = *loaded;
    return loaded;
}

std::optional<std::chrono::duration<double>> PricingSnapshotAge() {
    auto& c = cache();
    std::shared_lock lock(c.mu);
    if (!c.snapshot) return std::nullopt;
    return c.now() - c.loadedAt;
}

void setPricingClockForTesting(std::function<PricingClock::time_point()> now) {
    auto& c = cache();
    std::unique_lock lock(c.mu);
    c.clock = std::move(now);
}

// Leaves a cached snapshot in place: the new loader is first called once that one is stale or has
// been reset.
void setPricingLoaderForTesting(std::function<common::Result<PricingData>()> load) {
    auto& c = cache();
    std::unique_lock lock(c.mu);
    c.loader = std::move(load);
}

// Stamps the data as just loaded, so LoadPricingData returns it without a load until it is 60
// seconds old.
void setPricingDataForTesting(PricingData data) {
    auto& c = cache();
    std::unique_lock lock(c.mu);
    c.loadedAt = c.now();
    c.snapshot = std::move(data);
}

// Clears only the snapshot and its time; a clock or loader hook stays installed.
void resetPricingCacheForTesting() {
    auto& c = cache();
    std::unique_lock lock(c.mu);
    c.loadedAt = {};
    c.snapshot.reset();
}

}  // namespace quotes
