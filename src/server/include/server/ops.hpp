#pragma once
// The ops listener (setting OPS_ADDR): metrics and probes for operators and
// orchestrators, on an address of its own, outside the public route table
// and its rate limits.
//   GET /metrics  every metric in the Prometheus text format
//   GET /livez    200 while the process runs; touches no dependency
//   GET /readyz   200 when Redis and the database answer; 503 otherwise (the
//                 body names which, each pinged with a deadline of about a
//                 second, so the answer comes within 2 s) and from the
//                 moment the service begins to drain
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"
#include "server/http_server.hpp"

namespace server {

class OpsListener {
public:
    // Fills in the gauges that the service's own packages know of (the
    // pricing snapshot's age, ...) for each scrape.
    using GaugeSource = std::function<void(metrics::Gauges&)>;
    // A further reason not to be ready that the service's own packages know
    // of (the database schema behind the program), or nothing.
    using Readiness = std::function<std::optional<std::string>()>;

    // Binds address and serves on threads of its own.
    static common::Result<std::unique_ptr<OpsListener>> start(std::string_view address, GaugeSource gauges = {},
                                                              Readiness readiness = {});
    ~OpsListener();

    unsigned short port() const { return port_; }
    // /readyz answers 503 from now on.
    void beginDrain() { draining_ = true; }
    void stop();
    // See HttpServer::whenLoopsAnswer.
    void whenLoopsAnswer(std::function<void()> answered) { http_->whenLoopsAnswer(std::move(answered)); }

private:
    OpsListener();
    std::unique_ptr<Router> router_;
    std::unique_ptr<HttpServer> http_;
    GaugeSource gauges_;
    Readiness readiness_;
    std::atomic<bool> draining_{false};
    unsigned short port_ = 0;
};

// Counts the public server's requests in the metrics.
RequestObserver& requestMetrics();

}  // namespace server
