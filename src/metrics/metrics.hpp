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

// Log lines dropped because the log outputs did not keep up.
void LogLinesDropped(uint64_t n);

// Values that are read when the metrics are rendered.
struct Gauges {
    size_t backgroundQueued = 0;
    size_t backgroundRunning = 0;
    std::optional<double> pricingSnapshotAgeSeconds;  // none before the first load
};

// Every metric in the Prometheus text format (version 0.0.4).
std::string Render(const Gauges& gauges);
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
