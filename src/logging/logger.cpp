/*
 * Turns messages into finished lines, picks the outputs for each and hands both to a single
 * LineQueue, whose thread does the writing. The outputs are chosen when a line is logged, so a
 * later setOutputs does not redirect lines already queued. Sets of outputs are shared and
 * constant: a change installs a new set, and a queued line keeps its own set alive. The queue and
 * the state are created on first use and never destroyed, so logging needs no set-up call and
 * works during exit.
 */
#include "logging/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/text.hpp"
#include "line_queue.hpp"
#include "metrics/metrics.hpp"

namespace logging {
namespace {

// Needs no lock of its own, because the queue calls it from the writer thread only. Each write
// ends with a flush, so lines do not linger in the stream's buffer.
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
    common::Status writeLines(std::span<const std::string> lines) override {
        buffer_.clear();
        // Joining the lines makes a batch cost one fwrite and one flush. The buffer is a member so
        // that its memory is reused by the next batch.
        for (const auto& l : lines) buffer_ += l;
        return write(buffer_);
    }

private:
    FILE* f_;
    std::string buffer_;  // the writer thread's only
};

// The outputs of each kind of line, swapped whole: a line takes the set
// that was current when it was logged.
struct State {
    // Guards outputs, the set that setOutputs swaps. The two console sets are not reassigned after
    // construction and are read without it.
    std::mutex mu;
    OutputsPtr outputs = std::make_shared<const Outputs>(Outputs{stderrWriter()});
    std::unique_ptr<ErrorLogger> errorLog;
    OutputsPtr console = std::make_shared<const Outputs>(Outputs{stdoutWriter()});
    OutputsPtr consoleErrors = std::make_shared<const Outputs>(Outputs{stderrWriter()});

    OutputsPtr standard() {
        std::lock_guard lk(mu);
        return outputs;
    }
};

State& state() {
    static State* s = new State();  // used until the very end of the process
    return *s;
}

LineQueue& queue() {
    // Never destroyed: lines may be logged while the process exits. What is
    // queued when it exits is written first (at most a few seconds).
    static LineQueue* q = [] {
        auto* made = new LineQueue(
            {}, [] { return state().standard(); }, [](uint64_t n) { metrics::LogLinesDropped(n); });
        // Calls queue() instead of capturing the pointer; by the time the handler runs, the static
        // is initialised.
        std::atexit([] { queue().flush(std::chrono::seconds(5)); });
        return made;
    }();
    return *q;
}

std::string timeText(bool utc, const char* fmt) {
    return common::timeText(std::chrono::system_clock::now(), fmt, utc);
}

}  // namespace

common::Status Writer::writeLines(std::span<const std::string> lines) {
    common::Status first;
    for (const auto& l : lines) {
        // Later lines are still tried after a failure, but only the first error is kept.
        if (auto st = write(l); !st && first) first = std::move(st);
    }
    return first;
}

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
    queue().push(state().standard(), std::move(line), LineQueue::Kind::Service);
}

void PrintLater(std::function<std::string()> message) {
    // Time and outputs are fixed here, on the calling thread; only the text is left for later.
    // Whatever message refers to must therefore live until the writer thread has run it.
    queue().push(
        state().standard(),
        [at = std::chrono::system_clock::now(), message = std::move(message)] {
            std::string line = common::timeText(at, "%Y/%m/%d %H:%M:%S ", false);
            line.append(message());
            if (line.back() != '\n') line.push_back('\n');
            return line;
        },
        LineQueue::Kind::Service);
}

void PrintRequestLine(std::string line) { queue().push(state().console, std::move(line), LineQueue::Kind::Request); }

void PrintConsoleError(std::string line) {
    queue().push(state().consoleErrors, std::move(line), LineQueue::Kind::Service);
}

bool Flush(std::chrono::steady_clock::duration limit) { return queue().flush(limit); }

ErrorLogger::ErrorLogger(std::vector<std::shared_ptr<Writer>> outputs)
    : outputs_(std::make_shared<const Outputs>(std::move(outputs))) {}

void ErrorLogger::print(const char* file, int line, std::string_view message) {
    std::string_view base = file;
    // Keeps only what follows the last slash: "src/a/b.cpp" is logged as "b.cpp".
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    std::string text = timeText(true, "%Y/%m/%d %H:%M:%S ");
    text += fmt::format("{}:{}: ", base, line);
    text.append(message);
    if (text.back() != '\n') text.push_back('\n');
    queue().push(outputs_, std::move(text), LineQueue::Kind::Service);
}

ErrorLogger* ErrorLog() { return state().errorLog.get(); }

std::vector<std::shared_ptr<Writer>> setOutputs(std::vector<std::shared_ptr<Writer>> outputs) {
    auto& s = state();
    auto next = std::make_shared<const Outputs>(std::move(outputs));
    std::lock_guard lk(s.mu);
    std::swap(s.outputs, next);
    // After the swap next holds the former set. It is copied, not moved from, since queued lines
    // may still share it.
    return *next;
}

void setErrorLog(std::unique_ptr<ErrorLogger> logger) { state().errorLog = std::move(logger); }

}  // namespace logging
