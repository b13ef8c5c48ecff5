#include "read_fallback.hpp"

#include <atomic>
#include <thread>

#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "pool.hpp"

namespace database {

bool connectionFailure(const Error& e) { return e.is(ErrorKind::Unavailable) || e.is(ErrorKind::Timeout); }

std::chrono::milliseconds readFallbackCoolDown() {
    constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(30);
    auto d = common::parseDuration(common::getEnv("DB_READ_FALLBACK_FOR"));
    if (!d) return kDefault;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    return ms.count() > 0 ? ms : kDefault;
}

namespace {

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

}  // namespace

// What the probe shares with its owner. The probe thread keeps its own share,
// so that it never touches a freed owner; stopping tells it to end.
struct ReadFallback::State {
    std::shared_ptr<Pool> read;
    std::chrono::milliseconds coolDown;
    std::atomic<bool> active{false};
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
};

ReadFallback::ReadFallback(std::shared_ptr<Pool> read, MainPool main, std::chrono::milliseconds coolDown)
    : main_(std::move(main)), state_(std::make_shared<State>()) {
    state_->read = std::move(read);
    state_->coolDown = coolDown;
}

ReadFallback::~ReadFallback() {
    {
        std::lock_guard lk(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
}

bool ReadFallback::active() const { return state_->active.load(std::memory_order_acquire); }

void ReadFallback::setAside(const Error& e) {
    {
        std::lock_guard lk(state_->mu);
        // Reads that failed together report one switch and start one probe.
        if (state_->stopping || state_->active.load(std::memory_order_relaxed)) return;
        state_->active.store(true, std::memory_order_release);
    }
    state_->read->setAside(true);
    logging::Printf("Read pool set aside for {}, reads go to the main pool until it answers again. Error {}\n",
                    durationText(state_->coolDown), e);
    // The probe runs on a thread of its own, detached: an attempt can take
    // the replica's whole connect time-out, and a stop does not wait for it.
    std::thread(probe, state_).detach();
}

void ReadFallback::probe(std::shared_ptr<State> state) {
    auto next = std::chrono::steady_clock::now() + state->coolDown;
    for (;;) {
        {
            std::unique_lock lk(state->mu);
            if (state->cv.wait_until(lk, next, [&] { return state->stopping; })) return;
        }
        // A connection of its own, never a pooled one: a pooled connection
        // may be one that the replica left hanging.
        Status st = [&]() -> Status {
            auto conn = Connection::open(state->read->settings());
            if (!conn) return common::fail(std::move(conn.error()));
            return (*conn)->ping();
        }();
        if (st) {
            std::lock_guard lk(state->mu);
            if (state->stopping) return;
            state->read->setAside(false);
            state->active.store(false, std::memory_order_release);
            logging::Printf("Read pool answers again, reads use it again\n");
            return;
        }
        next = std::chrono::steady_clock::now() + kProbeEvery;
    }
}

}  // namespace database
