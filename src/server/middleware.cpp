#include "server/middleware.hpp"

#include "database/database.hpp"
#include "foodbankLogging/logger.hpp"
#include "redis/redis.hpp"

namespace server {

void addSecurityHeaders(Context& c) {
    c.setHeader("X-Frame-Options", "DENY");
    c.setHeader("X-Content-Type-Options", "nosniff");
}

void PreventCachingHttp(Context& c) { c.setHeader("Cache-Control", "no-cache"); }

void HealthCheck_HTTP(Context& c) {
    if (auto st = redis::CheckRedisConnection(); !st) {
        foodbankLogging::Printf("Pod is unhealthy. Redis error: {}\n", st.error());
        c.abortWithStatus(500);
        return;
    }
    if (auto st = database::CheckDatabaseConnection(); !st) {
        foodbankLogging::Printf("Pod is unhealthy. Databse error: {}\n", st.error());
        c.abortWithStatus(500);
        return;
    }
    c.respond(200, "", "");
}

}  // namespace server
