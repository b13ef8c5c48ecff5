/*
 * Runs callbacks once when a loop ends, and tracks per thread which loop is running; nested
 * Running guards restore the previous one.
 */
#include "common/event_loop.hpp"

namespace common {

namespace {
thread_local EventLoop* running = nullptr;
}  // namespace

void EventLoop::atEnd(std::function<void()> f) {
    std::unique_lock lk(mu_);
    if (!ended_) {
        atEnd_.push_back(std::move(f));
        return;
    }
    // The loop has already ended, so f runs at once on the caller's thread, outside the lock.
    lk.unlock();
    f();
}

void EventLoop::end() {
    std::vector<std::function<void()>> fs;
    {
        std::lock_guard lk(mu_);
        if (ended_) return;
        ended_ = true;
        fs.swap(atEnd_);
    }
    for (auto& f : fs) f();
}

EventLoop* EventLoop::current() { return running; }

EventLoop::Running::Running(EventLoop& loop) : previous_(running) { running = &loop; }

EventLoop::Running::~Running() { running = previous_; }

}  // namespace common
