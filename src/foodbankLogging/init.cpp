// Placeholder until file logging lands: console only.
#include "foodbankLogging/logger.hpp"

namespace foodbankLogging {
void InitLogs() {}
}  // namespace foodbankLogging
