/*
 * Applies migrations, prints their state, and tells a running server whether its database schema
 * is recent enough to serve. The two command functions return exit statuses and write to the
 * streams they are given. SchemaGate keeps its last answer under mu_: checkAtStart() and
 * notReady() both go through check(), and notReady() stops reading the database once a read has
 * found the schema current.
 */
#include "app/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "database/migrations.hpp"
#include "logging/logger.hpp"

namespace app {

namespace {

std::string pendingNames(const database::SchemaState& s) {
    std::vector<std::string_view> names;
    for (const auto* m : s.pending) names.push_back(m->name);
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

int RunMigrate(std::FILE* out, std::FILE* err) {
    auto st = database::Migrate([out](const std::string& line) {
        fmt::print(out, "{}\n", line);
        std::fflush(out);
    });
    if (!st) {
        fmt::print(err, "migrate: {}\n", st.error().message);
        return 1;
    }
    return 0;
}

int RunMigrateStatus(std::FILE* out, std::FILE* err) {
    auto s = database::ReadSchemaState();
    if (!s) {
        fmt::print(err, "migrate --status: {}\n", s.error().message);
        return 1;
    }
    for (const auto& a : s->applied) {
        if (a.appliedAt) fmt::print(out, "applied  {}  {}\n", a.name, common::formatRFC3339(*a.appliedAt));
        else fmt::print(out, "applied  {}  (made before migrations were recorded; migrate records it)\n", a.name);
    }
    for (const auto* m : s->pending) fmt::print(out, "pending  {}\n", m->name);
    for (const auto& name : s->unknown) fmt::print(out, "newer    {}  (a newer release's; served as it is)\n", name);
    for (const auto& name : s->changed) fmt::print(out, "CHANGED  {}  (its text differs from the one applied)\n", name);
    fmt::print(out, "schema at version {}; this release's latest is {}\n",
               s->version() < 0 ? std::string("none") : std::to_string(s->version()), database::LatestMigrationVersion());
    // A changed migration outranks pending ones: the status is 1, as for a failed read, then 3
    // when the schema is merely behind, and 0 otherwise.
    if (!s->changed.empty()) return 1;
    return s->behind() ? 3 : 0;
}

bool migrateOnStart() {
    std::string v = common::getEnv("MIGRATE_ON_START");
    return v == "true" || v == "1";
}

void SchemaGate::checkAtStart() {
    std::lock_guard lk(mu_);
    reason_ = check(true);
}

std::optional<std::string> SchemaGate::notReady() {
    std::lock_guard lk(mu_);
    if (current_) return std::nullopt;
    // Calls within recheckEvery_ of the last read get the stored reason, so frequent probes don't
    // each query the database. The lock is held during the read, so concurrent callers wait for
    // its result.
    if (std::chrono::steady_clock::now() - lastCheck_ >= recheckEvery_) reason_ = check(false);
    return reason_;
}

std::optional<std::string> SchemaGate::check(bool atStart) {
    lastCheck_ = std::chrono::steady_clock::now();
    auto s = database::ReadSchemaState();
    if (!s) {
        // Logged at start only; a later failure shows just in the returned reason, and the next
        // recheck tries again.
        if (atStart) logging::Printf("Error reading the database schema version. Error {}\n", s.error());
        return "schema: cannot be read";
    }
    if (!s->behind()) {
        if (!s->unknown.empty()) {
            logging::Printf("Database schema is ahead of this release (version {}, this release's latest {}): served as "
                            "it is\n",
                            s->version(), database::LatestMigrationVersion());
        } else if (!atStart) {
            logging::Printf("Database schema is now at version {}\n", s->version());
        }
        // Nothing here clears this again, so a schema that falls behind later goes unnoticed until
        // a restart.
        current_ = true;
        return std::nullopt;
    }
    std::string reason = s->recorded ? fmt::format("schema: migrations pending: {}", pendingNames(*s))
                                     : fmt::format("schema: no migrations recorded{}{}",
                                                   s->pending.empty() ? "" : "; pending: ", pendingNames(*s));
    if (atStart) {
        // substr(8) drops the leading "schema: ", so "schema: migrations pending: a, b" is logged
        // as "migrations pending: a, b". Both forms of the reason must keep that prefix.
        logging::Printf("Database schema is behind this release ({}); run velkaro-api migrate. Not ready until then.\n",
                        reason.substr(8));
    }
    return reason;
}

}  // namespace app
