/*
 * Parses durations made of number and unit pairs, such as "1h30m", by adding each pair up in
 * nanoseconds as a double. Empty text, a sign, a space or a number without a unit gives nullopt,
 * even "0".
 */
#include "common/duration.hpp"

#include <cmath>

namespace common {

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    if (s.empty()) return std::nullopt;
    double total = 0;
    while (!s.empty()) {
        size_t i = 0;
        double whole = 0, fraction = 0, scale = 1;
        bool digits = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) whole = whole * 10 + (s[i] - '0');
        if (i < s.size() && s[i] == '.') {
            for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) {
                scale /= 10;
                fraction += (s[i] - '0') * scale;
            }
        }
        // A digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
        if (!digits) return std::nullopt;
        size_t u = i;
        while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
        std::string_view unit = s.substr(i, u - i);
        double ns;
        if (unit == "ns") ns = 1;
        else if (unit == "us" || unit == "\u00b5s") ns = 1e3;
        else if (unit == "ms") ns = 1e6;
        else if (unit == "s") ns = 1e9;
        else if (unit == "m") ns = 60e9;
        else if (unit == "h") ns = 3600e9;
        else return std::nullopt;
        // "1.5h" adds (1 + 0.5) * 3600e9 = 5.4e12, the same total as "1h30m".
        total += (whole + fraction) * ns;
        s.remove_prefix(u);
    }
    // Beyond about 292 years a count of nanoseconds no longer fits.
    if (!std::isfinite(total) || total > 9.2e18) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace common
