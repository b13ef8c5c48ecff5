/*
 * Adds fixed headers to answers and reports whether Redis and the database respond. Both health
 * handlers take their finding from checkHealth and turn it into an answer in answerHealth. The
 * asynchronous one goes through SharedHealthCheck, which lets requests that arrive during a check
 * share the next one; its mutex guards the waiting list and the running flag.
 */
#include "server/middleware.hpp"

#include <exception>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "probe.hpp"

namespace server {

void addSecurityHeaders(Context& c) {
    c.setHeader("X-Frame-Options", "DENY");
    c.setHeader("X-Content-Type-Options", "nosniff");
}

void PreventCachingHttp(Context& c) { c.setHeader("Cache-Control", "no-cache"); }

// An empty result means healthy. Redis is asked first, so the database is not pinged when Redis
// fails.
HealthFinding checkHealth() {
    if (auto st = pingRedis(); !st) {
        return fmt::format("Pod is unhealthy. Redis error: {}\n", st.error());
    }
    if (auto st = pingDatabase(); !st) {
        return fmt::format("Pod is unhealthy. Databse error: {}\n", st.error());
    }
    return std::nullopt;
}

namespace {
void answerHealth(Context& c, const HealthFinding& finding) {
    if (finding) {
        logging::Print(*finding);
        c.abortWithStatus(500);
        return;
    }
    c.respond(200, "", "");
}
}  // namespace

void HealthCheck_HTTP(Context& c) { answerHealth(c, checkHealth()); }

void HealthCheckAsync_HTTP(Context& c, Continuation k) {
    // Never destroyed: a check may still run while the process exits.
    static SharedHealthCheck* shared = new SharedHealthCheck(checkHealth);
    shared->join(c, std::move(k));
}

void SharedHealthCheck::join(Context& c, Continuation k) {
    std::unique_lock lk(mu_);
    waiting_.push_back({&c, std::move(k)});
    if (running_) return;  // the check that runs began before this request came
    running_ = true;
    std::vector<Waiter> batch;
    batch.swap(waiting_);
    lk.unlock();
    run(std::move(batch));
}

void SharedHealthCheck::run(std::vector<Waiter> batch) {
    // Copied out first, because the batch that holds it moves into the task below.
    auto offload = batch.front().k.offload;
    offload([this, batch = std::move(batch)] {
        HealthFinding finding;
        std::exception_ptr fault;
        try {
            finding = check_();
        } catch (...) {
            fault = std::current_exception();
        }
        for (const Waiter& w : batch) {
            if (fault) w.k.done(fault);
            else runThenDone(w.k.done, [&] { answerHealth(*w.c, finding); });
        }
        // The list is tested and running_ cleared under one lock, so a request joining now either
        // is seen here or starts a check itself.
        std::unique_lock lk(mu_);
        if (waiting_.empty()) {
            running_ = false;
            return;
        }
        std::vector<Waiter> next;
        next.swap(waiting_);
        lk.unlock();
        run(std::move(next));
    });
}

}  // namespace server
