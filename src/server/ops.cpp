/*
 * Serves metrics and two probe endpoints on an HTTP server of its own, and passes request events
 * on to the metrics. start() registers the handlers before it makes the server that uses their
 * router, and hands the listener out only once the address is bound. The liveness answer depends
 * on nothing else, while the readiness answer looks at the draining flag, both dependencies and an
 * optional callback.
 */
#include "server/ops.hpp"

#include "common/background.hpp"
#include "common/current.hpp"
#include "database/database.hpp"
#include "metrics/metrics.hpp"
#include "probe.hpp"

namespace server {
namespace {

class Metrics final : public RequestObserver {
public:
    void started() override { metrics::RequestStarted(); }
    void finished(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds took) override {
        metrics::RequestFinished(method, route, status, took);
    }
};

// The gauges are gathered anew for each scrape; the caller's source runs last and may overwrite or
// add to what was set here.
void serveMetrics(Context& c, const OpsListener::GaugeSource& more) {
    auto background = common::backgroundCounts();
    metrics::Gauges g;
    g.backgroundQueued = background.queued;
    g.backgroundRunning = background.running;
    common::Current<database::Pools>::get()->countConnections(g);
    if (more) more(g);
    c.respond(200, metrics::kContentType, metrics::Render(g));
}

}  // namespace

RequestObserver& requestMetrics() {
    static Metrics m;
    return m;
}

OpsListener::OpsListener() : router_(std::make_unique<Router>()) {}

OpsListener::~OpsListener() { stop(); }

common::Result<std::unique_ptr<OpsListener>> OpsListener::start(std::string_view address, GaugeSource gauges,
                                                                Readiness readiness) {
    std::unique_ptr<OpsListener> ops(new OpsListener());
    // The handlers keep this raw pointer. It stays valid when the unique_ptr moves to the caller,
    // because the listener itself does not move.
    OpsListener* self = ops.get();
    ops->gauges_ = std::move(gauges);
    ops->readiness_ = std::move(readiness);
    ops->router_->GET("metrics", {[self](Context& c) { serveMetrics(c, self->gauges_); }});
    ops->router_->GET("livez", {[](Context& c) { c.respond(200, "text/plain; charset=utf-8", "ok\n"); }});
    ops->router_->GET("readyz", {[self](Context& c) {
        std::optional<std::string> notReady;
        // The first reason found is the one reported, so a draining listener answers 503 without
        // pinging anything.
        if (self->draining_) notReady = "draining";
        else if (!pingRedis()) notReady = "redis does not answer";
        else if (!pingDatabase()) notReady = "the database does not answer";
        else if (self->readiness_) notReady = self->readiness_();
        if (notReady) c.respond(503, "text/plain; charset=utf-8", *notReady + "\n");
        else c.respond(200, "text/plain; charset=utf-8", "ok\n");
    }});
    ServerOptions options;
    options.requestLog = false;  // probes every few seconds would drown the request log
    options.ioThreads = 1;
    options.workerThreads = 4;
    ops->http_ = std::make_unique<HttpServer>(*ops->router_, std::move(options));
    auto bound = ops->http_->listen(address);
    // Returning here destroys ops, so stop() also runs on a server that was never started.
    if (!bound) return common::fail(bound.error());
    ops->port_ = *bound;
    ops->http_->start();
    return ops;
}

void OpsListener::stop() {
    if (http_) http_->stop(std::chrono::seconds(1));
}

}  // namespace server
