/*
 * Keeps the process's Prometheus metrics in one registry and turns them into text on request.
 * Events are recorded as they happen by the free functions and LimiterDecisions, which update
 * counters, gauges and histograms reached through m(). Values that are states rather than events,
 * such as queue lengths, pool connections and process figures, are set by Render just before it
 * collects the registry. Series with labels known in advance are made with Metrics and updated
 * without a lock here; others are looked up or added under seriesMu, and the request path caches
 * its result per thread.
 */
#include "metrics/metrics.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "process.hpp"

namespace metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Every family, registered once. Never destroyed: background threads and
// the last requests may still record while the process exits.
struct Metrics {
    // The calls to outside services are counted from zero, so that rates
    // exist before the first call.
    Metrics() {
        // The body runs after all the members are initialised, so outbound is ready here. The
        // outcome words must match those in OutboundRequest, or the zero series made here would
        // never move.
        for (const char* target : {"smtp", "invoice_ninja", "mailchimp"}) {
            for (const char* outcome : {"ok", "error"}) outbound.Add({{"target", target}, {"outcome", outcome}});
        }
    }

    // Must stay above the families: members are initialised in the order of declaration, and each
    // family below registers itself here, some through gauge().
    prometheus::Registry registry;
    // A gauge without labels.
    Gauge& gauge(const char* name, const char* help) {
        // Adding an empty label set gives the family its one unlabelled series.
        return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
    }

