#pragma once
#include "server/context.hpp"

namespace server {

// Sets "X-Frame-Options: DENY" and "X-Content-Type-Options: nosniff".
void addSecurityHeaders(Context& c);
// Sets "Cache-Control: no-cache".
void PreventCachingHttp(Context& c);
// 200 when Redis and then the database answer; 500 with a log line naming
// the first that does not.
void HealthCheck_HTTP(Context& c);

}  // namespace server
