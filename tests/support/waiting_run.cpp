/*
 * Calls the handler with a continuation that records the first fault and counts the calls of done,
 * then waits for that first call and for the offloaded threads before filling in the result.
 */
#include "support/waiting_run.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "support/offloads.hpp"

namespace testsupport {

WaitingRun runWaiting(FakeContext& c, const server::AsyncHandler& handler) {
    // Shared with done, which may still be unwinding on another thread when
    // this call returns.
    struct Done {
        std::promise<std::exception_ptr> first;
        std::atomic<int> calls{0};
    };
    auto d = std::make_shared<Done>();
    auto finished = d->first.get_future();
    Offloads offloads;
    handler(c, server::Continuation{offloads.offload(), [d](std::exception_ptr fault) {
                                        // Just the first call sets the promise; setting it twice
                                        // would throw.
                                        if (d->calls.fetch_add(1) == 0) d->first.set_value(fault);
                                    }});
    WaitingRun run;
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the handler never called done";
    } else {
        run.fault = finished.get();
    }
    // Joined before the counts are read, so that calls of done from offloaded work are included.
    offloads.join();
    run.doneCalls = d->calls.load();
    run.offloads = offloads.count();
    run.wentOn = run.doneCalls > 0 && !run.fault && !c.isAborted();
    return run;
}

}  // namespace testsupport
