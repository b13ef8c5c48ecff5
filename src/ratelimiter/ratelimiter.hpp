#pragma once
#include "server/context.hpp"

namespace ratelimiter {

// The global per-client limit, installed in front of every route.
void HandleRateLimit_HTTP(server::Context& c);

}  // namespace ratelimiter
