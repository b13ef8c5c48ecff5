#pragma once
// The process-wide standard logger and the error logger.
//
// Every message of the service goes through Print/Printf: one line, prefixed
// with the local time "YYYY/MM/DD HH:MM:SS ", a line break added when the
// message lacks one. InitLogs decides where the lines go (console only, or
// the rotating all.log plus standard output).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace foodbankLogging {

// One destination of log lines. write() gets whole lines (prefix included,
// ending in '\n'); an error stops the line from reaching later outputs.
class Writer {
public:
    virtual ~Writer() = default;
    virtual common::Status write(std::string_view line) = 0;
};

// Chooses the log destinations from "logToConsoleOnly". Call once, first.
void InitLogs();

// The standard logger.
void Print(std::string_view message);
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
}

// The error logger: UTC time, "file:line: ", then the message. It exists only
// in file logging mode; ErrorLog() is null otherwise.
class ErrorLogger {
public:
    explicit ErrorLogger(std::vector<std::shared_ptr<Writer>> outputs) : outputs_(std::move(outputs)) {}
    void print(const char* file, int line, std::string_view message);

private:
    std::vector<std::shared_ptr<Writer>> outputs_;
};
// Null until InitLogs sets up file logging.
ErrorLogger* ErrorLog();

// Installs (or, with null, removes) the error logger. Used by InitLogs and by
// tests; the logger it replaces must no longer be in use by another thread.
void setErrorLog(std::unique_ptr<ErrorLogger> logger);

#define FOODBANK_ERROR_LOG(...)                                                              \
    do {                                                                                     \
        if (auto* el_ = ::foodbankLogging::ErrorLog())                                       \
            el_->print(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__));                      \
    } while (0)

// Replaces the standard logger's outputs; returns the previous ones. Used by
// InitLogs and by tests that capture log lines.
std::vector<std::shared_ptr<Writer>> setOutputs(std::vector<std::shared_ptr<Writer>> outputs);

// The writer for standard error / standard output.
std::shared_ptr<Writer> stderrWriter();
std::shared_ptr<Writer> stdoutWriter();

// "YYYY/MM/DD HH:MM:SS " in local time, for now.
std::string localPrefix();

}  // namespace foodbankLogging
