#pragma once
// The schema migrations: the SQL files of db/migrations/ (NNN_name.sql),
// built into the program, applied in the order of their numbers and
// recorded in the schema_migrations table (version, name, SHA-256 of the
// text, when, how long). The first one is the first schema; a database made
// before migrations were recorded (by that schema and the later files run
// by hand) is recognised by its tables and columns and recorded as it is,
// without running anything again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace database {

struct Migration {
    int version = 0;
    std::string name;  // "001_quote_followup_state"
    std::string_view sql;
    std::string sha256;  // of sql, lower-case hexadecimal
};

// The migrations this program carries, by version.
const std::vector<Migration>& Migrations();
// The version of the last of them.
int LatestMigrationVersion();

// Where a database stands.
struct SchemaState {
    struct Applied {
        int version = 0;
        std::string name;
        std::string sha256;
        std::optional<TimePoint> appliedAt;  // none: recognised, not recorded yet
    };
    // false: no schema_migrations rows (an empty database, or one made
    // before migrations were recorded).
    bool recorded = false;
    std::vector<Applied> applied;          // by version; recognised ones when not recorded
    std::vector<const Migration*> pending;  // this program's migrations not applied
    std::vector<std::string> changed;      // applied migrations whose text differs from this program's
    std::vector<std::string> unknown;      // applied migrations of a newer release
    int version() const { return applied.empty() ? -1 : applied.back().version; }
    // Behind this program: something is pending, or nothing is recorded.
    bool behind() const { return !recorded || !pending.empty(); }
};

// Reads the state through the main pool; changes nothing.
Result<SchemaState> ReadSchemaState();

// Applies what is pending, in order, each in its own step and recorded as
// soon as it ran, under a database lock that every copy and every migrate
// run takes (waiting up to lockWait), so that no migration runs twice; a
// second run that waited finds nothing to do. Writes one line per
// migration applied (and one for a database recognised) to `line`, then
// "schema at version N". Fails, applying nothing, when a recorded migration's
// text changed since it was applied.
Status Migrate(const std::function<void(const std::string&)>& line,
               std::chrono::seconds lockWait = std::chrono::seconds(300));

}  // namespace database
