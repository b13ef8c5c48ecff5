#pragma once
// Runs a handler's waiting form (server::AsyncHandler) on a FakeContext as
// the server does: it starts on the calling thread, what it offloads runs on
// threads of its own, and the call returns once done has come and those
// threads have ended.
#include <exception>

#include "server/context.hpp"
#include "support/fake_context.hpp"

namespace testsupport {

struct WaitingRun {
    std::exception_ptr fault;  // what done was given
    int doneCalls = 0;
    int offloads = 0;
    // done came without a fault and the context was not aborted: the chain
    // would go on.
    bool wentOn = false;
};

WaitingRun runWaiting(FakeContext& c, const server::AsyncHandler& handler);

}  // namespace testsupport
