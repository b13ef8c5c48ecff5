#pragma once

namespace app {

// Reads "port", starts the mail set-up in the background, builds the router
// and serves until the listener fails or the process is asked to stop.
// Returns the process exit status: 1 when the server could not start, 0
// after a stop.
int startServer();

}  // namespace app
