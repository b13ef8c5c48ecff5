#include "database/database.hpp"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "metrics/metrics.hpp"

namespace database {

using common::ErrorKind;
using Clock = std::chrono::steady_clock;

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
    if (!c.time) return common::fail(convError(idx, c.text, "time.Time"));
    out = *c.time;
    return {};
}
Status scanCell(const Cell& c, int idx, std::optional<int64_t>& out) {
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

// ------------------------------------------------------------ connection

namespace {

Error mysqlError(unsigned code, const char* state, const char* msg) {
    ErrorKind kind = code == ER_DUP_ENTRY ? ErrorKind::DuplicateKey
                     : (code >= 2000 && code < 3000) ? ErrorKind::Unavailable
                                                     : ErrorKind::Other;
    if (code >= 2000 && code < 3000) return Error(kind, msg);  // client-side errors carry no SQL state
    return Error(kind, fmt::format("Error {} ({}): {}", code, state, msg));
}

// Whether the connection can no longer be used after this error.
bool connectionBroken(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
           code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

void toMysqlTime(TimePoint t, bool utc, MYSQL_TIME& mt) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    std::memset(&mt, 0, sizeof mt);
    mt.year = static_cast<unsigned>(tm.tm_year + 1900);
    mt.month = static_cast<unsigned>(tm.tm_mon + 1);
    mt.day = static_cast<unsigned>(tm.tm_mday);
    mt.hour = static_cast<unsigned>(tm.tm_hour);
    mt.minute = static_cast<unsigned>(tm.tm_min);
    mt.second = static_cast<unsigned>(tm.tm_sec);
    mt.second_part = static_cast<unsigned long>(micros);
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
}

TimePoint fromMysqlTime(const MYSQL_TIME& mt, bool utc) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(mt.year) - 1900;
    tm.tm_mon = static_cast<int>(mt.month) - 1;
    tm.tm_mday = static_cast<int>(mt.day);
    tm.tm_hour = static_cast<int>(mt.hour);
    tm.tm_min = static_cast<int>(mt.minute);
    tm.tm_sec = static_cast<int>(mt.second);
    tm.tm_isdst = -1;
    std::time_t tt = utc ? timegm(&tm) : mktime(&tm);
    return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(mt.second_part);
}

enum class ColumnKind { Text, Time, Int, Double };

ColumnKind columnKind(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME2: case MYSQL_TYPE_TIMESTAMP2:
            return ColumnKind::Time;
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
            return ColumnKind::Int;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
            return ColumnKind::Double;
        default:
            return ColumnKind::Text;
    }
}

