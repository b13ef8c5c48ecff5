#include "server/server.hpp"

namespace server {
int startServer() { return 0; }
}  // namespace server
