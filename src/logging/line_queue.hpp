#pragma once
// The queue between the threads that log and the one thread that writes.
//
// push() only appends under a short lock: a thread that logs (an I/O thread
// answering requests) never waits for an output. The writer thread takes
// everything queued at once and hands each run of lines with the same
// outputs to each output in one call, so a slow console costs one write per
// batch, not one per line. The queue holds at most a number of bytes: past
// that a line is dropped; request lines are refused earlier than the
// others, so that the service's own lines (errors among them) are kept
// before request lines. Drops are counted and, once the outputs take lines
// again, reported in one line through the outputs reportTo() gives.
// Private to the logging package.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.hpp"

namespace logging {

using Outputs = std::vector<std::shared_ptr<Writer>>;
using OutputsPtr = std::shared_ptr<const Outputs>;

class LineQueue {
public:
    struct Limits {
        size_t bytes = 4 << 20;         // every line queued
        size_t requestBytes = 2 << 20;  // request lines are dropped beyond this
    };
    enum class Kind { Service, Request };
    // The outputs of the line that reports drops.
    using ReportTo = std::function<OutputsPtr()>;
    // Called with the number of lines dropped, as they are dropped.
    using OnDrop = std::function<void(uint64_t)>;

    LineQueue(Limits limits, ReportTo reportTo, OnDrop onDrop = {});
    // Writes what is queued, then ends the writer thread.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues text (whole lines) for outputs; false when it was dropped.
    bool push(OutputsPtr to, std::string text, Kind kind);
    // Makes a line's text on the writer thread, where it goes out in its
    // place among the lines queued around it.
    using Compose = std::function<std::string()>;
    // Queues a line that compose makes when it is written: the thread that
    // logs it pays for queuing its parts, not for formatting them. It counts
    // against the limit as kComposedBytes.
    bool push(OutputsPtr to, Compose compose, Kind kind);
    static constexpr size_t kComposedBytes = 256;
    // Waits until everything queued before the call has been written, at
    // most limit.
    bool flush(std::chrono::steady_clock::duration limit);
    uint64_t dropped() const;

private:
    struct Line {
        OutputsPtr to;
        std::string text;
        Compose compose;  // set: text is made by the writer thread
    };
    bool queue(Line line, size_t bytes, Kind kind);
    void run();
    void write(std::vector<Line>& batch);

    // How long the writer waits after the first line of a batch for more.
    static constexpr std::chrono::microseconds kGather{1000};

    const Limits limits_;
    const ReportTo reportTo_;
    const OnDrop onDrop_;

    mutable std::mutex mu_;
    std::condition_variable ready_;    // lines queued, or the end
    std::condition_variable written_;  // a batch written
    std::vector<Line> queue_;
    size_t queuedBytes_ = 0;
    uint64_t pushed_ = 0;      // lines accepted so far
    uint64_t done_ = 0;        // of those, lines written (or failed at an output)
    uint64_t dropped_ = 0;     // lines dropped so far
    uint64_t unreported_ = 0;  // dropped since the last report
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace logging
