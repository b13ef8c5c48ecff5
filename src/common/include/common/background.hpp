#pragma once
// Background work (quote follow-up, Mailchimp sync, mail set-up) runs on a
// small executor that the process can drain on shutdown. A task that throws
// is logged and does not take the process down.
#include <chrono>
#include <functional>

namespace common {

// Queues fn to run on a background thread.
void runInBackground(std::function<void()> fn);

// Waits until every queued and running background task has finished, or the
// deadline passes. Returns true when all work finished.
bool drainBackground(std::chrono::steady_clock::duration deadline);

// Number of tasks queued or running (for tests and the drain log line).
size_t backgroundPending();

// Tasks waiting for a thread and tasks running (for the metrics).
struct BackgroundCounts {
    size_t queued = 0;
    size_t running = 0;
};
BackgroundCounts backgroundCounts();

}  // namespace common
