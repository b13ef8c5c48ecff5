// Where log lines go, chosen once at start-up.
//
// Settings:
//   logToConsoleOnly  exactly "true" or "1" (case-sensitive, no trimming):
//                     log to standard error only; any other value logs to
//                     files as well.
//   VELKARO_LOG_DIR   directory of all.log and error.log in file logging;
//                     empty or unset means /var/log/velkaro.
#include <memory>
#include <string>

#include "common/env.hpp"
#include "logging/logger.hpp"
#include "rotating_writer.hpp"

namespace logging {
namespace {

constexpr const char* kDefaultLogDir = "/var/log/velkaro";
constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

void InitLogs() {
    std::string consoleOnly = common::getEnv("logToConsoleOnly");
    if (consoleOnly == "true" || consoleOnly == "1") {
        Printf("Logging to console only");
        return;
    }

    std::string dir = common::getEnv("VELKARO_LOG_DIR");
    if (dir.empty()) dir = kDefaultLogDir;

    auto allLog = std::make_shared<RotatingFileWriter>(dir + "/all.log", 500 * kMiB, 2, 31);
    auto errorLog = std::make_shared<RotatingFileWriter>(dir + "/error.log", 20 * kMiB, 5, 365);

    setOutputs({allLog, stdoutWriter()});
    setErrorLog(std::make_unique<ErrorLogger>(std::vector<std::shared_ptr<Writer>>{errorLog, allLog, stderrWriter()}));
}

}  // namespace logging
