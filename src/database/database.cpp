/*
 * Turns fetched cells into typed values, runs statements through a pool or inside a transaction,
 * and keeps the process's main and read pools. GetDB picks a pool through Pools::get, which opens
 * it under its slot's mutex on first use; the DB it returns borrows a connection for each
 * statement, while a Tx keeps one connection until it ends. A read pool's DB also carries a
 * ReadFallback, shared with its slot, which sends reads to the main pool while it is active.
 * Failures travel up as Result or Status values, and a pool that could not be opened is tried
 * again on the next call.
 */
#include "database/database.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/current.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "pool.hpp"
#include "read_fallback.hpp"

namespace database {

// ---------------------------------------------------------------- values

Param opt(const std::optional<int64_t>& v) { return v ? Param(*v) : Param(Null{}); }
Param opt(const std::optional<std::string>& v) { return v ? Param(*v) : Param(Null{}); }
Param opt(const std::optional<TimePoint>& v) { return v ? Param(*v) : Param(Null{}); }

namespace {
Error nullError(int idx, const char* type) {
    return Error(ErrorKind::Parse, fmt::format("sql: Scan error on column index {}: converting NULL to {} is unsupported", idx, type));
}
Error convError(int idx, const std::string& text, const char* type) {
    return Error(ErrorKind::Parse,
                 fmt::format("sql: Scan error on column index {}: converting {} to {}: invalid syntax", idx, common::quote(text), type));
}
}  // namespace

// The overloads share one contract: a failed read leaves out as it was, and idx serves just to
// name the column in the error.
Status scanCell(const Cell& c, int idx, int64_t& out) {
    if (c.isNull) return common::fail(nullError(idx, "int64"));
    auto v = common::parseInt64(c.text);
    if (!v) return common::fail(convError(idx, c.text, "int64"));
    out = *v;
    return {};
}
Status scanCell(const Cell& c, int idx, int& out) {
    int64_t v = 0;
    auto st = scanCell(c, idx, v);
    if (!st) return st;
    // The text is parsed as 64 bits first, so 2147483648 is a valid number there and is refused
    // here instead of being cut down to a negative int.
    if (v < INT32_MIN || v > INT32_MAX) return common::fail(convError(idx, c.text, "int"));
    out = static_cast<int>(v);
    return {};
}
Status scanCell(const Cell& c, int idx, double& out) {
    if (c.isNull) return common::fail(nullError(idx, "float64"));
    auto v = common::parseDouble(c.text);
    if (!v) return common::fail(convError(idx, c.text, "float64"));
    out = *v;
    return {};
}
Status scanCell(const Cell& c, int idx, bool& out) {
    if (c.isNull) return common::fail(nullError(idx, "bool"));
    // Other numbers are refused too: a column holding 2 is an error, not true.
    if (c.text == "1" || c.text == "true") out = true;
    else if (c.text == "0" || c.text == "false") out = false;
    else return common::fail(convError(idx, c.text, "bool"));
    return {};
}
Status scanCell(const Cell& c, int idx, std::string& out) {
    if (c.isNull) return common::fail(nullError(idx, "string"));
    out = c.text;
    return {};
}
Status scanCell(const Cell& c, int idx, TimePoint& out) {
    if (c.isNull) return common::fail(nullError(idx, "time.Time"));
    // A time is taken from the cell's time field alone; text that looks like a date is not parsed.
    if (!c.time) return common::fail(convError(idx, c.text, "time.Time"));
    out = *c.time;
    return {};
}
Status scanCell(const Cell& c, int idx, std::optional<int64_t>& out) {
    // NULL is handled before delegating, because the plain overload called below reports it as an
    // error. A value that cannot be parsed still fails and leaves out unchanged.
    if (c.isNull) {
        out.reset();
        return {};
    }
    int64_t v = 0;
    auto st = scanCell(c, idx, v);
    if (st) out = v;
    return st;
}
Status scanCell(const Cell& c, int idx, std::optional<std::string>& out) {
    if (c.isNull) out.reset();
    else out = c.text;
    (void)idx;
    return {};
}
Status scanCell(const Cell& c, int idx, std::optional<TimePoint>& out) {
    if (c.isNull) {
        out.reset();
        return {};
    }
    TimePoint t;
    auto st = scanCell(c, idx, t);
    if (st) out = t;
    return st;
}

// -------------------------------------------------------------- DB / Tx

Result<ExecResult> DB::exec(std::string_view sql, const std::vector<Param>& params) {
    ExecResult r;
    // The last two arguments choose what is collected: exec passes a place for the counts, query
    // one for the rows. A write goes to this DB's own pool whatever the state of the fallback.
    auto st = pool_->run(sql, params, &r, nullptr);
    if (!st) return common::fail(st.error());
    return r;
}

DB::DB(std::shared_ptr<Pool> pool, std::shared_ptr<ReadFallback> fallback)
    : pool_(std::move(pool)), fallback_(std::move(fallback)) {}

Result<Rows> DB::query(std::string_view sql, const std::vector<Param>& params) {
    // A caller that took the read pool before it was set aside reads from
    // the main pool too.
    if (fallback_ && fallback_->active()) {
        // The main pool's DB is built without a fallback, so this call goes one level deep and
        // cannot come back here.
        if (auto main = fallback_->main()) return (*main)->query(sql, params);
    }
    Rows rows;
    auto st = pool_->run(sql, params, nullptr, &rows);
    // All of these must hold before a statement runs a second time. An error in the SQL itself
    // would fail on the main pool as well, and a statement that is not a plain read must not be
    // repeated, since the first run may have taken effect.
    if (!st && fallback_ && connectionFailure(st.error()) && readOnlyStatement(sql)) {
        fallback_->setAside(st.error());
        // Without a main pool the read pool's own error is the answer.
        if (auto main = fallback_->main()) return (*main)->query(sql, params);
    }
    if (!st) return common::fail(st.error());
    return rows;
}

Status DB::ping() { return pool_->ping(); }

Result<Tx> DB::begin() {
    // At most two rounds: a connection that turns out to be broken on the first is replaced once.
    // Repeating START TRANSACTION loses nothing, as no statement of the caller has run yet.
    for (int attempt = 0;; ++attempt) {
        auto c = counted(pool_->name(), pool_->acquire(attempt > 0));
        if (!c) return common::fail(c.error());
        auto started = Clock::now();
        auto st = (*c)->simple("START TRANSACTION");
        if (st) return Tx(pool_, std::move(*c));
        // Decided before the release below, which moves the connection away. A failure that leaves
        // the connection usable is not retried, nor is one for which tookDeadline holds.
        bool retry = (*c)->broken() && attempt == 0 && !pool_->tookDeadline(started);
        pool_->release(std::move(*c));
        if (!retry) return common::fail(counted(pool_->name(), std::move(st)).error());
    }
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
// The moved-from Tx is left without a connection, so its destructor does not roll back the
// transaction that the new one now owns.
Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Tx::~Tx() {
    // The status is dropped because a destructor has no way to report it; rollback() still hands
    // the connection back.
    if (conn_) (void)rollback();
}

namespace {
Error txDone() { return Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

Result<ExecResult> Tx::exec(std::string_view sql, const std::vector<Param>& params) {
    if (!conn_) return common::fail(txDone());
    ExecResult r;
    bool before = false;
    // Runs on the held connection with no retry: a new connection would not have the transaction's
    // earlier statements. A failure leaves the Tx open, and the caller still decides between
    // commit() and rollback().
    auto st = counted(pool_->name(), conn_->run(sql, params, &r, nullptr, &before));
    if (!st) return common::fail(st.error());
    return r;
}

Result<Rows> Tx::query(std::string_view sql, const std::vector<Param>& params) {
    if (!conn_) return common::fail(txDone());
    Rows rows;
    bool before = false;
    auto st = counted(pool_->name(), conn_->run(sql, params, nullptr, &rows, &before));
    if (!st) return common::fail(st.error());
    return rows;
}

void Tx::release() {
    // A connection broken by the failure is dropped by the pool.
    pool_->release(std::move(conn_));
}

Status Tx::commit() {
    if (!conn_) return common::fail(txDone());
    auto st = counted(pool_->name(), conn_->simple("COMMIT"));
    // After a failed COMMIT the transaction may still be open, and the next user of a pooled
    // connection must not inherit it. The caller gets the COMMIT's error, whatever this rollback
    // returns.
    if (!st) (void)conn_->simple("ROLLBACK");
    release();
    return st;
}

Status Tx::rollback() {
    if (!conn_) return common::fail(txDone());
    auto st = conn_->simple("ROLLBACK");
    release();
    return st;
}

// --------------------------------------------------------- process pools

Result<std::shared_ptr<DB>> openPool(std::string_view dsn, PoolLimits limits, std::string tlsCA) {
    auto settings = parseConnectionString(dsn);
    if (!settings) return common::fail(settings.error());
    // The certificates come separately, as the connection string has no parameter for them.
    settings->tlsCA = std::move(tlsCA);
    return std::make_shared<DB>(std::make_shared<Pool>(std::move(*settings), limits));
}

namespace {

struct PoolEnv {
    const char* pass;
    const char* user;
    const char* url;
    const char* schema;
    const char* tlsCA;
    PoolLimits limits;
};

// No name is given here, so the pool keeps the default label "main" from PoolLimits.
constexpr PoolEnv kMainEnv{"BRAMLOT_DB_PASS", "BRAMLOT_DB_USER", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA", "BRAMLOT_DB_TLS_CA",
                           {10, 10, std::chrono::seconds(180)}};
constexpr PoolEnv kReadEnv{"BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA",
                           "BRAMLOT_READ_DB_TLS_CA", {20, 20, std::chrono::seconds(180), "read"}};

// Opens the pool of one slot from its variables; the caller holds slot.mu.
Result<std::shared_ptr<DB>> connect(Pools::Slot& slot, const PoolEnv& env) {
    // A held pool would be replaced here; pools are only opened while the
    // slot is empty, so nothing a caller holds is ever closed under it.
    slot.db.reset();
    std::string values[4];
    const char* names[4] = {env.pass, env.user, env.url, env.schema};
    for (int i = 0; i < 4; ++i) {
        values[i] = common::getEnv(names[i]);
        // A variable set to the empty string counts as not set, so an empty password is refused
        // too.
        if (values[i].empty()) return common::fail(ErrorKind::Config, fmt::format("enviroment variable {} is not set", names[i]));
    }
    // The values are stored in the order of names, password first, hence the indexes 1, 0, 2, 3.
    // The schema comes last, so its variable may also carry parameters, as in "shop?tls=true". The
    // certificate variable is optional: when empty, the system's roots apply.
    return openPool(fmt::format("{}:{}@{}/{}", values[1], values[0], values[2], values[3]), env.limits, common::getEnv(env.tlsCA));
}

// The main pool of a slot, opened on first use.
Result<std::shared_ptr<DB>> mainPool(Pools::Slot& main) {
    // Held while opening, so that threads arriving together on first use share one pool instead of
    // opening two.
    std::lock_guard lk(main.mu);
    if (!main.db) {
        auto db = connect(main, kMainEnv);
        if (!db) return common::fail(std::move(db.error()));
        main.db = std::move(*db);
    }
    return main.db;
}

}  // namespace

Result<std::shared_ptr<DB>> Pools::get(bool readOnly) {
    if (readOnly) {
        std::lock_guard lk(read_->mu);
        if (!read_->db) {
            auto db = connect(*read_, kReadEnv);
            if (db) {
                // The fallback needs the pool, and the final DB needs the fallback, so the DB from
                // connect() serves just to supply its pool. The lambda holds its own reference to
                // the main slot, which therefore outlives this Pools if a caller still keeps the
                // read DB.
                read_->fallback = std::make_shared<ReadFallback>(
                    (*db)->poolPtr(), [main = main_] { return mainPool(*main); }, readFallbackCoolDown());
                read_->db = std::make_shared<DB>((*db)->poolPtr(), read_->fallback);
            } else {
                // Nothing is remembered about the failure: the slot stays empty, so the next
                // read-only call tries to open the pool, and logs, again.
                logging::Printf("Error getting read DB, falling back to main. Error {}\n", db.error());
            }
        }
        // fallback is set whenever db is, both under this mutex, so it needs no null check. The
        // lock ends with the enclosing block, before the main slot's mutex is taken below.
        if (read_->db && !read_->fallback->active()) return read_->db;
    }
    return mainPool(*main_);
}

bool Pools::readFallback() {
    std::lock_guard lk(read_->mu);
    return read_->fallback && read_->fallback->active();
}

void Pools::countConnections(metrics::Gauges& g) {
    for (auto [slot, into] : {std::pair{main_.get(), &g.mainPool}, std::pair{read_.get(), &g.readPool}}) {
        std::shared_ptr<DB> db;
        {
            // Only the pointer is copied under the lock; the copy keeps the pool alive while its
            // connections are counted without holding up callers of get().
            std::lock_guard lk(slot->mu);
            db = slot->db;
        }
        // A pool not opened yet leaves its gauge untouched, and counting does not open it.
        if (db) *into = db->pool().connections();
    }
    // readFallback() locks the read slot itself, so it has to run after the loop's locks are
    // released; std::mutex cannot be locked twice by one thread.
    g.readFallback = readFallback();
}

Result<std::shared_ptr<DB>> GetDB(bool readOnly) { return common::Current<Pools>::get()->get(readOnly); }

Result<Tx> GetTx() {
    auto db = GetDB(false);
    if (!db) return common::fail(db.error());
    // The Tx holds its own reference to the pool, so it stays usable after the local db goes away.
    return (*db)->begin();
}

Status CheckDatabaseConnection() {
    auto db = GetDB(false);
    if (!db) return common::fail(db.error());
    return (*db)->ping();
}

}  // namespace database
