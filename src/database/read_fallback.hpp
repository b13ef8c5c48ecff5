#pragma once
// Private to the database package: reads that the read pool cannot answer go
// to the main pool.
//
// A read on the read pool that fails because the replica cannot be reached
// or stopped answering (refused, lost, its read deadline passed) runs once
// more on the main pool, and the read pool is set aside: every read meant
// for it goes to the main pool for at least the cool-down
// (DB_READ_FALLBACK_FOR), so that no other read waits for the same
// time-out. One probe in the background then tries the replica, once the
// cool-down has passed and every second after, and the first probe that
// gets an answer brings the read pool back. Each switch logs one line.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "database/database.hpp"

namespace database {

class Pool;

// Whether a failed statement may succeed on another server: the server
// could not be reached, stopped answering, or had no free connection.
bool connectionFailure(const Error& e);

// The cool-down from DB_READ_FALLBACK_FOR; 30s when unset or unreadable.
std::chrono::milliseconds readFallbackCoolDown();

class ReadFallback {
public:
    using MainPool = std::function<Result<std::shared_ptr<DB>>()>;

    ReadFallback(std::shared_ptr<Pool> read, MainPool main, std::chrono::milliseconds coolDown);
    // Ends the probe (it exits after its current attempt).
    ~ReadFallback();
    ReadFallback(const ReadFallback&) = delete;
    ReadFallback& operator=(const ReadFallback&) = delete;

    // True while the read pool is set aside.
    bool active() const;
    // The main pool, for a read that cannot use the read pool.
    Result<std::shared_ptr<DB>> main() const { return main_(); }
    // A read on the read pool failed with e, a connection failure: sets the
    // read pool aside (once per failure episode) and starts the probe.
    void setAside(const Error& e);

    // How often the probe tries once the cool-down has passed.
    static constexpr std::chrono::milliseconds kProbeEvery{1000};

private:
    struct State;
    static void probe(std::shared_ptr<State> state);

    MainPool main_;
    std::shared_ptr<State> state_;
};

}  // namespace database