// TCP keepalive: a server that vanished without closing (a failed host, a
// dropped route) is noticed on idle pooled connections too.
void enableKeepalive(my_socket fd) {
    int on = 1, idle = 30, interval = 10, count = 3;
    // Best effort: statements have their deadlines anyway.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A statement that only reads, so that running it again is harmless.
bool readOnlyStatement(std::string_view sql) {
    sql = common::trimSpace(sql);
    for (std::string_view verb : {"SELECT", "SHOW"}) {
        if (sql.size() >= verb.size() && common::equalFold(sql.substr(0, verb.size()), verb)) return true;
    }
    return false;
}

void libraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// One server connection with its prepared statements.
class Connection {
public:
    Connection(MYSQL* m, bool utc) : mysql_(m), utc_(utc), born_(Clock::now()) {}
    ~Connection() {
        for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
        mysql_close(mysql_);
    }

    static Result<std::unique_ptr<Connection>> open(const ConnectionSettings& s) {
        libraryInit();
        MYSQL* m = mysql_init(nullptr);
        if (!m) return common::fail(ErrorKind::Unavailable, "mysql: out of memory");
        unsigned connectTimeout = s.connectTimeoutSeconds.value_or(10);
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        unsigned readTimeout = s.readTimeoutSeconds, writeTimeout = s.writeTimeoutSeconds;
        mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
        mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
        if (!s.charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
        else mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        bool isTcp = s.protocol == "tcp";
        unsigned proto = isTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
        if (!mysql_real_connect(m, isTcp ? s.host.c_str() : nullptr, s.user.c_str(), s.password.c_str(),
                                s.schema.empty() ? nullptr : s.schema.c_str(), isTcp ? s.port : 0,
                                isTcp ? nullptr : s.socket.c_str(), 0)) {
            Error e = mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
            mysql_close(m);
            return common::fail(std::move(e));
        }
        if (isTcp) enableKeepalive(mysql_get_socket(m));
        // Sessions keep UTC so TIMESTAMP columns and NOW() agree with the
        // points in time this side reads and writes.
        if (s.utc) mysql_query(m, "SET time_zone = '+00:00'");
        return std::make_unique<Connection>(m, s.utc);
    }

    bool expired(std::chrono::seconds life) const { return Clock::now() - born_ >= life; }
    bool broken() const { return broken_; }
    Clock::duration idleFor() const { return Clock::now() - lastUsed_; }
    void used() { lastUsed_ = Clock::now(); }

    // Whether a connection that waited in the pool can still be used. An
    // idle connection has nothing to read; a readable one was closed by the
    // server (restart, failover, idle time-out) or is out of step. One poll,
    // no round trip.
    bool stillOpen() const {
        pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Runs one statement; rows are fetched whole. exec-style callers read
    // the ExecResult, query-style callers the rows.
    Status run(std::string_view sql, const std::vector<Param>& params, ExecResult* exec, Rows* rows,
               bool* failedBeforeExecute) {
        *failedBeforeExecute = true;
        auto prepared = prepare(sql);
        if (!prepared) return common::fail(prepared.error());
        MYSQL_STMT* stmt = *prepared;

        unsigned long count = mysql_stmt_param_count(stmt);
        if (count != params.size()) {
            return common::fail(fmt::format("sql: expected {} arguments, got {}", count, params.size()));
        }
        std::vector<MYSQL_BIND> binds(params.size());
        std::vector<MYSQL_TIME> times(params.size());
        std::vector<long long> ints(params.size());
        std::vector<double> doubles(params.size());
        std::vector<unsigned long> lengths(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, Null>) {
                        b.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<T, int64_t>) {
                        ints[i] = v;
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &ints[i];
                    } else if constexpr (std::is_same_v<T, bool>) {
                        ints[i] = v ? 1 : 0;
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &ints[i];
                    } else if constexpr (std::is_same_v<T, double>) {
                        doubles[i] = v;
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = &doubles[i];
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        b.buffer = const_cast<char*>(v.data());
                        b.buffer_length = v.size();
                        lengths[i] = v.size();
                        b.length = &lengths[i];
                    } else {
                        toMysqlTime(v, utc_, times[i]);
                        b.buffer_type = MYSQL_TYPE_DATETIME;
                        b.buffer = &times[i];
                    }
                },
                params[i]);
        }
        if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) return stmtError(stmt, sql);
        if (mysql_stmt_execute(stmt)) {
            // CR_SERVER_GONE_ERROR: the statement never reached the server.
            *failedBeforeExecute = mysql_stmt_errno(stmt) == CR_SERVER_GONE_ERROR;
            return stmtError(stmt, sql);
        }
        *failedBeforeExecute = false;

        if (exec) {
            exec->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
            exec->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
        }
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
        if (!meta) {
            if (rows) *rows = Rows();
            return {};
        }
        auto fetched = fetchAll(stmt, meta);
        mysql_free_result(meta);
        mysql_stmt_free_result(stmt);
        if (!fetched) return common::fail(fetched.error());
        if (rows) *rows = Rows(std::move(*fetched));
        return {};
    }

    Status simple(const char* sql) {
        if (mysql_query(mysql_, sql)) {
            unsigned code = mysql_errno(mysql_);
            if (connectionBroken(code)) broken_ = true;
            return common::fail(mysqlError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
        }
        return {};
    }

    Status ping() {
        if (mysql_ping(mysql_)) {
            broken_ = true;
            return common::fail(mysqlError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)));
        }
        return {};
    }