    // Has a status label while the histogram below has none, so answers 200 and 404 on one route
    // are two counters but share one histogram. A histogram series is costly: 13 bounds, +Inf, a
    // sum and a count make 16 lines of output.
    Family<Counter>& requests = prometheus::BuildCounter()
                                    .Name("http_requests_total")
                                    .Help("HTTP requests that reached the route table, by method, route pattern and status.")
                                    .Register(registry);
    Family<Histogram>& durations = prometheus::BuildHistogram()
                                       .Name("http_request_duration_seconds")
                                       .Help("Time to handle an HTTP request, by method and route pattern.")
                                       .Register(registry);
    // Goes up in RequestStarted and down in RequestFinished, so it is right only when the two are
    // called in pairs.
    Gauge& inFlight = prometheus::BuildGauge()
                          .Name("http_requests_in_flight")
                          .Help("HTTP requests being handled.")
                          .Register(registry)
                          .Add({});
    // Starts without series; each LimiterDecisions adds the three of its limiter.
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
    // Made at once, so that both pools show 0 from the first scrape and DatabaseError can count on
    // them without taking seriesMu.
    Counter& mainPoolErrors = databaseErrors.Add({{"pool", "main"}});
    Counter& readPoolErrors = databaseErrors.Add({{"pool", "read"}});
    Family<Gauge>& background = prometheus::BuildGauge()
                                    .Name("background_tasks")
                                    .Help("Background tasks (quote follow-ups, Mailchimp syncs), by state (queued, running).")
                                    .Register(registry);
    // Set only by Render from the Gauges it is given, so between scrapes it holds the values of
    // the last one.
    Gauge& queued = background.Add({{"state", "queued"}});
    Gauge& running = background.Add({{"state", "running"}});
    Gauge& snapshotAge = gauge("pricing_snapshot_age_seconds", "Age of the pricing snapshot in memory; +Inf before the first load.");
    Family<Gauge>& connections = prometheus::BuildGauge()
                                     .Name("database_connections")
                                     .Help("Open database connections, by pool (main, read) and state (in_use, idle).")
                                     .Register(registry);
    // The first index is the pool (0 main, 1 read), the second the state (0 in use, 1 idle).
    // Render relies on this order. They are pointers because an array cannot hold references.
    Gauge* poolConnections[2][2] = {{&connections.Add({{"pool", "main"}, {"state", "in_use"}}),
                                     &connections.Add({{"pool", "main"}, {"state", "idle"}})},
                                    {&connections.Add({{"pool", "read"}, {"state", "in_use"}}),
                                     &connections.Add({{"pool", "read"}, {"state", "idle"}})}};
    Gauge& readFallback = gauge("database_read_fallback",
                                "1 while the read pool is set aside after a connection failure and its reads go to the main pool; "
                                "0 otherwise.");
    // A counter of seconds rather than of events: its rate is the average number of seconds waited
    // per second, summed over the waiting threads.
    Family<Counter>& waits = prometheus::BuildCounter()
                                 .Name("database_wait_seconds_total")
                                 .Help("Time spent waiting for a free database connection, by pool (main, read).")
                                 .Register(registry);
    Counter& mainPoolWait = waits.Add({{"pool", "main"}});
    Counter& readPoolWait = waits.Add({{"pool", "read"}});
    Family<Counter>& outbound = prometheus::BuildCounter()
                                    .Name("outbound_requests_total")
                                    .Help("Calls to outside services, by target (smtp, invoice_ninja, mailchimp) and outcome (ok, error).")
                                    .Register(registry);
    Family<Gauge>& buildInfo = prometheus::BuildGauge()
                                   .Name("velkaro_build_info")
                                   .Help("The running build: version and source revision; always 1.")
                                   .Register(registry);
    // The process, read from /proc at each scrape.
    Counter& cpuSeconds = prometheus::BuildCounter()
                              .Name("process_cpu_seconds_total")
                              .Help("Total user and system CPU time spent in seconds.")
                              .Register(registry)
                              .Add({});
    Gauge& residentMemory = gauge("process_resident_memory_bytes", "Resident memory size in bytes.");
    Gauge& openFds = gauge("process_open_fds", "Number of open file descriptors.");
    Gauge& maxFds = gauge("process_max_fds", "Maximum number of open file descriptors.");
    Gauge& startTime = gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
    // No series are made ahead here, so a pair of step and outcome is missing from the output,
    // rather than 0, until it is first recorded. The same holds for adminActions below.
    Family<Counter>& followUpSends = prometheus::BuildCounter()
                                         .Name("followup_sends_total")
                                         .Help("Attempts of follow-up sends, by step (sales_alert, financing_referral) "
                                               "and outcome (sent, failed, given_up).")
                                         .Register(registry);
    Family<Counter>& adminActions = prometheus::BuildCounter()
                                        .Name("admin_actions_total")
                                        .Help("Staff actions that changed something, by action (create_code, "
                                              "set_code_active, convert, close, followup_retry).")
                                        .Register(registry);
    Family<Gauge>& followUpsOwed = prometheus::BuildGauge()
                                       .Name("followups_owed")
                                       .Help("Follow-up sends not yet sent nor given up, by step, as the last resume "
                                             "pass counted them.")
                                       .Register(registry);
    // Both steps are made here, so FollowUpsOwed only sets values and needs no lock.
    Gauge& owedAlerts = followUpsOwed.Add({{"step", "sales_alert"}});
    Gauge& owedReferrals = followUpsOwed.Add({{"step", "financing_referral"}});
    Gauge& oldestOwed = prometheus::BuildGauge()
                            .Name("followup_oldest_owed_seconds")
                            .Help("Age of the oldest quote that owes a follow-up send; 0 when none.")
                            .Register(registry)
                            .Add({});
    // Held for a whole Render, while seriesMu is held only to look up or add series. No function
    // here takes both, so recording can go on during a render and no lock order has to be kept.
    std::mutex renderMu;

    // Family::Add locks and hashes the labels; a new series is added under
    // seriesMu so that two threads never race to add the same one.
    std::mutex seriesMu;
};

// The static's initialisation is thread-safe, so the first caller on any thread builds the
// metrics. Only the pointer is static, which means that no destructor runs at exit.
Metrics& m() {
    static Metrics* metrics = new Metrics();
    return *metrics;
}

// Upper bounds in seconds, from 1 ms to 10 s, in the ascending order that a histogram needs. A
// request of 30 ms is counted under 0.05, and one of 12 s only under +Inf.
const Histogram::BucketBoundaries& durationBuckets() {
    static const Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return b;
}

