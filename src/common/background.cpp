/*
 * Runs queued tasks on at most kMaxThreads detached threads shared by the whole process. Posting
 * adds to the queue and starts or wakes a thread; each thread loops, taking the oldest task first.
 * One mutex guards the queue and the counters, and draining waits for the pending count to reach
 * zero without stopping the threads or refusing new tasks.
 */
#include "common/background.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace common {
namespace {

// Threads are started on demand up to a fixed number and then stay; tasks
// beyond that wait in the queue.
class Executor {
public:
    void post(std::function<void()> fn) {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(fn));
        // Counts queued and running tasks alike; it drops only after the task has returned or
        // thrown.
        ++pending_;
        if (idle_ == 0 && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { loop(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

    bool drain(std::chrono::steady_clock::duration deadline) {
        std::unique_lock lk(mu_);
        return doneCv_.wait_for(lk, deadline, [this] { return pending_ == 0; });
    }

    size_t pending() {
        std::lock_guard lk(mu_);
        return pending_;
    }

    BackgroundCounts counts() {
        std::lock_guard lk(mu_);
        // With 5 pending and 2 still queued, 3 are running.
        return {queue_.size(), pending_ - queue_.size()};
    }

private:
    static constexpr size_t kMaxThreads = 16;

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [this] { return !queue_.empty(); });
            --idle_;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Released while the task runs, so that other threads can work and the task itself may
            // post more.
            lk.unlock();
            // An exception that left the thread's function would end the process, so it is
            // reported and the thread goes on.
            try {
                fn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "background task failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "background task failed\n");
            }
            lk.lock();
            if (--pending_ == 0) doneCv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_, doneCv_;
    std::deque<std::function<void()>> queue_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t pending_ = 0;
};

Executor& executor() {
    static Executor* e = new Executor();  // never destroyed: detached threads use it
    return *e;
}

}  // namespace

void runInBackground(std::function<void()> fn) { executor().post(std::move(fn)); }
bool drainBackground(std::chrono::steady_clock::duration deadline) { return executor().drain(deadline); }
size_t backgroundPending() { return executor().pending(); }
BackgroundCounts backgroundCounts() { return executor().counts(); }

}  // namespace common
