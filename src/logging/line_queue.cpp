#include "line_queue.hpp"

#include <fmt/format.h>

namespace logging {

LineQueue::LineQueue(Limits limits, ReportTo reportTo, OnDrop onDrop)
    : limits_(limits), reportTo_(std::move(reportTo)), onDrop_(std::move(onDrop)) {
    thread_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
    {
        std::lock_guard lk(mu_);
        ending_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

bool LineQueue::push(OutputsPtr to, std::string text, Kind kind) {
    size_t bytes = text.size();
    return queue(Line{std::move(to), std::move(text), nullptr}, bytes, kind);
}

bool LineQueue::push(OutputsPtr to, Compose compose, Kind kind) {
    return queue(Line{std::move(to), {}, std::move(compose)}, kComposedBytes, kind);
}

bool LineQueue::queue(Line line, size_t bytes, Kind kind) {
    {
        std::lock_guard lk(mu_);
        size_t limit = kind == Kind::Request ? limits_.requestBytes : limits_.bytes;
        if (queuedBytes_ + bytes <= limit) {
            queuedBytes_ += bytes;
            queue_.push_back(std::move(line));
            ++pushed_;
            if (queue_.size() == 1) ready_.notify_one();  // otherwise the writer is awake already
            return true;
        }
        ++dropped_;
        ++unreported_;
    }
    if (onDrop_) onDrop_(1);
    return false;
}

bool LineQueue::flush(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(mu_);
    uint64_t target = pushed_;
    return written_.wait_for(lk, limit, [&] { return done_ >= target; });
}

uint64_t LineQueue::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

void LineQueue::run() {
    std::vector<Line> batch;
    std::unique_lock lk(mu_);
    for (;;) {
        ready_.wait(lk, [&] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;  // ending, and everything is written
        if (!ending_) {
            // Lines that come within a moment go out with this one: fewer
            // writes and wake-ups when many requests are answered at once.
            lk.unlock();
            std::this_thread::sleep_for(kGather);
            lk.lock();
        }
        batch.swap(queue_);
        queuedBytes_ = 0;
        uint64_t unreported = std::exchange(unreported_, 0);
        lk.unlock();
        // The outputs take lines again: the gap is reported where it was.
        if (unreported > 0) {
            std::string report = fmt::format("{}Warning: {} log lines were dropped: the log outputs did not keep up\n",
                                             localPrefix(), unreported);
            batch.insert(batch.begin(), Line{reportTo_(), std::move(report)});
        }
        size_t n = batch.size() - (unreported > 0 ? 1 : 0);
        try {
            write(batch);
        } catch (...) {
            // Out of memory while writing: the batch is lost, logging goes on.
        }
        batch.clear();
        lk.lock();
        done_ += n;
        written_.notify_all();
    }
}

void LineQueue::write(std::vector<Line>& batch) {
    for (auto& line : batch) {
        if (!line.compose) continue;
        try {
            line.text = line.compose();
        } catch (...) {
            line.text.clear();  // out of memory: this line is lost
        }
        line.compose = nullptr;
    }
    std::vector<std::string> run;
    for (size_t i = 0; i < batch.size();) {
        const OutputsPtr& to = batch[i].to;
        run.clear();
        size_t j = i;
        for (; j < batch.size() && batch[j].to == to; ++j) run.push_back(std::move(batch[j].text));
        if (to) {
            // Each output on its own: a log file that cannot be written (a
            // full disk) costs the file its lines, never the console.
            for (const auto& w : *to) (void)w->writeLines(run);
        }
        i = j;
    }
}

}  // namespace logging
