#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/context.hpp"

namespace server {

// Sets "X-Frame-Options: DENY" and "X-Content-Type-Options: nosniff".
void addSecurityHeaders(Context& c);
// Sets "Cache-Control: no-cache".
void PreventCachingHttp(Context& c);

// What a health check found: Redis, then the database, each pinged with a
// deadline of about a second; the log line of the first that does not
// answer ("Pod is unhealthy. ..."), or none.
using HealthFinding = std::optional<std::string>;
HealthFinding checkHealth();

// 200 when Redis and then the database answer; 500 with a log line naming
// the first that does not.
void HealthCheck_HTTP(Context& c);
// The same without a thread of the request's waiting (see SharedHealthCheck).
void HealthCheckAsync_HTTP(Context& c, Continuation k);

// Health checks that requests share: a request that comes while no check
// runs starts one on a worker; requests that come while one runs wait,
// without a thread, for the next, which starts when that one ends. So every
// request is answered by a check that began after it arrived, as if it had
// made its own, and a burst of requests costs two checks, not one each.
// Each request writes its own log line.
class SharedHealthCheck {
public:
    using Check = std::function<HealthFinding()>;
    explicit SharedHealthCheck(Check check) : check_(std::move(check)) {}

    // c is answered, then k.done called, from the thread the check ran on.
    void join(Context& c, Continuation k);

private:
    struct Waiter {
        Context* c;
        Continuation k;
    };
    void run(std::vector<Waiter> batch);

    const Check check_;
    std::mutex mu_;
    bool running_ = false;
    std::vector<Waiter> waiting_;  // for the next check
};

}  // namespace server
