#pragma once
#include "server/router.hpp"

namespace server {

// The service's whole route table, global middleware first.
void registerRoutes(Router& r);

}  // namespace server