// The series of one method, route and status, kept per thread after the
// first request so that later requests look them up without a lock.
struct RequestKey {
    // Owns its strings, because the cache entry outlives the request whose method and route it was
    // made from.
    std::string method;
    std::string route;
    int status;
    bool operator==(const RequestKey&) const = default;
};
// Borrows its strings, so looking up a known series copies and allocates nothing. Used only for
// the length of a call, never stored.
struct RequestKeyView {
    std::string_view method;
    std::string_view route;
    int status;
};
struct RequestKeyHash {
    using is_transparent = void;
    // Mixing in shifted copies of h makes the result depend on which string is the route and which
    // the method, so that swapping them does not simply give the same hash.
    size_t operator()(const RequestKeyView& k) const {
        size_t h = std::hash<std::string_view>{}(k.route);
        h ^= std::hash<std::string_view>{}(k.method) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (static_cast<size_t>(k.status) * 0x100000001b3ULL);
    }
    // Goes through the view so that a stored key and a borrowed one with the same contents hash
    // alike; without that, find would miss entries that exist.
    size_t operator()(const RequestKey& k) const { return (*this)(RequestKeyView{k.method, k.route, k.status}); }
};
struct RequestKeyEqual {
    using is_transparent = void;
    // The two overloads bring either kind of key to a view, so the one template below compares
    // stored with stored and stored with borrowed. The map accepts a borrowed key in find only
    // because both the hash and this type declare is_transparent.
    static RequestKeyView view(const RequestKey& k) { return {k.method, k.route, k.status}; }
    static RequestKeyView view(const RequestKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        auto x = view(a), y = view(b);
        // The integer goes first, as the cheapest way to tell two keys apart.
        return x.status == y.status && x.route == y.route && x.method == y.method;
    }
};
// Points into the registry's families and owns nothing. The pointers stay good because Metrics is
// never destroyed and no series is removed here.
struct RequestSeries {
    Counter* count;
    Histogram* duration;
};

// Finds the two series of a request, from this thread's cache when it has met the combination
// before. The cache is thread_local, so reading and filling it need no lock, and the reference
// returned stays valid when the map grows, since unordered_map does not move its elements.
RequestSeries& requestSeries(std::string_view method, std::string_view route, int status) {
    thread_local std::unordered_map<RequestKey, RequestSeries, RequestKeyHash, RequestKeyEqual> cache;
    RequestKeyView key{method, route, status};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    Metrics& mm = m();
    // Only the label is replaced; the cache key keeps the empty route, so the next unmatched
    // request finds this entry without building a string.
    std::string routeLabel = route.empty() ? "unmatched" : std::string(route);
    RequestSeries s;
    {
        // Reached once per thread and combination. A second thread with the same labels gets the
        // same series back from Add, so the counts of all threads come together in one place.
        std::lock_guard lk(mm.seriesMu);
        s.count = &mm.requests.Add({{"method", std::string(method)}, {"route", routeLabel}, {"status", std::to_string(status)}});
        s.duration = &mm.durations.Add({{"method", std::string(method)}, {"route", routeLabel}}, durationBuckets());
    }
    return cache.emplace(RequestKey{std::string(method), std::string(route), status}, s).first->second;
}

}  // namespace

void RequestStarted() { m().inFlight.Increment(); }

// Ends what RequestStarted began. The time is converted from nanoseconds to the seconds of the
// buckets: 30,000,000 ns is observed as 0.03.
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
    // In the order of the enum Decision, since count uses the enum's value as the index. A new
    // decision needs a name here, a larger loop bound and a larger counters_.
    const char* names[3] = {"allowed", "refused", "allowed_on_error"};
    // Adding all three now shows them as 0 before the first request, and lets count work without a
    // lock or a label lookup.
    for (int i = 0; i < 3; ++i) counters_[i] = &mm.decisions.Add({{"limiter", std::string(limiter)}, {"decision", names[i]}});
}

void LimiterDecisions::count(Decision d) const { counters_[static_cast<int>(d)]->Increment(); }

void RedisError() { m().redisErrors.Increment(); }

// Adds the whole batch in one step; the conversion is there because Prometheus counters hold
// doubles.
void LogLinesDropped(uint64_t n) { m().logLinesDropped.Increment(static_cast<double>(n)); }

// The two usual pools have counters ready. Any other name still counts, but gets its own series
// and pays for the lock and lookup on each call.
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