private:
    Result<MYSQL_STMT*> prepare(std::string_view sql) {
        std::string key(sql);
        if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
        MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
        if (!stmt) return common::fail(ErrorKind::Unavailable, "mysql: out of memory");
        if (mysql_stmt_prepare(stmt, key.data(), key.size())) {
            unsigned code = mysql_stmt_errno(stmt);
            Error e = mysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
            if (connectionBroken(code)) broken_ = true;
            mysql_stmt_close(stmt);
            return common::fail(std::move(e));
        }
        bool updateMax = true;
        mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
        stmts_.emplace(std::move(key), stmt);
        return stmt;
    }

    Status stmtError(MYSQL_STMT* stmt, std::string_view sql) {
        unsigned code = mysql_stmt_errno(stmt);
        Error e = mysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
        if (connectionBroken(code)) broken_ = true;
        // Drop the statement so a later use prepares it afresh.
        if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) {
            mysql_stmt_close(it->second);
            stmts_.erase(it);
        }
        return common::fail(std::move(e));
    }

    Result<std::vector<std::vector<Cell>>> fetchAll(MYSQL_STMT* stmt, MYSQL_RES* meta) {
        if (mysql_stmt_store_result(stmt)) {
            unsigned code = mysql_stmt_errno(stmt);
            if (connectionBroken(code)) broken_ = true;
            return common::fail(mysqlError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
        }
        unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        std::vector<MYSQL_BIND> binds(n);
        std::vector<MYSQL_TIME> times(n);
        std::vector<long long> ints(n);
        std::vector<double> doubles(n);
        std::vector<unsigned long> lengths(n);
        std::vector<char> nulls(n), errors(n);
        std::vector<ColumnKind> kinds(n);
        for (unsigned i = 0; i < n; ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            b.is_null = reinterpret_cast<my_bool*>(&nulls[i]);
            b.length = &lengths[i];
            b.error = reinterpret_cast<my_bool*>(&errors[i]);
            kinds[i] = columnKind(fields[i]);
            switch (kinds[i]) {
                case ColumnKind::Time:
                    b.buffer_type = MYSQL_TYPE_DATETIME;
                    b.buffer = &times[i];
                    b.buffer_length = sizeof(MYSQL_TIME);
                    break;
                case ColumnKind::Int:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
                    break;
                case ColumnKind::Double:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &doubles[i];
                    break;
                case ColumnKind::Text:
                    // Any length: the real size arrives in lengths[i] and the
                    // value is fetched with mysql_stmt_fetch_column below.
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = nullptr;
                    b.buffer_length = 0;
                    break;
            }
        }
        if (mysql_stmt_bind_result(stmt, binds.data())) {
            return common::fail(mysqlError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
        }
        std::vector<std::vector<Cell>> out;
        out.reserve(mysql_stmt_num_rows(stmt));
        for (;;) {
            int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) {
                return common::fail(mysqlError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
            }
            std::vector<Cell> row(n);
            for (unsigned i = 0; i < n; ++i) {
                Cell& c = row[i];
                c.isNull = nulls[i] != 0;
                if (c.isNull) continue;
                if (kinds[i] == ColumnKind::Time) {
                    c.time = fromMysqlTime(times[i], utc_);
                    continue;
                }
                if (kinds[i] == ColumnKind::Int) {
                    c.text = binds[i].is_unsigned ? std::to_string(static_cast<unsigned long long>(ints[i]))
                                                  : std::to_string(ints[i]);
                    continue;
                }
                if (kinds[i] == ColumnKind::Double) {
                    char buf[64];
                    auto r = std::to_chars(buf, buf + sizeof buf, doubles[i]);
                    c.text.assign(buf, r.ptr);
                    continue;
                }
                c.text.resize(lengths[i]);
                if (lengths[i] > 0) {
                    MYSQL_BIND one;
                    std::memset(&one, 0, sizeof one);
                    unsigned long len = 0;
                    one.buffer_type = MYSQL_TYPE_STRING;
                    one.buffer = c.text.data();
                    one.buffer_length = lengths[i];
                    one.length = &len;
                    if (mysql_stmt_fetch_column(stmt, &one, i, 0)) {
                        return common::fail(mysqlError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
                    }
                }
            }
            out.push_back(std::move(row));
        }
        return out;
    }

    MYSQL* mysql_;
    bool utc_;
    Clock::time_point born_;
    Clock::time_point lastUsed_ = Clock::now();
    bool broken_ = false;
    std::unordered_map<std::string, MYSQL_STMT*> stmts_;
};

// ------------------------------------------------------------------ pool

// A failure of the database, counted in the metrics; a duplicate key is the
// caller's answer, not a failure of the database.
template <class R>
R counted(const char* pool, R r) {
    if (!r && !r.error().is(ErrorKind::DuplicateKey)) metrics::DatabaseError(pool);
    return r;
}

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(ConnectionSettings s, PoolLimits l) : settings_(std::move(s)), limits_(l) {}
    const char* name() const { return limits_.name; }

    // A connection, waiting while all of them are busy, at most as long as
    // a statement may take. fresh: a newly opened one, never a pooled one.
    Result<std::unique_ptr<Connection>> acquire(bool fresh = false) {
        auto deadline = Clock::now() + statementDeadline();
        std::unique_lock lk(mu_);
        for (;;) {
            while (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                if (!fresh && !c->expired(limits_.maxLifetime) && (c->idleFor() < kCheckAfterIdle || c->stillOpen())) return c;
                --open_;
                lk.unlock();
                c.reset();  // closes outside the lock
                lk.lock();
            }
            if (open_ < limits_.maxOpen) {
                ++open_;
                lk.unlock();
                auto c = Connection::open(settings_);
                if (!c) {
                    lk.lock();
                    --open_;
                    cv_.notify_one();
                }
                return c;
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
                return common::fail(ErrorKind::Timeout, "sql: timed out waiting for a free connection");
            }
        }
    }

    // A failure that took the whole read or write deadline: the server did
    // not answer, and trying again would only double the wait.
    bool tookDeadline(Clock::time_point started) const {
        return Clock::now() - started >= std::chrono::seconds(std::min(settings_.readTimeoutSeconds, settings_.writeTimeoutSeconds));
    }

    void release(std::unique_ptr<Connection> c) {
        c->used();
        std::unique_lock lk(mu_);
        if (c->broken() || c->expired(limits_.maxLifetime) || static_cast<int>(idle_.size()) >= limits_.maxIdle) {
            --open_;
            lk.unlock();
            c.reset();
            cv_.notify_one();
            return;
        }
        idle_.push_back(std::move(c));
        cv_.notify_one();
    }

    // Runs one statement on a pooled connection. When the connection turns
    // out to be dead (closed by a restart or failover), the statement runs
    // once more on a fresh connection if it never reached the server or only
    // reads; not when the server simply did not answer in time.
    Status run(std::string_view sql, const std::vector<Param>& params, ExecResult* exec, Rows* rows) {
        bool readOnly = rows != nullptr && readOnlyStatement(sql);
        for (int attempt = 0;; ++attempt) {
            auto c = counted(name(), acquire(attempt > 0));
            if (!c) return common::fail(c.error());
            bool beforeExecute = false;
            auto started = Clock::now();
            auto st = (*c)->run(sql, params, exec, rows, &beforeExecute);
            bool retry = !st && (*c)->broken() && attempt == 0 && (beforeExecute || readOnly) && !tookDeadline(started);
            release(std::move(*c));
            if (!retry) return counted(name(), std::move(st));
        }
    }

    Status ping() {
        for (int attempt = 0;; ++attempt) {
            auto c = counted(name(), acquire(attempt > 0));
            if (!c) return common::fail(c.error());
            auto started = Clock::now();
            auto st = (*c)->ping();
            release(std::move(*c));
            if (st || attempt > 0 || tookDeadline(started)) return counted(name(), std::move(st));
        }
    }

    const ConnectionSettings& settings() const { return settings_; }

private:
    // A pooled connection idle this long is checked before it is used again.
    static constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

    Clock::duration statementDeadline() const {
        return std::chrono::seconds(std::max(settings_.readTimeoutSeconds, settings_.writeTimeoutSeconds));
    }

    ConnectionSettings settings_;
    PoolLimits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
};

// -------------------------------------------------------------- DB / Tx

Result<ExecResult> DB::exec(std::string_view sql, const std::vector<Param>& params) {
    ExecResult r;
    auto st = pool_->run(sql, params, &r, nullptr);
    if (!st) return common::fail(st.error());
    return r;
}

Result<Rows> DB::query(std::string_view sql, const std::vector<Param>& params) {
    Rows rows;
    auto st = pool_->run(sql, params, nullptr, &rows);
    if (!st) return common::fail(st.error());
    return rows;
}

Status DB::ping() { return pool_->ping(); }

Result<Tx> DB::begin() {
    for (int attempt = 0;; ++attempt) {
        auto c = counted(pool_->name(), pool_->acquire(attempt > 0));
        if (!c) return common::fail(c.error());
        auto started = Clock::now();
        auto st = (*c)->simple("START TRANSACTION");
        if (st) return Tx(pool_, std::move(*c));
        bool retry = (*c)->broken() && attempt == 0 && !pool_->tookDeadline(started);
        pool_->release(std::move(*c));
        if (!retry) return common::fail(counted(pool_->name(), std::move(st)).error());
    }
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Tx::~Tx() {
    if (conn_) (void)rollback();
}

namespace {
Error txDone() { return Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

Result<ExecResult> Tx::exec(std::string_view sql, const std::vector<Param>& params) {
    if (!conn_) return common::fail(txDone());
    ExecResult r;
    bool before = false;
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

Result<std::shared_ptr<DB>> openPool(std::string_view dsn, PoolLimits limits) {
    auto settings = parseConnectionString(dsn);
    if (!settings) return common::fail(settings.error());
    return std::make_shared<DB>(std::make_shared<Pool>(std::move(*settings), limits));
}

namespace {

struct PoolSlot {
    std::mutex mu;
    std::shared_ptr<DB> db;
};

// Never destroyed: a background task may still use a pool while the
// process exits.
PoolSlot& mainSlot() {
    static PoolSlot* s = new PoolSlot();
    return *s;
}
PoolSlot& readSlot() {
    static PoolSlot* s = new PoolSlot();
    return *s;
}

struct PoolEnv {
    const char* pass;
    const char* user;
    const char* url;
    const char* schema;
    PoolLimits limits;
};

constexpr PoolEnv kMainEnv{"BRAMLOT_DB_PASS", "BRAMLOT_DB_USER", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA", {10, 10, std::chrono::seconds(180)}};
constexpr PoolEnv kReadEnv{"BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA",
                           {20, 20, std::chrono::seconds(180), "read"}};

// Opens the pool of one slot from its variables; the caller holds slot.mu.
Status connect(PoolSlot& slot, const PoolEnv& env) {
    // A held pool would be replaced here; pools are only opened while the
    // slot is empty, so nothing a caller holds is ever closed under it.
    slot.db.reset();
    std::string values[4];
    const char* names[4] = {env.pass, env.user, env.url, env.schema};
    for (int i = 0; i < 4; ++i) {
        values[i] = common::getEnv(names[i]);
        if (values[i].empty()) return common::fail(ErrorKind::Config, fmt::format("enviroment variable {} is not set", names[i]));
    }
    auto db = openPool(fmt::format("{}:{}@{}/{}", values[1], values[0], values[2], values[3]), env.limits);
    if (!db) return common::fail(db.error());
    slot.db = std::move(*db);
    return {};
}

}  // namespace

Result<std::shared_ptr<DB>> GetDB(bool readOnly) {
    if (readOnly) {
        PoolSlot& rs = readSlot();
        std::lock_guard lk(rs.mu);
        if (rs.db) return rs.db;
        auto st = connect(rs, kReadEnv);
        if (st) return rs.db;
        foodbankLogging::Printf("Error getting read DB, falling back to main. Error {}\n", st.error());
    }
    PoolSlot& ms = mainSlot();
    std::lock_guard lk(ms.mu);
    if (!ms.db) {
        auto st = connect(ms, kMainEnv);
        if (!st) return common::fail(st.error());
    }
    return ms.db;
}

Result<Tx> GetTx() {
    auto db = GetDB(false);
    if (!db) return common::fail(db.error());
    return (*db)->begin();
}

Status CheckDatabaseConnection() {
    auto db = GetDB(false);
    if (!db) return common::fail(db.error());
    return (*db)->ping();
}

void resetPoolsForTesting() {
    for (PoolSlot* s : {&mainSlot(), &readSlot()}) {
        std::lock_guard lk(s->mu);
        s->db.reset();
    }
}

}  // namespace database
