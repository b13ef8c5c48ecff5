#pragma once
// The lock of one client's bucket within one limiter: requests of the client
// share it, a leak of the bucket holds it alone. A leak that waits keeps new
// requests of the client out, so it never waits behind a stream of them.
// Waiting is by callback, so that code on an I/O thread can wait without
// blocking; the blocking forms are for code on worker threads.
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace ratelimiter {

class ClientLock {
public:
    // Called once the lock is granted: at once on the calling thread, or
    // later on the thread that releases the lock (outside the lock's own
    // mutex). A callback that does slow work should hand it on.
    using Granted = std::function<void()>;

    void lockShared(Granted granted);
    void lockExclusive(Granted granted);
    void unlockShared();
    void unlockExclusive();

    // Block the calling thread until the lock is granted.
    void lockShared();
    void lockExclusive();

    // Nobody holds the lock or waits for it.
    bool idle();

    enum class Mode { shared, exclusive };

    // A grant of the lock, shared or alone, given back when the hold goes or
    // at release(), whichever comes first. It takes over a grant its owner
    // has already received from one of the calls above.
    class Hold {
    public:
        Hold() = default;
        Hold(ClientLock& lock, Mode mode) : lock_(&lock), mode_(mode) {}
        Hold(Hold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), mode_(o.mode_) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
                mode_ = o.mode_;
            }
            return *this;
        }
        ~Hold() { release(); }
        // The waiters this lets go are granted on the calling thread.
        void release();

    private:
        ClientLock* lock_ = nullptr;
        Mode mode_ = Mode::shared;
    };

private:
    struct Waiter {
        bool exclusive;
        Granted granted;
    };
    // Takes the lock when nobody holds it in the way or waits (mu_ held).
    bool takeIfFree(bool exclusive);
    void acquire(bool exclusive, Granted granted);
    void acquireBlocking(bool exclusive);
    // After a release: the waiters that may go now, taken from the queue.
    std::list<Waiter> grantable();

    std::mutex mu_;
    int readers_ = 0;
    bool writer_ = false;
    // A list, not a deque: an empty one allocates nothing, and a limiter
    // keeps one lock per client.
    std::list<Waiter> waiting_;
};

}  // namespace ratelimiter