void DatabaseWait(std::string_view pool, std::chrono::nanoseconds waited) {
    Metrics& mm = m();
    // A wait of 1.5 ms adds 0.0015 to the total.
    double seconds = std::chrono::duration<double>(waited).count();
    if (pool == "read") {
        mm.readPoolWait.Increment(seconds);
    } else if (pool == "main") {
        mm.mainPoolWait.Increment(seconds);
    } else {
        std::lock_guard lk(mm.seriesMu);
        mm.waits.Add({{"pool", std::string(pool)}}).Increment(seconds);
    }
}

void FollowUpSend(std::string_view step, std::string_view outcome) {
    Metrics& mm = m();
    Counter* c;
    {
        // The lock covers only the lookup. The counter is atomic and stays in place, so it can be
        // incremented after the lock is released; AdminAction and OutboundRequest work the same
        // way.
        std::lock_guard lk(mm.seriesMu);
        c = &mm.followUpSends.Add({{"step", std::string(step)}, {"outcome", std::string(outcome)}});
    }
    c->Increment();
}

void AdminAction(std::string_view action) {
    Metrics& mm = m();
    Counter* c;
    {
        std::lock_guard lk(mm.seriesMu);
        c = &mm.adminActions.Add({{"action", std::string(action)}});
    }
    c->Increment();
}

void OutboundRequest(std::string_view target, bool ok) {
    Metrics& mm = m();
    Counter* c;
    {
        std::lock_guard lk(mm.seriesMu);
        // A target outside the three made in the constructor also works, but its series begins
        // with its first call.
        c = &mm.outbound.Add({{"target", std::string(target)}, {"outcome", ok ? "ok" : "error"}});
    }
    c->Increment();
}

// Set replaces the former values instead of adding to them, so each call must pass full totals,
// with 0 for a step that owes nothing.
void FollowUpsOwed(int64_t salesAlerts, int64_t financingReferrals, double oldestOwedSeconds) {
    Metrics& mm = m();
    mm.owedAlerts.Set(static_cast<double>(salesAlerts));
    mm.owedReferrals.Set(static_cast<double>(financingReferrals));
    mm.oldestOwed.Set(oldestOwedSeconds);
}

void SetBuildInfo(std::string_view version, std::string_view revision) {
    Metrics& mm = m();
    std::lock_guard lk(mm.seriesMu);
    // The information is in the labels and the value is just 1. A later call with other labels
    // would add a second series beside the first, not replace it.
    mm.buildInfo.Add({{"version", std::string(version)}, {"revision", std::string(revision)}}).Set(1);
}

std::string Render(const Gauges& g) {
    Metrics& mm = m();
    // Keeps one caller's gauge values together until they are collected. It also protects the CPU
    // counter, which is read and then raised: with the counter at 10 s and the process at 12 s,
    // two renders at once could both add 2 and reach 14.
    std::lock_guard lk(mm.renderMu);
    mm.queued.Set(static_cast<double>(g.backgroundQueued));
    mm.running.Set(static_cast<double>(g.backgroundRunning));
    // With no snapshot loaded the age is infinite rather than 0, so an alert on a high age fires
    // in that case too.
    mm.snapshotAge.Set(g.pricingSnapshotAgeSeconds.value_or(std::numeric_limits<double>::infinity()));
    // The same order as the first index of poolConnections: main, then read.
    const Gauges::Connections* pools[2] = {&g.mainPool, &g.readPool};
    for (int i = 0; i < 2; ++i) {
        mm.poolConnections[i][0]->Set(static_cast<double>(pools[i]->inUse));
        mm.poolConnections[i][1]->Set(static_cast<double>(pools[i]->idle));
    }
    mm.readFallback.Set(g.readFallback ? 1 : 0);
    ProcessStats p = readProcessStats();
    // A counter only goes up: it is moved to the process's CPU time.
    if (double more = p.cpuSeconds - mm.cpuSeconds.Value(); more > 0) mm.cpuSeconds.Increment(more);
    mm.residentMemory.Set(p.residentBytes);
    mm.openFds.Set(p.openFds);
    mm.maxFds.Set(p.maxFds);
    mm.startTime.Set(p.startTimeSeconds);
    // Collected last, after the values above are set, so the text shows the state passed in with
    // this call.
    return prometheus::TextSerializer().Serialize(mm.registry.Collect());
}

}  // namespace metrics
