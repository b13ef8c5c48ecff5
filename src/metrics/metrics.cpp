#include "metrics/metrics.hpp"

#include <mutex>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Every family, registered once. Never destroyed: background threads and
// the last requests may still record while the process exits.
struct Metrics {
    prometheus::Registry registry;
    Family<Counter>& requests = prometheus::BuildCounter()
                                    .Name("http_requests_total")
                                    .Help("HTTP requests that reached the route table, by method, route pattern and status.")
                                    .Register(registry);
    Family<Histogram>& durations = prometheus::BuildHistogram()
                                       .Name("http_request_duration_seconds")
                                       .Help("Time to handle an HTTP request, by method and route pattern.")
                                       .Register(registry);
    Gauge& inFlight = prometheus::BuildGauge()
                          .Name("http_requests_in_flight")
                          .Help("HTTP requests being handled.")
                          .Register(registry)
                          .Add({});
    Family<Counter>& decisions = prometheus::BuildCounter()
                                     .Name("ratelimiter_decisions_total")
                                     .Help("Rate limiter decisions, by limiter and decision (allowed, refused, allowed_on_error).")
                                     .Register(registry);
    Counter& redisErrors = prometheus::BuildCounter()
                               .Name("redis_errors_total")
                               .Help("Redis commands that failed.")
                               .Register(registry)
                               .Add({});
    Counter& logLinesDropped = prometheus::BuildCounter()
                                   .Name("log_lines_dropped_total")
                                   .Help("Log lines dropped because the log outputs did not keep up.")
                                   .Register(registry)
                                   .Add({});
    Family<Counter>& databaseErrors = prometheus::BuildCounter()
                                          .Name("database_errors_total")
                                          .Help("Database operations that failed, by pool (main, read).")
                                          .Register(registry);
    Counter& mainPoolErrors = databaseErrors.Add({{"pool", "main"}});
    Counter& readPoolErrors = databaseErrors.Add({{"pool", "read"}});
    Family<Gauge>& background = prometheus::BuildGauge()
                                    .Name("background_tasks")
                                    .Help("Background tasks (quote follow-ups, Mailchimp syncs), by state (queued, running).")
                                    .Register(registry);
    Gauge& queued = background.Add({{"state", "queued"}});
    Gauge& running = background.Add({{"state", "running"}});
    Family<Gauge>& snapshotAge = prometheus::BuildGauge()
                                     .Name("pricing_snapshot_age_seconds")
                                     .Help("Age of the pricing snapshot in memory; absent before the first load.")
                                     .Register(registry);
    Gauge* snapshotAgeValue = nullptr;  // added with the first snapshot
    std::mutex renderMu;

    // Family::Add locks and hashes the labels; a new series is added under
    // seriesMu so that two threads never race to add the same one.
    std::mutex seriesMu;
};

Metrics& m() {
    static Metrics* metrics = new Metrics();
    return *metrics;
}

const Histogram::BucketBoundaries& durationBuckets() {
    static const Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return b;
}

// The series of one method, route and status, kept per thread after the
// first request so that later requests look them up without a lock.
struct RequestKey {
    std::string method;
    std::string route;
    int status;
    bool operator==(const RequestKey&) const = default;
};
struct RequestKeyView {
    std::string_view method;
    std::string_view route;
    int status;
};
struct RequestKeyHash {
    using is_transparent = void;
    size_t operator()(const RequestKeyView& k) const {
        size_t h = std::hash<std::string_view>{}(k.route);
        h ^= std::hash<std::string_view>{}(k.method) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (static_cast<size_t>(k.status) * 0x100000001b3ULL);
    }
    size_t operator()(const RequestKey& k) const { return (*this)(RequestKeyView{k.method, k.route, k.status}); }
};
struct RequestKeyEqual {
    using is_transparent = void;
    static RequestKeyView view(const RequestKey& k) { return {k.method, k.route, k.status}; }
    static RequestKeyView view(const RequestKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        auto x = view(a), y = view(b);
        return x.status == y.status && x.route == y.route && x.method == y.method;
    }
};
struct RequestSeries {
    Counter* count;
    Histogram* duration;
};

RequestSeries& requestSeries(std::string_view method, std::string_view route, int status) {
    thread_local std::unordered_map<RequestKey, RequestSeries, RequestKeyHash, RequestKeyEqual> cache;
    RequestKeyView key{method, route, status};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    Metrics& mm = m();
    std::string routeLabel = route.empty() ? "unmatched" : std::string(route);
    RequestSeries s;
    {
        std::lock_guard lk(mm.seriesMu);
        s.count = &mm.requests.Add({{"method", std::string(method)}, {"route", routeLabel}, {"status", std::to_string(status)}});
        s.duration = &mm.durations.Add({{"method", std::string(method)}, {"route", routeLabel}}, durationBuckets());
    }
    return cache.emplace(RequestKey{std::string(method), std::string(route), status}, s).first->second;
}

}  // namespace

void RequestStarted() { m().inFlight.Increment(); }

void RequestFinished(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took) {
    Metrics& mm = m();
    mm.inFlight.Decrement();
    RequestSeries& s = requestSeries(method, route, status);
    s.count->Increment();
    s.duration->Observe(std::chrono::duration<double>(took).count());
}

LimiterDecisions::LimiterDecisions(std::string_view limiter) {
    Metrics& mm = m();
    std::lock_guard lk(mm.seriesMu);
    const char* names[3] = {"allowed", "refused", "allowed_on_error"};
    for (int i = 0; i < 3; ++i) counters_[i] = &mm.decisions.Add({{"limiter", std::string(limiter)}, {"decision", names[i]}});
}

void LimiterDecisions::count(Decision d) const { counters_[static_cast<int>(d)]->Increment(); }

void RedisError() { m().redisErrors.Increment(); }

void LogLinesDropped(uint64_t n) { m().logLinesDropped.Increment(static_cast<double>(n)); }

void DatabaseError(std::string_view pool) {
    Metrics& mm = m();
    if (pool == "read") {
        mm.readPoolErrors.Increment();
    } else if (pool == "main") {
        mm.mainPoolErrors.Increment();
    } else {
        std::lock_guard lk(mm.seriesMu);
        mm.databaseErrors.Add({{"pool", std::string(pool)}}).Increment();
    }
}

std::string Render(const Gauges& g) {
    Metrics& mm = m();
    std::lock_guard lk(mm.renderMu);
    mm.queued.Set(static_cast<double>(g.backgroundQueued));
    mm.running.Set(static_cast<double>(g.backgroundRunning));
    if (g.pricingSnapshotAgeSeconds) {
        if (!mm.snapshotAgeValue) {
            std::lock_guard series(mm.seriesMu);
            mm.snapshotAgeValue = &mm.snapshotAge.Add({});
        }
        mm.snapshotAgeValue->Set(*g.pricingSnapshotAgeSeconds);
    }
    return prometheus::TextSerializer().Serialize(mm.registry.Collect());
}

}  // namespace metrics
