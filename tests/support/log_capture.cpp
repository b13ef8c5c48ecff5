/*
 * Swaps the logger's outputs for a sink that keeps lines in memory, and puts the former ones back
 * on destruction. Readers flush the logger first, then copy the lines under the sink's mutex.
 */
#include "support/log_capture.hpp"

namespace testsupport {

struct LogCapture::Sink : logging::Writer {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    common::Status write(std::string_view line) override {
        // Drop the "YYYY/MM/DD HH:MM:SS " prefix (20 characters).
        std::lock_guard lk(mu);
        // A line shorter than 20 characters is kept whole.
        lines.emplace_back(line.size() >= 20 ? line.substr(20) : line);
        return {};
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = logging::setOutputs({sink_});
}

LogCapture::~LogCapture() {
    logging::Flush();  // lines logged meanwhile land here, not in the next test's capture
    logging::setOutputs(previous_);
}

std::vector<std::string> LogCapture::lines() const {
    // Flushes before locking, because write() takes the same mutex.
    logging::Flush();
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds 1.
size_t LogCapture::count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines()) {
        if (l.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::string LogCapture::all() const {
    std::string s;
    for (const auto& l : lines()) s += l;
    return s;
}

void LogCapture::clear() {
    logging::Flush();
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
}

}  // namespace testsupport
