#pragma once
// The lock of one client's bucket within one limiter: requests of the client
// share it, a leak of the bucket holds it alone. A leak that waits keeps new
// requests of the client out, so it never waits behind a stream of them.
// Waiting is by callback, so that code on an I/O thread can wait without
// blocking; the blocking forms are for code on worker threads.
#include <functional>
#include <list>
#include <mutex>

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
