/*
 * Grants a lock shared or exclusively, through callbacks or by blocking the calling thread. A
 * request that can't be granted at once queues, and each unlock picks the waiters that may go
 * next. Their grant is recorded under mu_ before their callbacks run, so no newcomer can slip in
 * between.
 */
#include "ratelimiter/client_lock.hpp"

#include <future>

namespace ratelimiter {

bool ClientLock::takeIfFree(bool exclusive) {
    // Anyone waiting goes first: a waiting writer is not overtaken by new
    // readers, and waiters are served in the order they came.
    if (writer_ || !waiting_.empty() || (exclusive && readers_ > 0)) return false;
    if (exclusive) writer_ = true;
    else ++readers_;
    return true;
}

void ClientLock::acquire(bool exclusive, Granted granted) {
    {
        std::lock_guard lk(mu_);
        if (!takeIfFree(exclusive)) {
            waiting_.push_back({exclusive, std::move(granted)});
            return;
        }
    }
    // Runs after mu_ is released, because a callback may unlock this same lock and mu_ is not
    // recursive.
    granted();
}

void ClientLock::lockShared(Granted granted) { acquire(false, std::move(granted)); }
void ClientLock::lockExclusive(Granted granted) { acquire(true, std::move(granted)); }

void ClientLock::acquireBlocking(bool exclusive) {
    {
        std::lock_guard lk(mu_);
        if (takeIfFree(exclusive)) return;
    }
    std::promise<void> done;
    auto ready = done.get_future();
    // Tries again under mu_, since the lock may have come free after the first attempt.
    acquire(exclusive, [&done] { done.set_value(); });
    ready.wait();
}

void ClientLock::lockShared() { acquireBlocking(false); }
void ClientLock::lockExclusive() { acquireBlocking(true); }

std::list<ClientLock::Waiter> ClientLock::grantable() {
    std::list<Waiter> go;
    // With readers left, a shared unlock grants nothing; the last one out does. From a queue of
    // reader, reader, writer, reader, an exclusive unlock grants the first two and sets readers_
    // to 2.
    if (writer_ || readers_ > 0 || waiting_.empty()) return go;
    if (waiting_.front().exclusive) {
        writer_ = true;
        go.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        return go;
    }
    // Every reader up to the next writer.
    while (!waiting_.empty() && !waiting_.front().exclusive) {
        ++readers_;
        go.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return go;
}

void ClientLock::unlockShared() {
    std::list<Waiter> go;
    {
        std::lock_guard lk(mu_);
        --readers_;
        go = grantable();
    }
    for (auto& w : go) w.granted();
}

void ClientLock::unlockExclusive() {
    std::list<Waiter> go;
    {
        std::lock_guard lk(mu_);
        writer_ = false;
        go = grantable();
    }
    for (auto& w : go) w.granted();
}

void ClientLock::Hold::release() {
    // Cleared before unlocking, so a second release or the destructor does nothing.
    ClientLock* lock = std::exchange(lock_, nullptr);
    if (!lock) return;
    if (mode_ == Mode::exclusive) lock->unlockExclusive();
    else lock->unlockShared();
}

bool ClientLock::idle() {
    std::lock_guard lk(mu_);
    return !writer_ && readers_ == 0 && waiting_.empty();
}

}  // namespace ratelimiter
