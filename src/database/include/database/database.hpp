#pragma once
// MySQL access for the whole service: the main pool (writes, transactions,
// reads that must see the latest data) and the read pool (a replica; falls
// back to the main pool). Pools open lazily on first use from the
// BRAMLOT_DB_* / BRAMLOT_READ_DB_* variables.
//
// Only prepared statements with '?' parameters exist here: text from a
// request is only ever a parameter, never part of a statement.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace database {

using common::Error;
using common::Result;
using common::Status;
using TimePoint = std::chrono::system_clock::time_point;

// A statement parameter. Null is SQL NULL.
struct Null {};
using Param = std::variant<Null, int64_t, double, std::string, bool, TimePoint>;

// Optional values map to NULL when empty.
Param opt(const std::optional<int64_t>& v);
Param opt(const std::optional<std::string>& v);
Param opt(const std::optional<TimePoint>& v);

// One column value of a fetched row: NULL, or its text / time.
struct Cell {
    bool isNull = true;
    std::string text;                 // every non-time value, in its text form
    std::optional<TimePoint> time;    // DATETIME / TIMESTAMP / DATE columns
};

// Reads a cell into a typed target. NULL into a non-optional target fails
// like the SQL layer of other languages does ("converting NULL to int64 is
// unsupported").
Status scanCell(const Cell& c, int idx, int64_t& out);
Status scanCell(const Cell& c, int idx, int& out);
Status scanCell(const Cell& c, int idx, double& out);
Status scanCell(const Cell& c, int idx, bool& out);
Status scanCell(const Cell& c, int idx, std::string& out);
Status scanCell(const Cell& c, int idx, TimePoint& out);
Status scanCell(const Cell& c, int idx, std::optional<int64_t>& out);
Status scanCell(const Cell& c, int idx, std::optional<std::string>& out);
Status scanCell(const Cell& c, int idx, std::optional<TimePoint>& out);

// A fetched result set. All rows are read from the server before the
// statement's connection goes back to the pool, so holding Rows never holds
// a connection.
class Rows {
public:
    Rows() = default;
    explicit Rows(std::vector<std::vector<Cell>> rows) : rows_(std::move(rows)) {}

    // Advances to the next row; false at the end.
    bool next() { return ++pos_ < static_cast<long>(rows_.size()); }
    // Reads the current row's columns, left to right, into the targets.
    template <class... T>
    Status scan(T&... targets) {
        if (pos_ < 0 || pos_ >= static_cast<long>(rows_.size())) return common::fail("sql: Scan called without calling Next");
        const auto& row = rows_[static_cast<size_t>(pos_)];
        if (row.size() != sizeof...(T)) {
            return common::fail(fmt::format("sql: expected {} destination arguments in Scan, not {}", row.size(), sizeof...(T)));
        }
        Status st;
        size_t idx = 0;
        auto one = [&](auto& target) {
            if (st) st = scanCell(row[idx], static_cast<int>(idx), target);
            ++idx;
        };
        (one(targets), ...);
        return st;
    }
    size_t size() const { return rows_.size(); }

private:
    std::vector<std::vector<Cell>> rows_;
    long pos_ = -1;
};

// A single-row result: scan() reports the no-rows error when the query found
// nothing, or the query's own error.
class Row {
public:
    explicit Row(Result<Rows> r) : rows_(std::move(r)) {}
    template <class... T>
    Status scan(T&... targets) {
        if (!rows_) return common::fail(rows_.error());
        if (!rows_->next()) return common::fail(common::ErrorKind::NoRows, "sql: no rows in result set");
        return rows_->scan(targets...);
    }

private:
    Result<Rows> rows_;
};

// Every row of a result, each read by readRow(rows, item) into a fresh T.
// The query's error, or the first row that cannot be read, is passed up:
//
//   return database::collectRows<Country>(db->query(sql), [](database::Rows& r, Country& c) {
//       return r.scan(c.ID, c.Name);
//   });
//
// Errors pass up the same way everywhere: return common::fail(std::move(r.error())).
template <class T, class ReadRow>
Result<std::vector<T>> collectRows(Result<Rows> rows, ReadRow&& readRow) {
    if (!rows) return common::fail(std::move(rows.error()));
    std::vector<T> out;
    out.reserve(rows->size());
    while (rows->next()) {
        T item;
        if (Status st = readRow(*rows, item); !st) return common::fail(std::move(st.error()));
        out.push_back(std::move(item));
    }
    return out;
}

struct ExecResult {
    int64_t rowsAffected = 0;
    int64_t lastInsertId = 0;
};

class Pool;
class Connection;
class ReadFallback;

