#include "pricing/pricing.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "common/current.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "pricing/estimate.hpp"

namespace pricing {

int64_t Config::Int(std::string_view key, int64_t fallback) const {
    auto it = find(key);
    if (it == end()) return fallback;
    return common::parseInt64(common::trimSpace(it->second)).value_or(fallback);
}

std::string Config::String(std::string_view key, std::string_view fallback) const {
    auto it = find(key);
    if (it == end() || it->second.empty()) return std::string(fallback);
    return it->second;
}

bool Config::Bool(std::string_view key) const {
    auto it = find(key);
    return it != end() && common::trimSpace(it->second) == "1";
}

bool Package::Fits(int64_t families, int64_t volunteers, int64_t items) const {
    return families <= MaxFamilies && volunteers <= MaxVolunteers && items <= MaxItems;
}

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

PricingData::PricingData(pricing::Config config, std::vector<Package> packages, std::vector<HardwareItem> hardware,
                         std::vector<FinancingProvider> providers)
    : Config(std::make_shared<const pricing::Config>(std::move(config))),
      Packages(std::make_shared<const std::vector<Package>>(std::move(packages))),
      Hardware(std::make_shared<const std::vector<HardwareItem>>(std::move(hardware))),
      Providers(std::make_shared<const std::vector<FinancingProvider>>(std::move(providers))) {}

bool PricingData::FinancingEnabled() const { return Config->Bool("financing_section_enabled"); }

std::optional<FinancingProvider> PricingData::ActiveFinancingProvider() const {
    if (!FinancingEnabled() || Providers->empty()) return std::nullopt;
    return Providers->front();
}

std::string PricingData::CustomQuoteMessage() const { return Config->String("custom_quote_message", ""); }

std::unordered_map<int64_t, HardwareItem> PricingData::HardwareByID() const {
    std::unordered_map<int64_t, HardwareItem> byID;
    byID.reserve(Hardware->size());
    for (const auto& item : *Hardware) byID.insert_or_assign(item.ID, item);
    return byID;
}

namespace {

constexpr std::chrono::nanoseconds kFreshFor = std::chrono::seconds(60);
// How long a caller holding a stale snapshot waits for the reload before it
// answers from the stale one.
constexpr auto kStaleWait = std::chrono::seconds(2);
// Fresh() says no this long before the snapshot goes stale.
constexpr auto kFreshMargin = std::chrono::seconds(1);

using LoadResult = common::Result<PricingData>;

// One load from the database, run on a thread of its own so that callers
// can stop waiting for it while it goes on.
struct Reload {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LoadResult> result;  // set once, when the load has ended
    int gaveUp = 0;                    // callers that stopped waiting and answered from the stale snapshot
};

}  // namespace

// A snapshot is present exactly when `snapshot` holds one; once present it is
// only ever replaced by a newer load.
struct PricingCache::State {
    const Loader load;
    const Clock clock;
    mutable std::shared_mutex mu;
    PricingClock::time_point loadedAt{};
    std::optional<PricingData> snapshot;
    // Until when the snapshot is fresh (loadedAt + kFreshFor), for Fresh(),
    // which takes no lock; the lowest time while there is no snapshot.
    std::atomic<PricingClock::time_point> freshUntil{PricingClock::time_point::min()};
    // The load in progress, joined by every caller that finds the snapshot
    // stale meanwhile (a frozen database then ties up one thread, not one
    // per request).
    std::shared_ptr<Reload> reload;

    PricingClock::time_point now() const { return clock ? clock() : PricingClock::now(); }
    bool fresh() const { return snapshot && now() - loadedAt < kFreshFor; }

    // Runs on the reload's own thread, which holds the state alive.
    void runReload(const std::shared_ptr<Reload>& r) {
        LoadResult loaded = common::fail("pricing load ended without a result");
        try {
            loaded = load ? load() : loadPricingData_DB();
        } catch (const std::exception& e) {
            loaded = common::fail(std::string("pricing load failed: ") + e.what());
        } catch (...) {
            loaded = common::fail("pricing load failed");
        }
        {
            std::unique_lock lock(mu);
            if (loaded) {
                loadedAt = now();
                snapshot = *loaded;
                freshUntil.store(loadedAt + kFreshFor, std::memory_order_release);
            }
            reload.reset();  // the next caller that finds the snapshot stale loads again
        }
        bool unseen = false;
        {
            std::lock_guard lk(r->mu);
            unseen = !loaded && r->gaveUp > 0;
            r->result = loaded;
        }
        r->cv.notify_all();
        // Callers that gave up waiting logged only that the load was still
        // running; what became of it is logged here.
        if (unseen) {
            logging::Printf("Error refreshing pricing data, serving stale snapshot. Error {}\n", loaded.error());
        }
    }
};

PricingCache::PricingCache(Loader load, Clock now)
    : state_(std::make_shared<State>(std::move(load), std::move(now))) {}

common::Result<PricingData> PricingCache::Load() {
    State& c = *state_;
    std::optional<PricingData> previous;
    std::shared_ptr<Reload> reload;
    {
        std::shared_lock lock(c.mu);
        if (c.fresh()) return *c.snapshot;
    }
    {
        std::unique_lock lock(c.mu);
        if (c.fresh()) return *c.snapshot;  // reloaded meanwhile
        previous = c.snapshot;
        reload = c.reload;
        if (!reload) {
            // No lock is held while the database works.
            reload = c.reload = std::make_shared<Reload>();
            std::thread([state = state_, reload] { state->runReload(reload); }).detach();
        }
    }

    std::optional<LoadResult> loaded;
    {
        std::unique_lock lk(reload->mu);
        auto done = [&] { return reload->result.has_value(); };
        if (previous) reload->cv.wait_for(lk, kStaleWait, done);
        else reload->cv.wait(lk, done);
        if (reload->result) loaded = *reload->result;
        else ++reload->gaveUp;
    }
    if (!loaded) {
        logging::Printf("Error refreshing pricing data, serving stale snapshot. Error {}\n",
                        common::Error(common::ErrorKind::Timeout, "the pricing reload is still running"));
        return std::move(*previous);
    }
    if (!*loaded) {
        if (!previous) return std::unexpected(loaded->error());
        logging::Printf("Error refreshing pricing data, serving stale snapshot. Error {}\n", loaded->error());
        return std::move(*previous);
    }
    return std::move(*loaded);
}

bool PricingCache::Fresh() const {
    const State& c = *state_;
    return c.now() + kFreshMargin < c.freshUntil.load(std::memory_order_acquire);
}

std::optional<std::chrono::duration<double>> PricingCache::SnapshotAge() const {
    const State& c = *state_;
    std::shared_lock lock(c.mu);
    if (!c.snapshot) return std::nullopt;
    return c.now() - c.loadedAt;
}

// The background follow-up asks (the request handlers are handed the
// service's cache): the current cache is read without a lock (it changes
// only at start-up, at the stop and between tests).
common::Result<PricingData> LoadPricingData() { return common::Current<PricingCache>::ref().Load(); }

std::optional<std::chrono::duration<double>> PricingSnapshotAge() {
    return common::Current<PricingCache>::ref().SnapshotAge();
}

bool PricingSnapshotFresh() { return common::Current<PricingCache>::ref().Fresh(); }

}  // namespace pricing
