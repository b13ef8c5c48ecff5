#pragma once
#include "server/router.hpp"

namespace app {

// The service's whole route table, global middleware first.
void registerRoutes(server::Router& r);

}  // namespace app