// A transaction on one connection of the main pool. It rolls back when it is
// destroyed without commit() or rollback().
class Tx {
public:
    Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    ~Tx();
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;

    Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {});
    Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
    Row queryRow(std::string_view sql, const std::vector<Param>& params = {}) { return Row(query(sql, params)); }
    Status commit();
    // Rolls back; the error kind is Other with "sql: transaction has already
    // been committed or rolled back" when the transaction had ended.
    Status rollback();
    bool done() const { return !conn_; }

private:
    void release();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

// A pool of connections to one server.
class DB {
public:
    explicit DB(std::shared_ptr<Pool> pool, std::shared_ptr<ReadFallback> fallback = nullptr);
    Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {});
    // On the read pool, a read (SELECT, SHOW) that the replica cannot answer
    // (it cannot be reached or stopped answering) runs once more on the main
    // pool, and while the read pool is set aside reads go there directly.
    Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
    Row queryRow(std::string_view sql, const std::vector<Param>& params = {}) { return Row(query(sql, params)); }
    Result<Tx> begin();
    Status ping();
    Pool& pool() { return *pool_; }
    const std::shared_ptr<Pool>& poolPtr() const { return pool_; }

private:
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<ReadFallback> fallback_;  // the read pool's only
};

// The process's two pools, each opened from its variables on first use:
// BRAMLOT_DB_* for the main pool, BRAMLOT_READ_DB_* for the read pool.
class Pools {
public:
    // readOnly callers get the read pool when it can be opened (logging
    // "Error getting read DB, falling back to main. Error %v\n" otherwise)
    // and is not set aside after a connection failure (DB_READ_FALLBACK_FOR),
    // everyone else the main pool.
    Result<std::shared_ptr<DB>> get(bool readOnly);
    // The open connections of each pool and whether the read pool is set
    // aside, into the metrics' gauges.
    void countConnections(metrics::Gauges& g);
    // Whether the read pool is set aside: reads meant for it go to the main
    // pool.
    bool readFallback();

    struct Slot {
        std::mutex mu;
        std::shared_ptr<DB> db;
        std::shared_ptr<ReadFallback> fallback;  // the read pool's
    };

private:
    // Shared with the read pool's fallback, which opens the main pool too.
    std::shared_ptr<Slot> main_ = std::make_shared<Slot>(), read_ = std::make_shared<Slot>();
};

// The current Pools' pool (see common::Current; the service makes its pools
// current at start-up).
Result<std::shared_ptr<DB>> GetDB(bool readOnly);
// A new transaction on the main pool.
Result<Tx> GetTx();
// A ping over the main pool.
Status CheckDatabaseConnection();

// TLS to the server, from the connection string's "tls" parameter.
enum class TlsMode {
    Off,         // absent, "false" or "0": plain text
    Verify,      // "true" or "1": TLS required; the certificate and the host name are verified
    SkipVerify,  // "skip-verify": TLS required, the certificate is not checked
    Preferred,   // "preferred": TLS when the server offers it, not checked; plain text otherwise
};

// Connection settings parsed from "user:password@protocol(address)/schema?params".
// Parameters: parseTime, loc, charset, timeout, readTimeout, writeTimeout,
// tls; any other is refused, so that a misspelt one is not silently ignored.
struct ConnectionSettings {
    std::string user, password;
    std::string protocol;   // "tcp" or "unix"
    std::string host;       // tcp
    unsigned port = 3306;   // tcp
    std::string socket;     // unix
    std::string schema;
    bool utc = true;        // DATETIME values are UTC unless loc=Local
    std::string charset;    // optional
    std::optional<unsigned> connectTimeoutSeconds;
    // Deadlines of one read or write on the connection ("readTimeout" and
    // "writeTimeout"); a statement whose server stops answering fails.
    unsigned readTimeoutSeconds = 10;
    unsigned writeTimeoutSeconds = 10;
    TlsMode tls = TlsMode::Off;
    // The CA certificates that verify the server (BRAMLOT_DB_TLS_CA /
    // BRAMLOT_READ_DB_TLS_CA); empty: the system's trusted roots.
    std::string tlsCA;
};
Result<ConnectionSettings> parseConnectionString(std::string_view dsn);

struct PoolLimits {
    int maxOpen = 10;
    int maxIdle = 10;
    std::chrono::seconds maxLifetime{180};
    const char* name = "main";  // the pool's label in the metrics
};

// Opens a pool (no connection is made yet). Used by GetDB and by tests.
// tlsCA: see ConnectionSettings::tlsCA.
Result<std::shared_ptr<DB>> openPool(std::string_view dsn, PoolLimits limits, std::string tlsCA = "");

}  // namespace database
