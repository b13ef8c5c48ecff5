#include "quotes/followup.hpp"

#include <mutex>
#include <utility>

#include "common/background.hpp"

namespace quotes {

namespace {
std::mutex hookMu;
FollowUpHook& installedHook() {
    static FollowUpHook hook;
    return hook;
}
}  // namespace

FollowUpHook setFollowUpHook(FollowUpHook hook) {
    std::lock_guard lk(hookMu);
    return std::exchange(installedHook(), std::move(hook));
}

void startFollowUp(Quote quote, PricingData snapshot) {
    FollowUpHook hook;
    {
        std::lock_guard lk(hookMu);
        hook = installedHook();
    }
    if (!hook) return;
    common::runInBackground([hook = std::move(hook), quote = std::move(quote), snapshot = std::move(snapshot)] {
        hook(quote, snapshot);
    });
}

}  // namespace quotes
