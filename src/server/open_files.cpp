#include "server/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace server {

namespace {
// An unlimited limit still ends somewhere; this is far beyond what one
// process serves.
constexpr size_t kUnlimited = size_t{1} << 20;

size_t asSize(rlim_t v) { return v == RLIM_INFINITY ? kUnlimited : static_cast<size_t>(std::min<rlim_t>(v, kUnlimited)); }
}  // namespace

size_t raiseOpenFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return openFilesLimit();
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // Refused (a hard limit above the kernel's nr_open): the old limit stays.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return asSize(lim.rlim_cur);
}

size_t openFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return asSize(lim.rlim_cur);
}

size_t defaultMaxConnections(size_t openFiles) {
    size_t reserve = std::max<size_t>(64, openFiles / 4);
    if (openFiles > reserve * 2) return openFiles - reserve;
    return std::max<size_t>(1, openFiles / 2);
}

}  // namespace server
