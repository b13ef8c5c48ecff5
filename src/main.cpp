// The Velkaro website service: one long-running process, configured by
// environment variables (a .env file in the working directory may supply
// them), serving HTTP until the listener fails or it is asked to stop.
#include "common/env.hpp"
#include "foodbankLogging/logger.hpp"
#include "server/server.hpp"

int main() {
    common::loadDotEnv(".env");
    foodbankLogging::InitLogs();
    return server::startServer();
}
