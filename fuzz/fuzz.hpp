#pragma once
// Shared by the fuzz targets: the input as text, split into lines, and a
// check that stops the run with a message when a property does not hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The first n-1 lines and the rest as the last part.
inline std::vector<std::string_view> parts(std::string_view s, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        size_t nl = s.find('\n');
        if (nl == std::string_view::npos) break;
        out.push_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
    out.push_back(s);
    while (out.size() < n) out.emplace_back();
    return out;
}

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz
