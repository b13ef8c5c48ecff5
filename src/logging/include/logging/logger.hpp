#pragma once
// The process-wide standard logger and the error logger.
//
// Every message of the service goes through Print/Printf: one line, prefixed
// with the local time "YYYY/MM/DD HH:MM:SS ", a line break added when the
// message lacks one. InitLogs decides where the lines go (console only, or
// the rotating all.log plus standard output).
//
// Lines are written by one writer thread, in order, a batch at a time: the
// caller only queues its line and never waits for a slow console or disk.
// When the queue is full a line is dropped instead (request log lines
// first); the drops are counted (log_lines_dropped_total) and reported in
// one line once the outputs take lines again.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace logging {

// One destination of log lines. write() gets whole lines (prefix included,
// ending in '\n'). Every output of a line gets it: one that fails (a full
// disk) loses the line for itself only, and the failure goes nowhere else.
class Writer {
public:
    virtual ~Writer() = default;
    virtual common::Status write(std::string_view line) = 0;
    // Several lines, in order. This one writes them one by one, each line
    // whatever became of the one before, and returns the first failure;
    // writers that can do better write them at once.
    virtual common::Status writeLines(std::span<const std::string> lines);
};

// Chooses the log destinations from "logToConsoleOnly". Call once, first.
void InitLogs();

// The standard logger.
void Print(std::string_view message);
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
}

// The same line as Print(message()), with the time taken now and the text
// made by the writer thread: for lines logged on a request's path, which
// then pays only for queuing them.
void PrintLater(std::function<std::string()> message);
// The same line as Printf(f, args...), formatted by the writer thread from
// copies of args; f must be a literal (it is kept until then).
template <class... Args>
void PrintfLater(fmt::format_string<Args...> f, Args&&... args) {
    PrintLater([text = fmt::string_view(f), ... a = std::decay_t<Args>(std::forward<Args>(args))] {
        return fmt::format(fmt::runtime(text), a...);
    });
}

// The error logger: UTC time, "file:line: ", then the message. It exists only
// in file logging mode; ErrorLog() is null otherwise.
class ErrorLogger {
public:
    explicit ErrorLogger(std::vector<std::shared_ptr<Writer>> outputs);
    void print(const char* file, int line, std::string_view message);

private:
    std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> outputs_;
};
// Null until InitLogs sets up file logging.
ErrorLogger* ErrorLog();

// Installs (or, with null, removes) the error logger. Used by InitLogs and by
// tests; the logger it replaces must no longer be in use by another thread.
void setErrorLog(std::unique_ptr<ErrorLogger> logger);

#define FOODBANK_ERROR_LOG(...)                                                              \
    do {                                                                                     \
        if (auto* el_ = ::logging::ErrorLog())                                       \
            el_->print(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__));                      \
    } while (0)

// Replaces the standard logger's outputs; returns the previous ones. Used by
// InitLogs and by tests that capture log lines.
std::vector<std::shared_ptr<Writer>> setOutputs(std::vector<std::shared_ptr<Writer>> outputs);

// The writer for standard error / standard output.
std::shared_ptr<Writer> stderrWriter();
std::shared_ptr<Writer> stdoutWriter();

// The HTTP layer's console lines, written as given: a request log line to
// standard output (the first to be dropped when the queue is full) and a
// crash report to standard error.
void PrintRequestLine(std::string line);
void PrintConsoleError(std::string line);

// Waits until every line queued before the call has been written or
// dropped, at most limit; false when that did not happen in time. Called at
// the end of the process, and by tests before they read their outputs.
bool Flush(std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// "YYYY/MM/DD HH:MM:SS " in local time, for now.
std::string localPrefix();

}  // namespace logging
