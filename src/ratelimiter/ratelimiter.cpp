#include "ratelimiter/ratelimiter.hpp"

namespace ratelimiter {

// Not built yet: lets every request through.
void HandleRateLimit_HTTP(server::Context&) {}

}  // namespace ratelimiter
