#pragma once
// Descriptors: the open-files limit (raised to its hard limit at start) and
// the number of HTTP connections it leaves room for.
#include <cstddef>

namespace server {

// Raises the soft open-files limit to the hard limit; returns the limit in
// force afterwards.
size_t raiseOpenFilesLimit();
// The soft open-files limit in force.
size_t openFilesLimit();
// Connections that leave a quarter of the descriptors (at least 64) to the
// database and Redis pools, log files and outbound calls.
size_t defaultMaxConnections(size_t openFiles);

}  // namespace server
