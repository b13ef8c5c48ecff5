#pragma once
// The hand-off from a stored quote request to its background follow-up
// (Invoice Ninja draft quote, financing referral, sales alert). The request
// gives the follow-up its own copy of the stored quote and of the pricing
// snapshot it was priced with, and never waits for it.
#include <functional>

#include "quotes/pricing.hpp"
#include "quotes/quote.hpp"

namespace quotes {

// The follow-up of one stored quote; runs on the background executor.
using FollowUpHook = std::function<void(const Quote& quote, const PricingData& snapshot)>;

// Installs the follow-up (an empty function removes it; without one, a
// stored quote has no follow-up). Returns the previous one.
FollowUpHook setFollowUpHook(FollowUpHook hook);

// Starts the follow-up of a stored quote in the background.
void startFollowUp(Quote quote, PricingData snapshot);

}  // namespace quotes
