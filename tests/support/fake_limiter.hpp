#pragma once
// A rate limiter whose answer the test sets; it records the keys it saw.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ratelimiter/ratelimiter.hpp"

namespace testsupport {

struct FakeLimiter : ratelimiter::RateLimiter {
    bool allow = true;
    std::optional<common::Error> err;
    std::vector<std::string> keys;
    std::pair<bool, std::optional<common::Error>> HandleRequest(const std::string& key) override {
        keys.push_back(key);
        return {allow, err};
    }
};

}  // namespace testsupport
