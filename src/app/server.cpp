#include "app/server.hpp"

#include <chrono>

#include "admin/secret.hpp"
#include "app/check_config.hpp"
#include "app/schema.hpp"
#include "app/services.hpp"
#include "common/background.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "database/migrations.hpp"
#include "email/email.hpp"
#include "followup/followup.hpp"
#include "followup/followup_resume.hpp"
#include "logging/logger.hpp"
#include "pricing/pricing.hpp"
#include "routes.hpp"
#include "server/http_server.hpp"
#include "server/open_files.hpp"
#include "server/ops.hpp"
#include "systemd.hpp"

namespace app {

using namespace server;

namespace {
// HTTP_MAX_CONNECTIONS (checked at start: empty or a whole number from 1),
// or a number derived from the open-files limit.
size_t maxConnectionsSetting(size_t openFiles) {
    auto n = common::parseInt64(common::getEnv("HTTP_MAX_CONNECTIONS"));
    return n && *n > 0 ? static_cast<size_t>(*n) : defaultMaxConnections(openFiles);
}
}  // namespace

void finishServing(std::unique_ptr<HttpServer> http, std::unique_ptr<OpsListener> ops, std::unique_ptr<Services> services,
                   std::chrono::steady_clock::time_point deadline, const std::function<void()>& afterDrain) {
    // Waits for the handlers that the drain gave up on: they may still use
    // the pools and the snapshot, and queue background work.
    http.reset();
    auto left = deadline - std::chrono::steady_clock::now();
    bool drained = common::drainBackground(left > std::chrono::seconds(0) ? left : std::chrono::seconds(0));
    if (!drained) {
        logging::Printf("Shutdown: {} background tasks did not finish in time\n", common::backgroundPending());
    }
    if (afterDrain) afterDrain();
    ops.reset();  // probes answer 503 until the drain is over
    if (!drained) {
        // Tasks still running keep using the pools and the snapshot until the
        // process ends: it is never destroyed, and held here it stays
        // reachable rather than leaked.
        [[maybe_unused]] static Services* keptUntilExit = nullptr;
        keptUntilExit = services.release();
        return;
    }
    services.reset();
}

// A start that fails exits 1, so that supervisors (systemd's
// Restart=on-failure, orchestrators) see the failure.
int startServer() {
    if (!SettingsAllowStart()) return 1;
    // Built before anything that may use it, released after the drain below.
    auto services = std::make_unique<Services>();
    if (migrateOnStart()) {
        // Under the same lock as `velkaro-api migrate`: copies started
        // together apply each migration once.
        auto migrated = database::Migrate([](const std::string& line) { logging::Printf("Migrate: {}\n", line); });
        if (!migrated) {
            logging::Printf("Server start error: migrate: {}\n", migrated.error());
            return 1;
        }
    }
    admin::reloadStaffTokens();
    std::string port = common::getEnv("port");
    common::runInBackground(email::InitEmail);
    quotes::setFollowUpHook(followup::processFollowUp());

    auto trusted = TrustedProxies::parse(common::getEnv("TRUSTED_PROXIES"));
    if (!trusted) {
        logging::Printf("Server start error: {}\n", trusted.error());
        return 1;
    }

    Router router;
    registerRoutes(router, services->pricing());
    ServerOptions options;
    options.trustedProxies = std::move(*trusted);
    std::string opsAddr = common::getEnv("OPS_ADDR");
    if (!opsAddr.empty()) options.observer = &requestMetrics();
    options.maxConnections = maxConnectionsSetting(raiseOpenFilesLimit());
    auto http = std::make_unique<HttpServer>(router, std::move(options));
    // Read in the background: a database that is slow to answer does not
    // hold up the start (the copy is not ready until it has been read).
    auto schema = std::make_shared<SchemaGate>();
    common::runInBackground([schema] { schema->checkAtStart(); });
    std::unique_ptr<OpsListener> ops;
    auto bound = http->listen(port);
    if (!bound) {
        logging::Printf("Server start error: {}\n", bound.error());
        return 1;
    }
    logging::Printf("Listening and serving HTTP on {} (port {})\n", port.empty() ? ":80" : port, *bound);
    if (!opsAddr.empty()) {
        auto started = OpsListener::start(
            opsAddr,
            [&pricing = services->pricing()](metrics::Gauges& g) {
                if (auto age = pricing.SnapshotAge()) g.pricingSnapshotAgeSeconds = age->count();
            },
            [schema] { return schema->notReady(); });
        if (!started) {
            logging::Printf("Server start error: ops listener: {}\n", started.error());
            return 1;
        }
        ops = std::move(*started);
        logging::Printf("Serving metrics and probes on {} (ops port {})\n", opsAddr, ops->port());
    }
    // Follow-ups that a stopped copy left unfinished, or that owe a send that
    // failed: now, then every FOLLOWUP_PASS_EVERY, until the stop begins.
    followup::FollowUpResumer resumer;
    // On SIGTERM or SIGINT: stop accepting, let requests in flight and queued
    // background work (quote follow-ups, Mailchimp syncs) finish, within one
    // 30-second budget, then exit 0. The signals are blocked since the start
    // of main, so one that came earlier (a supervisor that stops the service
    // as soon as it listens) waits until here, where everything the stop
    // touches exists, and still gets an orderly exit.
    static constexpr auto kDrainBudget = std::chrono::seconds(30);
    std::chrono::steady_clock::time_point deadline;
    // SIGHUP reads the staff tokens file again.
    http->handleSignals(
        [&deadline, &ops, &resumer, server = http.get()] {
            notifySystemd("STOPPING=1");
            deadline = std::chrono::steady_clock::now() + kDrainBudget;
            logging::Printf("Shutting down: finishing requests in flight and background work\n");
            resumer.stopPasses();
            if (ops) ops->beginDrain();
            server->stop(kDrainBudget);
        },
        admin::reloadStaffTokens);
    resumer.start();

    // systemd (Type=notify): ready once the loops of both listeners run;
    // the watchdog is fed while all of them answer. The probe holds plain
    // pointers to the listeners, not the owners that finishServing takes
    // over: the watchdog stops probing before either is released, and the
    // ops listener, which a probe's task on the public loops may still ask
    // while those loops are run out, is released after the public one.
    auto allLoops = [server = http.get(), opsListener = ops.get()](std::function<void()> answered) {
        server->whenLoopsAnswer([opsListener, answered] {
            if (opsListener) opsListener->whenLoopsAnswer(answered);
            else answered();
        });
    };
    allLoops([] { notifySystemd("READY=1"); });
    Watchdog watchdog(allLoops);
    http->run();
    // No probe runs after this (one under way has returned); systemd is
    // still fed, directly, through the rest of the drain.
    watchdog.loopsEnded();
    resumer.stop();
    // Resumed follow-ups still queued after the drain will not run here.
    finishServing(std::move(http), std::move(ops), std::move(services), deadline,
                  [&resumer] { resumer.releaseUnstarted(); });
    return 0;
}

}  // namespace app
