/*
 * Runs the service from reading its settings to the end of its shutdown. startServer sets up
 * routes and limits, binds the port and then blocks in run(). The signal handler fixes a deadline
 * before it stops the server, and what remains of it once run() returns is the time background
 * tasks get.
 */
#include "server/server.hpp"

#include <chrono>

#include "common/background.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "email/email.hpp"
#include "foodbankLogging/logger.hpp"
#include "server/http_server.hpp"
#include "server/open_files.hpp"
#include "server/routes.hpp"

namespace server {

namespace {
// HTTP_MAX_CONNECTIONS, or a number derived from the open-files limit.
size_t maxConnectionsSetting(size_t openFiles) {
    // An unset or empty variable silently takes the default; zero, negative or unreadable text
    // takes it with a warning. With 1024 open files the default is 768, a quarter being held back.
    std::string text = common::getEnv("HTTP_MAX_CONNECTIONS");
    if (text.empty()) return defaultMaxConnections(openFiles);
    auto n = common::parseInt64(common::trimSpace(text));
    if (n && *n > 0) return static_cast<size_t>(*n);
    size_t fallback = defaultMaxConnections(openFiles);
    foodbankLogging::Printf("Warning: HTTP_MAX_CONNECTIONS {} is not a positive whole number, using {}\n",
                            common::quote(text), fallback);
    return fallback;
}
}  // namespace

int startServer() {
    std::string port = common::getEnv("port");
    common::runInBackground(email::InitEmail);

    auto trusted = TrustedProxies::parse(common::getEnv("TRUSTED_PROXIES"));
    if (!trusted) {
        foodbankLogging::Printf("Server start error: {}\n", trusted.error());
        return 0;
    }
    Router router;
    registerRoutes(router);
    ServerOptions options;
    options.trustedProxies = std::move(*trusted);
    // The limit is raised first, because the default is computed from the value in force
    // afterwards.
    options.maxConnections = maxConnectionsSetting(raiseOpenFilesLimit());
    // The server keeps a reference to router, which is declared earlier and so is destroyed later.
    HttpServer http(router, std::move(options));
    auto bound = http.listen(port);
    if (!bound) {
        foodbankLogging::Printf("Server start error: {}\n", bound.error());
        return 0;
    }
    foodbankLogging::Printf("Listening and serving HTTP on {} (port {})\n", port.empty() ? ":80" : port, *bound);

    // On SIGTERM or SIGINT: stop accepting, let requests in flight and queued
    // background work (quote follow-ups, Mailchimp syncs) finish, within one
    // 30-second budget, then exit 0.
    constexpr auto kDrainBudget = std::chrono::seconds(30);
    std::chrono::steady_clock::time_point deadline;
    http.handleSignals([&] {
        deadline = std::chrono::steady_clock::now() + kDrainBudget;
        foodbankLogging::Printf("Shutting down: finishing requests in flight and background work\n");
        http.stop(kDrainBudget);
    });
    http.run();
    // If requests take 12 s to finish, 18 s remain. When run() returns without a signal, deadline
    // is still the clock's epoch, so the difference is negative and zero is passed on.
    auto left = deadline - std::chrono::steady_clock::now();
    if (!common::drainBackground(left > std::chrono::seconds(0) ? left : std::chrono::seconds(0))) {
        foodbankLogging::Printf("Shutdown: {} background tasks did not finish in time\n", common::backgroundPending());
    }
    return 0;
}

}  // namespace server
