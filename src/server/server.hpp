#pragma once

namespace server {

// Reads "port", starts the mail set-up in the background, builds the router
// and serves until the listener fails or the process is asked to stop.
// Returns the process exit status.
int startServer();

}  // namespace server
