#pragma once
// Durations in settings: a decimal number and a unit, possibly several
// ("1s", "500ms", "1.5s", "2m", "1m30s"); units ns, us, ms, s, m, h.
#include <chrono>
#include <optional>
#include <string_view>

namespace common {

// nullopt for anything else (no unit, an unknown unit, a sign, an empty text).
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace common
