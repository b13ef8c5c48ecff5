#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "app/services.hpp"
#include "server/http_server.hpp"
#include "server/ops.hpp"

namespace app {

// Reads "port", starts the mail set-up in the background, builds the router
// and serves until the listener fails or the process is asked to stop.
// Returns the process exit status: 1 when the server could not start, 0
// after a stop.
int startServer();

// The end of serving, once http has stopped (its run() returned): first
// every request handler still running, also one that the drain gave up on,
// has ended; then queued background work, until deadline, and afterDrain
// (while the process state still exists); then the ops listener; last the
// process state, unless background work still runs, which keeps it until
// the process ends.
void finishServing(std::unique_ptr<server::HttpServer> http, std::unique_ptr<server::OpsListener> ops,
                   std::unique_ptr<Services> services, std::chrono::steady_clock::time_point deadline,
                   const std::function<void()>& afterDrain = {});

}  // namespace app
