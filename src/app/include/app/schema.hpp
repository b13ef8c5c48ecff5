#pragma once
// The database schema and this program: the `migrate` commands, and the
// start's check of where the database stands.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace app {

// `velkaro-api migrate`: applies what is pending (one line per migration,
// then "schema at version N"). Exit status 0, or 1 with the error on err.
int RunMigrate(std::FILE* out, std::FILE* err);
// `velkaro-api migrate --status`: lists applied and pending migrations,
// changing nothing. Exit status 0 when nothing is pending, 3 when something
// is (or the database was never recorded), 1 when it cannot be read or a
// recorded migration changed.
int RunMigrateStatus(std::FILE* out, std::FILE* err);

// MIGRATE_ON_START: "true" or "1" makes the start migrate before it listens.
bool migrateOnStart();

// Whether the database's schema is the one this program needs. A database
// behind it (a migration pending, or none recorded) keeps the service from
// being ready; one ahead of it (a newer release's migration) is served, as
// migrations only add. Checked at start (with one log line) and then, while
// behind, again at most every recheckEvery when asked, so that running
// `migrate` makes the copies ready without a restart.
class SchemaGate {
public:
    explicit SchemaGate(std::chrono::seconds recheckEvery = std::chrono::seconds(5)) : recheckEvery_(recheckEvery) {}
    // Reads the state and logs one line unless it is current.
    void checkAtStart();
    // Why the service is not ready ("schema: ..."), or nothing.
    std::optional<std::string> notReady();

private:
    // Reads the state; the reason it is not current, or nothing.
    std::optional<std::string> check(bool atStart);

    const std::chrono::seconds recheckEvery_;
    std::mutex mu_;
    bool current_ = false;
    std::optional<std::string> reason_ = std::string("schema: not checked yet");
    std::chrono::steady_clock::time_point lastCheck_{};
};

}  // namespace app
