/*
 * Builds log lines and hands them to a list of writers; the standard list and the error logger
 * live in one process-wide State. Print and ErrorLogger::print each finish the whole line first,
 * then write it under the shared writeMu to one output after another until one fails. setOutputs
 * swaps the standard list under outputsMu, which Print holds shared for as long as it writes.
 */
#include "foodbankLogging/logger.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/text.hpp"

namespace foodbankLogging {
namespace {

// Does not own the stream and never closes it, as suits stderr and stdout.
class FileStreamWriter : public Writer {
public:
    explicit FileStreamWriter(FILE* f) : f_(f) {}
    common::Status write(std::string_view line) override {
        if (std::fwrite(line.data(), 1, line.size(), f_) != line.size()) {
            return common::fail("short write to console");
        }
        std::fflush(f_);
        return {};
    }

private:
    FILE* f_;
};

struct State {
    std::mutex writeMu;  // one line at a time, so lines never interleave
    std::shared_mutex outputsMu;
    // Starts with standard error, so Print works before any set-up.
    std::vector<std::shared_ptr<Writer>> outputs{stderrWriter()};
    std::unique_ptr<ErrorLogger> errorLog;
};

State& state() {
    static State* s = new State();  // used until the very end of the process
    return *s;
}

std::string timeText(bool utc, const char* fmt) {
    return common::timeText(std::chrono::system_clock::now(), fmt, utc);
}

}  // namespace

std::shared_ptr<Writer> stderrWriter() {
    static auto w = std::make_shared<FileStreamWriter>(stderr);
    return w;
}
std::shared_ptr<Writer> stdoutWriter() {
    static auto w = std::make_shared<FileStreamWriter>(stdout);
    return w;
}

std::string localPrefix() { return timeText(false, "%Y/%m/%d %H:%M:%S "); }

void Print(std::string_view message) {
    std::string line = localPrefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    auto& s = state();
    // Held shared while writing, so setOutputs waits for lines in progress. A writer must not call
    // Print itself: writeMu is not recursive.
    std::shared_lock rl(s.outputsMu);
    std::lock_guard lk(s.writeMu);
    for (auto& w : s.outputs) {
        if (!w->write(line)) break;  // a failing output stops the line
    }
}

void ErrorLogger::print(const char* file, int line, std::string_view message) {
    std::string_view base = file;
    // "src/a/b.cpp" becomes "b.cpp"; a name without a slash stays whole.
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    std::string text = timeText(true, "%Y/%m/%d %H:%M:%S ");
    text += fmt::format("{}:{}: ", base, line);
    text.append(message);
    if (text.back() != '\n') text.push_back('\n');
    std::lock_guard lk(state().writeMu);
    for (auto& w : outputs_) {
        if (!w->write(text)) break;
    }
}

ErrorLogger* ErrorLog() { return state().errorLog.get(); }

std::vector<std::shared_ptr<Writer>> setOutputs(std::vector<std::shared_ptr<Writer>> outputs) {
    auto& s = state();
    std::unique_lock wl(s.outputsMu);
    // The parameter now holds the previous list and is returned; no Print uses it any more.
    std::swap(s.outputs, outputs);
    return outputs;
}

void setErrorLog(std::unique_ptr<ErrorLogger> logger) { state().errorLog = std::move(logger); }

}  // namespace foodbankLogging
