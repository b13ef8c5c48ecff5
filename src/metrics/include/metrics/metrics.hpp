#pragma once
// The service's Prometheus metrics, rendered in the text format on the ops
// listener. Recording is cheap: each series is found once and then updated
// with atomic operations, so the hot path pays a few nanoseconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
}

namespace metrics {

// One request that reached the route table. route is the route's pattern
// ("/api/provinces/:countryID"), empty when no route matched; never the raw
// path, so the number of series stays bounded.
void RequestStarted();
void RequestFinished(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took);

// What a rate limiter decided for one request.
enum class Decision { Allowed, Refused, AllowedOnError };

// The decision counters of one limiter, found once when the limiter is made.
class LimiterDecisions {
public:
    explicit LimiterDecisions(std::string_view limiter);
    void count(Decision d) const;

private:
    prometheus::Counter* counters_[3];
};

// A Redis command that failed (a missing key is no failure).
void RedisError();
// A database operation that failed on a pool ("main" or "read").
void DatabaseError(std::string_view pool);
// Time spent waiting for a free connection of a pool ("main" or "read").
void DatabaseWait(std::string_view pool, std::chrono::nanoseconds waited);
// One call to an outside service (target "smtp", "invoice_ninja",
// "mailchimp"); ok: the service accepted it (a 2xx answer, a mail taken).
void OutboundRequest(std::string_view target, bool ok);
// The running build: velkaro_build_info{version,revision} 1. Set once at
// start.
void SetBuildInfo(std::string_view version, std::string_view revision);

// One attempt of a follow-up send (step "sales_alert" or
// "financing_referral") and its outcome ("sent", "failed", "given_up").
void FollowUpSend(std::string_view step, std::string_view outcome);
// What the follow-ups owe, as a resume pass last counted it: owed sends per
// step and the age of the oldest quote that owes one (0 when none).
void FollowUpsOwed(int64_t salesAlerts, int64_t financingReferrals, double oldestOwedSeconds);

// One staff action that changed something and was recorded in the audit
// trail ("create_code", "set_code_active", "convert", "close",
// "followup_retry").
void AdminAction(std::string_view action);

// Log lines dropped because the log outputs did not keep up.
void LogLinesDropped(uint64_t n);

// Values that are read when the metrics are rendered.
struct Gauges {
    size_t backgroundQueued = 0;
    size_t backgroundRunning = 0;
    std::optional<double> pricingSnapshotAgeSeconds;  // none before the first load: +Inf
    struct Connections {
        size_t inUse = 0;
        size_t idle = 0;
    };
    Connections mainPool, readPool;  // a pool not opened yet has none
    // The read pool is set aside after a connection failure: its reads go
    // to the main pool.
    bool readFallback = false;
};

// Every metric in the Prometheus text format (version 0.0.4).
std::string Render(const Gauges& gauges);
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
