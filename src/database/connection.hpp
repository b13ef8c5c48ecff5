/*
 * Wraps one MySQL client handle: opens it with time limits and TLS, runs statements on it and
 * reports whether it is still usable. Parameterised SQL goes through run(), which takes a
 * statement from the per-connection cache, binds the parameters, executes and copies the rows into
 * cells; simple() and script() use the text protocol. Client errors become an Error with a kind,
 * and those that end the connection also set broken_, which stays set. The class takes no lock, so
 * one caller at a time may use a connection.
 */
#pragma once
// Private to the database package: one server connection with its prepared
// statements, and the MySQL client library helpers it needs.
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include "database/database.hpp"
#include "logging/logger.hpp"

namespace database {

using common::ErrorKind;
using Clock = std::chrono::steady_clock;


// Errors that say the server could not be reached or stopped answering
// (refused, unknown host, gone, lost, the read deadline passed, a failed TLS
// handshake) or is turning connections away: the server's fault, not the
// statement's, so another server may answer the same statement.
inline bool unreachableError(unsigned code) {
    switch (code) {
        case CR_SOCKET_CREATE_ERROR: case CR_CONNECTION_ERROR: case CR_CONN_HOST_ERROR: case CR_IPSOCK_ERROR:
        case CR_UNKNOWN_HOST: case CR_SERVER_GONE_ERROR: case CR_SERVER_HANDSHAKE_ERR: case CR_SERVER_LOST:
        case CR_SSL_CONNECTION_ERROR: case CR_SERVER_LOST_EXTENDED:
        // These three are sent by a server that did answer: too many connections, shutting down,
        // or this session killed.
        case ER_CON_COUNT_ERROR: case ER_SERVER_SHUTDOWN: case ER_CONNECTION_KILLED:
            return true;
        default:
            return false;
    }
}

// Sorts an error code into the kind callers act on. A duplicate key, 1062 with state 23000,
// becomes DuplicateKey with the text "Error 1062 (23000): ..."; a deadlock or lock wait time-out
// becomes Conflict. The text is copied, so the handle may be closed afterwards.
inline Error mysqlError(unsigned code, const char* state, const char* msg) {
    ErrorKind kind = code == ER_DUP_ENTRY                                  ? ErrorKind::DuplicateKey
                     : code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT ? ErrorKind::Conflict
                     : unreachableError(code)                              ? ErrorKind::Unavailable
                                                                           : ErrorKind::Other;
    if (code >= 2000 && code < 3000) return Error(kind, msg);  // client-side errors carry no SQL state
    return Error(kind, fmt::format("Error {} ({}): {}", code, state, msg));
}

// Whether the connection can no longer be used after this error.
inline bool connectionBroken(unsigned code) {
    // Commands out of sync is listed here but not in unreachableError(): the server is reachable,
    // yet this connection's protocol state is lost, so only a new connection helps.
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
           code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

// Splits a point in time into calendar fields, in UTC or in the process's local zone. The flag
// must match the one used for reading, or values shift by the zone offset on the way back.
inline void toMysqlTime(TimePoint t, bool utc, MYSQL_TIME& mt) {
    // Rounds down rather than towards zero, so the microseconds are never negative. A quarter
    // second before 1970 becomes second -1 plus 750000 microseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    // Also clears the fields not set below, such as the negative sign flag.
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

// The inverse of toMysqlTime(), down to the microsecond. With utc false the fields are read as
// local time.
inline TimePoint fromMysqlTime(const MYSQL_TIME& mt, bool utc) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(mt.year) - 1900;
    tm.tm_mon = static_cast<int>(mt.month) - 1;
    tm.tm_mday = static_cast<int>(mt.day);
    tm.tm_hour = static_cast<int>(mt.hour);
    tm.tm_min = static_cast<int>(mt.minute);
    tm.tm_sec = static_cast<int>(mt.second);
    // Lets mktime work out whether daylight saving applies on that date; a fixed 0 would shift
    // summer times by an hour.
    tm.tm_isdst = -1;
    std::time_t tt = utc ? timegm(&tm) : mktime(&tm);
    return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(mt.second_part);
}

enum class ColumnKind { Text, Time, Int, Double };

// Chooses the C type a result column is fetched as. Whatever is not listed, DECIMAL and TIME
// included, is fetched as text, so decimals keep their exact digits instead of passing through a
// double.
inline ColumnKind columnKind(const MYSQL_FIELD& f) {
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
inline void enableKeepalive(my_socket fd) {
    // The first probe goes out after 30 idle seconds, then one every 10; three unanswered ones
    // close the connection, so a dead peer is noticed after about 30 + 3 * 10 = 60 seconds.
    int on = 1, idle = 30, interval = 10, count = 3;
    // Best effort: statements have their deadlines anyway.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A statement that only reads, so that running it again is harmless.
inline bool readOnlyStatement(std::string_view sql) {
    // Only the leading verb is looked at, in either case. A query that opens with WITH, a
    // parenthesis or a comment gives false, the cautious answer for repeating it.
    sql = common::trimSpace(sql);
    for (std::string_view verb : {"SELECT", "SHOW"}) {
        if (sql.size() >= verb.size() && common::equalFold(sql.substr(0, verb.size()), verb)) return true;
    }
    return false;
}

inline void libraryInit() {
    // mysql_library_init is not thread-safe, so connections opened at the same moment wait here
    // until the first has finished it.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}


// One server connection with its prepared statements.
class Connection {
public:
    // Takes over the handle, which must already be connected; the destructor closes it.
    Connection(MYSQL* m, bool utc) : mysql_(m), utc_(utc), born_(Clock::now()) {}
    ~Connection() {
        // Statements go first, while the connection still exists to tell the server to release
        // them.
        for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
        mysql_close(mysql_);
    }

    // Connects and hands back a ready connection, or an error with the handle already closed. The
    // options, TLS included, act during the handshake, so they must all be set before
    // mysql_real_connect.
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
        // Any protocol other than "tcp" means the Unix socket; host and port are then passed as
        // null and 0 and only the socket path counts.
        unsigned proto = isTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
        useTls(m, s);
        if (!mysql_real_connect(m, isTcp ? s.host.c_str() : nullptr, s.user.c_str(), s.password.c_str(),
                                s.schema.empty() ? nullptr : s.schema.c_str(), isTcp ? s.port : 0,
                                isTcp ? nullptr : s.socket.c_str(), 0)) {
            // The error text lives in the handle, so it is copied before mysql_close frees it.
            Error e = mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
            mysql_close(m);
            return common::fail(std::move(e));
        }
        // Without verification the client library accepts a server that
        // does not offer TLS; a connection that asked for it is not used
        // in plain text.
        if ((s.tls == TlsMode::Verify || s.tls == TlsMode::SkipVerify) && !mysql_get_ssl_cipher(m)) {
            mysql_close(m);
            return common::fail(ErrorKind::Unavailable, "TLS is required (tls parameter) but the server does not offer it");
        }
        if (isTcp) enableKeepalive(mysql_get_socket(m));
        // Sessions keep UTC so TIMESTAMP columns and NOW() agree with the
        // points in time this side reads and writes.
        if (s.utc) mysql_query(m, "SET time_zone = '+00:00'");
        // The same flag goes to the object, so that times are converted in the zone the session
        // was set to.
        return std::make_unique<Connection>(m, s.utc);
    }

    // TLS as the tls parameter asks. Verify: the chain against tlsCA or the
    // system's trusted roots, and the host name against the certificate; the
    // client library refuses a server without TLS before it authenticates.
    static void useTls(MYSQL* m, const ConnectionSettings& s) {
        if (s.tls == TlsMode::Off) return;
        my_bool verify = s.tls == TlsMode::Verify;
        // Asks for TLS; without verification it is used when the server offers it.
        mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        // A CA file matters only when the certificate is verified; with SkipVerify the setting is
        // ignored.
        if (verify && !s.tlsCA.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, s.tlsCA.c_str());
        mysql_options(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    }

    // Age counts from construction and use does not extend it. At exactly the given life the
    // connection has expired.
    bool expired(std::chrono::seconds life) const { return Clock::now() - born_ >= life; }
    bool broken() const { return broken_; }
    Clock::duration idleFor() const { return Clock::now() - lastUsed_; }
    // Whoever holds the connection must call this after using it: none of the methods below do,
    // and without it idleFor() counts from construction.
    void used() { lastUsed_ = Clock::now(); }

    // Whether a connection that waited in the pool can still be used. An
    // idle connection has nothing to read; a readable one was closed by the
    // server (restart, failover, idle time-out) or is out of step. One poll,
    // no round trip.
    bool stillOpen() const {
        pollfd p{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
        // With a zero timeout, poll returns 0 when there is nothing to report. Readable data or a
        // hang-up gives 1 and a failed poll -1, and both count as not open.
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
        // Checked here because the bind call takes no count and would read past the end of a
        // shorter array. The statement stays cached, as nothing is wrong with it.
        if (count != params.size()) {
            return common::fail(fmt::format("sql: expected {} arguments, got {}", count, params.size()));
        }
        // The binds hold addresses into the arrays below, so these are sized once, never grown,
        // and must live until the execute call. Each parameter uses the slot at its own index in
        // the array for its type.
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
                        // Booleans travel as the integers 1 and 0.
                        ints[i] = v ? 1 : 0;
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &ints[i];
                    } else if constexpr (std::is_same_v<T, double>) {
                        doubles[i] = v;
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = &doubles[i];
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        // No copy is made: the bind points into the caller's params. The cast only
                        // satisfies the C interface, which reads input buffers and does not write
                        // them.
                        b.buffer = const_cast<char*>(v.data());
                        b.buffer_length = v.size();
                        lengths[i] = v.size();
                        b.length = &lengths[i];
                    } else {
                        // The remaining alternative is a point in time, converted with the
                        // connection's own zone flag.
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
        // Null for a statement that yields no result set, such as an UPDATE; a query that matches
        // nothing still has metadata and goes through fetchAll().
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
        if (!meta) {
            if (rows) *rows = Rows();
            return {};
        }
        auto fetched = fetchAll(stmt, meta);
        // Both results are released before the error check, so a failed fetch leaves nothing
        // behind either. The statement stays cached, and its next execution needs the old result
        // gone.
        mysql_free_result(meta);
        mysql_stmt_free_result(stmt);
        if (!fetched) return common::fail(fetched.error());
        if (rows) *rows = Rows(std::move(*fetched));
        return {};
    }

    // Sends one statement as text and reads no result. A statement that returns rows must not go
    // through here: the unread rows would put the next command out of sync.
    Status simple(const char* sql) {
        if (mysql_query(mysql_, sql)) {
            unsigned code = mysql_errno(mysql_);
            if (connectionBroken(code)) broken_ = true;
            return common::fail(mysqlError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
        }
        return {};
    }

    // Runs several statements sent as one text (the text protocol, with
    // multiple statements switched on for this call only). Only for SQL
    // built into the program, such as the schema migrations: nothing from
    // outside may reach it. Stops at the first statement that fails.
    Status script(std::string_view sql) {
        auto failed = [this] {
            unsigned code = mysql_errno(mysql_);
            if (connectionBroken(code)) broken_ = true;
            return common::fail(mysqlError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
        };
        // The server refuses several statements in one text unless this is on, so a failure ends
        // the call before anything has run.
        if (mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_ON)) return failed();
        Status st;
        if (mysql_real_query(mysql_, sql.data(), sql.size())) {
            st = failed();
        } else {
            for (;;) {
                // Each result has to be taken off the connection before the next can be read. A
                // null result with a field count of 0 is a statement without rows; with a non-zero
                // count, rows were due and could not be read.
                if (MYSQL_RES* r = mysql_store_result(mysql_)) {
                    mysql_free_result(r);
                } else if (mysql_field_count(mysql_) != 0) {
                    st = failed();
                    break;
                }
                // 0 means another result follows, -1 that the last one was read, and a positive
                // value that the next statement failed. Statements before it have already run.
                int next = mysql_next_result(mysql_);
                if (next == -1) break;
                if (next > 0) {
                    st = failed();
                    break;
                }
            }
        }
        // Switched off after a failure as well, so later calls on this connection are back to one
        // statement per text.
        if (!broken_) (void)mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
        return st;
    }

    Status ping() {
        // Any failure marks the connection broken, whatever its code, where the other methods ask
        // connectionBroken().
        if (mysql_ping(mysql_)) {
            broken_ = true;
            return common::fail(mysqlError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)));
        }
        return {};
    }

private:
    // Returns the cached statement for this exact text or prepares and stores a new one. Texts
    // that differ only in a space or a literal are separate entries, which stay until an error
    // drops them or the connection closes, so values belong in parameters. A failed prepare is not
    // stored.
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

    // Turns a failed bind or execute into an Error. It closes the statement, so the caller must
    // not touch stmt afterwards; code and text are therefore read first.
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

    // Copies a whole result into cells. Numbers and times are converted straight into fixed slots,
    // while text takes two steps: the row fetch reports its length, then a second call copies the
    // bytes into a string of that size.
    Result<std::vector<std::vector<Cell>>> fetchAll(MYSQL_STMT* stmt, MYSQL_RES* meta) {
        // Brings all rows to the client first; the row count used for reserve below is known only
        // after this.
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
        // One addressable byte per column, which the client library writes through the pointers
        // set below; vector<bool> could not offer that.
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
                    // Tells the library how to fill the 64-bit slot, and is read again when the
                    // number is turned into text.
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
            // Besides end of data and 1 for an error, a fetch can report truncation. Text columns
            // are bound with no room, so that is expected here and the row is processed as usual.
            int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) {
                return common::fail(mysqlError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
            }
            std::vector<Cell> row(n);
            for (unsigned i = 0; i < n; ++i) {
                Cell& c = row[i];
                c.isNull = nulls[i] != 0;
                // The slots may still hold the previous row's values, so a null column must not
                // read them.
                if (c.isNull) continue;
                if (kinds[i] == ColumnKind::Time) {
                    c.time = fromMysqlTime(times[i], utc_);
                    continue;
                }
                if (kinds[i] == ColumnKind::Int) {
                    // The slot is signed, so the largest BIGINT UNSIGNED, 18446744073709551615,
                    // sits in it as -1; the cast brings the real value back.
                    c.text = binds[i].is_unsigned ? std::to_string(static_cast<unsigned long long>(ints[i]))
                                                  : std::to_string(ints[i]);
                    continue;
                }
                if (kinds[i] == ColumnKind::Double) {
                    char buf[64];
                    // Writes the shortest digits that read back as the same double, independent of
                    // locale: 0.1 gives "0.1". That is at most 24 characters, so the buffer cannot
                    // run out.
                    auto r = std::to_chars(buf, buf + sizeof buf, doubles[i]);
                    c.text.assign(buf, r.ptr);
                    continue;
                }
                // A five-byte value arrives as length 5 with no data; the string grows to 5 and
                // the column fetch fills it. An empty value skips that fetch and stays an empty
                // string, distinct from null.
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
    // Decides for both parameters and results whether times are UTC or local.
    bool utc_;
    Clock::time_point born_;
    // A new connection starts as just used, so its idle time begins at construction.
    Clock::time_point lastUsed_ = Clock::now();
    bool broken_ = false;
    // Keyed by the SQL text. The map owns the handles: each is closed by stmtError() or the
    // destructor.
    std::unordered_map<std::string, MYSQL_STMT*> stmts_;
};

}  // namespace database
