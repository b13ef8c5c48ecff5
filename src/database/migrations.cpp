/*
 * Compares the migrations built into the program with the rows of schema_migrations and brings the
 * database up to date. readState does the comparing and takes its query function as a parameter,
 * so that ReadSchemaState can run it on the pool and Migrate on its own locked session. Migrate
 * depends on its order: lock, create the table, read the state, refuse changed texts, record a
 * recognised database, then run and record what is pending. Reading only after the lock is held
 * lets a run that waited see the rows of the one before it.
 */
#include "database/migrations.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/session.hpp"

namespace database {

// The files of db/migrations/, built into the program (schema_migrations.cpp).
const std::vector<std::pair<std::string_view, std::string_view>>& migrationFiles();

namespace {

// Migrate runs this every time, so it must do nothing when the table is there. The primary key
// refuses a second row for the same version.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INT NOT NULL,"
    " name VARCHAR(200) NOT NULL,"
    " sha256 CHAR(64) CHARACTER SET ascii NOT NULL,"
    " applied_at DATETIME(6) NOT NULL,"
    " duration_ms BIGINT NOT NULL,"
    " PRIMARY KEY (version)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// A database made before migrations were recorded is at the last version
// whose mark (a table, or a column of it) it has.
struct Mark {
    int version;
    std::string_view table, column;  // column empty: the table alone
};
// Must stay in ascending order, since recognisedVersion stops at the first mark that is missing. A
// migration above the last mark is pending for a database recognised by these marks.
constexpr Mark kMarks[] = {
    {0, "quote_requests", ""},
    {1, "quote_requests", "followup_finished_at"},
    {2, "quote_requests", "alert_state"},
    {3, "quote_requests", "idempotency_key"},
};

using Query = std::function<Result<Rows>(std::string_view, const std::vector<Param>&)>;

// Looks only in the connection's current database. COUNT(*) gives a row even when nothing matches,
// so a missing table or column is false, and an error means that the query itself failed.
Result<bool> exists(const Query& q, std::string_view table, std::string_view column) {
    int64_t n = 0;
    auto row = column.empty()
                   ? Row(q("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                           "AND TABLE_NAME = ?",
                           {std::string(table)}))
                   : Row(q("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                           "AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                           {std::string(table), std::string(column)}));
    if (auto st = row.scan(n); !st) return common::fail(std::move(st.error()));
    return n > 0;
}

// The version a database made before migrations were recorded is at; none
// for an empty one.
Result<std::optional<int>> recognisedVersion(const Query& q) {
    std::optional<int> version;
    for (const Mark& m : kMarks) {
        auto has = exists(q, m.table, m.column);
        if (!has) return common::fail(std::move(has.error()));
        // A gap ends the search: with followup_finished_at but no alert_state the answer is 1,
        // even if idempotency_key is there.
        if (!*has) break;
        version = m.version;
    }
    return version;
}

Result<SchemaState> readState(const Query& q) {
    SchemaState s;
    // Checked first because ReadSchemaState may run before any Migrate has made the table, and the
    // SELECT below would then fail.
    auto tracked = exists(q, "schema_migrations", "");
    if (!tracked) return common::fail(std::move(tracked.error()));
    if (*tracked) {
        // The order matters: version() and Migrate take the last element as the highest version.
        auto rows = q("SELECT version, name, sha256, applied_at FROM schema_migrations ORDER BY version", {});
        if (!rows) return common::fail(std::move(rows.error()));
        while (rows->next()) {
            SchemaState::Applied a;
            int64_t version = 0;
            TimePoint at;
            if (auto st = rows->scan(version, a.name, a.sha256, at); !st) return common::fail(std::move(st.error()));
            a.version = static_cast<int>(version);
            a.appliedAt = at;
            s.applied.push_back(std::move(a));
        }
    }
    // An empty table counts as not recorded, because Migrate creates it just before reading the
    // state.
    s.recorded = !s.applied.empty();
    if (!s.recorded) {
        auto version = recognisedVersion(q);
        if (!version) return common::fail(std::move(version.error()));
        for (const Migration& m : Migrations()) {
            // The outer * opens the Result and the second one the optional. Without a version
            // nothing is added, so every migration ends up pending. The hash is this program's
            // own, so a recognised migration is not reported as changed.
            if (*version && m.version <= **version) s.applied.push_back({m.version, m.name, m.sha256, std::nullopt});
        }
    }
    // Holds pointers into s.applied, which must not grow from here on.
    std::map<int, const SchemaState::Applied*> byVersion;
    for (const auto& a : s.applied) byVersion[a.version] = &a;
    for (const Migration& m : Migrations()) {
        auto it = byVersion.find(m.version);
        if (it == byVersion.end()) {
            // Points into the list of Migrations(), which is never freed, so the pointer stays
            // good after the state is returned.
            s.pending.push_back(&m);
        } else if (it->second->sha256 != m.sha256 || it->second->name != m.name) {
            s.changed.push_back(m.name);
        }
    }
    for (const auto& a : s.applied) {
        if (a.version > LatestMigrationVersion()) s.unknown.push_back(a.name);
    }
    return s;
}

// The time comes from the database server's clock, not from this machine's.
Status record(Session& s, const Migration& m, std::chrono::milliseconds took) {
    auto r = s.exec("INSERT INTO schema_migrations (version, name, sha256, applied_at, duration_ms) VALUES (?, ?, ?, NOW(6), ?)",
                    {int64_t(m.version), m.name, m.sha256, int64_t(took.count())});
    if (!r) return common::fail(std::move(r.error()));
    return {};
}

}  // namespace

const std::vector<Migration>& Migrations() {
    // Built on the first call and never deleted, since SchemaState keeps pointers to its elements
    // and sql views the built-in text.
    static const std::vector<Migration>* all = [] {
        auto* out = new std::vector<Migration>();
        for (const auto& [file, sql] : migrationFiles()) {
            // "001_quote_followup_state.sql" gives the name "001_quote_followup_state", and its
            // part before the first underscore, "001", gives version 1.
            std::string name(file.substr(0, file.rfind('.')));
            auto version = common::parseInt64(name.substr(0, name.find('_')));
            if (!version) continue;  // not a migration: the build takes db/migrations/NNN_name.sql only
            out->push_back({static_cast<int>(*version), std::move(name), sql, common::sha256Hex(sql)});
        }
        // LatestMigrationVersion and the order in which pending migrations run both rely on this
        // sorting.
        std::sort(out->begin(), out->end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
        return out;
    }();
    return *all;
}

// -1 when there are none, as 0 is a real version.
int LatestMigrationVersion() { return Migrations().empty() ? -1 : Migrations().back().version; }

// Takes no lock, so a migrate running at the same time can make the answer out of date.
Result<SchemaState> ReadSchemaState() {
    auto db = GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    return readState([&](std::string_view sql, const std::vector<Param>& p) { return (*db)->query(sql, p); });
}

Status Migrate(const std::function<void(const std::string&)>& line, std::chrono::seconds lockWait) {
    // The pool picks a connection for each statement, but GET_LOCK belongs to one connection, so
    // everything below goes through this session.
    auto session = Session::openMain();
    if (!session) return common::fail(std::move(session.error()));
    Session& s = *session;
    // One migrate at a time across copies: the lock is the connection's and
    // goes with it, also when this process dies.
    std::optional<int64_t> locked;
    if (auto st = s.queryRow("SELECT GET_LOCK('velkaro-api.schema-migrations', ?)", {int64_t(lockWait.count())}).scan(locked);
        !st) {
        return common::fail(std::move(st.error()));
    }
    // GET_LOCK gives 1 when the lock is taken, 0 when the wait ran out and NULL on an error;
    // nothing has been changed yet.
    if (!locked || *locked != 1) {
        return common::fail(common::ErrorKind::Timeout,
                            fmt::format("another migrate held the schema lock for {}s", lockWait.count()));
    }
    if (auto r = s.exec(kCreateTable); !r) return common::fail(std::move(r.error()));
    auto state = readState([&](std::string_view sql, const std::vector<Param>& p) { return s.query(sql, p); });
    if (!state) return common::fail(std::move(state.error()));
    // Stands before the first record and the first script, so that a refusal leaves the schema as
    // it was.
    if (!state->changed.empty()) {
        return common::fail(common::ErrorKind::Config,
                            fmt::format("migration {} changed since it was applied: its text (SHA-256) differs from the "
                                        "one recorded; restore it and add a new migration instead",
                                        state->changed.front()));
    }
    if (!state->recorded && !state->applied.empty()) {
        // Made before migrations were recorded: what it has is recorded,
        // nothing is run again.
        for (const auto& a : state->applied) {
            // The search finds a match, because readState built the recognised entries from this
            // same list.
            const Migration& m = *std::find_if(Migrations().begin(), Migrations().end(),
                                               [&](const Migration& x) { return x.version == a.version; });
            if (auto st = record(s, m, std::chrono::milliseconds(0)); !st) return st;
        }
        line(fmt::format("recognised a database made before migrations were recorded, at {}", state->applied.back().name));
    }
    for (const Migration* m : state->pending) {
        const auto started = std::chrono::steady_clock::now();
        if (auto st = s.script(m->sql); !st) {
            return common::fail(common::ErrorKind::Other, fmt::format("migration {} failed: {}", m->name, st.error().message));
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Recorded before the next one starts: if 4 succeeds and 5 fails, the next run begins at
        // 5.
        if (auto st = record(s, *m, took); !st) return st;
        line(fmt::format("applied {} ({} ms)", m->name, took.count()));
    }
    // The state was read before the scripts ran, so its version() lacks them: with 3 applied and 4
    // and 5 pending, the answer is 5.
    int version = state->pending.empty() ? state->version() : state->pending.back()->version;
    line(fmt::format("schema at version {}", version));
    (void)s.queryRow("SELECT RELEASE_LOCK('velkaro-api.schema-migrations')").scan(locked);  // also released with the connection
    return {};
}

}  // namespace database
