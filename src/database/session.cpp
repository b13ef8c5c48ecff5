/*
 * Opens one connection with the main pool's settings and passes each statement straight to it, so
 * that a named lock lasts from one call to the next. Unlike Pool::run, it repeats nothing on a
 * fresh connection.
 */
#include "database/session.hpp"

#include "common/text.hpp"
#include "connection.hpp"
#include "pool.hpp"

namespace database {

Result<Session> Session::openMain() {
    auto db = GetDB(false);
    if (!db) return common::fail(std::move(db.error()));
    // Opened directly, not acquired, so it takes no place in the pool's limit.
    auto conn = Connection::open((*db)->pool().settings());
    if (!conn) return common::fail(std::move(conn.error()));
    return Session(std::move(*conn));
}

Session::Session(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
// Defaulted here because destroying the unique_ptr needs the complete Connection type.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Result<ExecResult> Session::exec(std::string_view sql, const std::vector<Param>& params) {
    ExecResult r;
    bool beforeExecute = false;
    if (auto st = conn_->run(sql, params, &r, nullptr, &beforeExecute); !st) return common::fail(std::move(st.error()));
    return r;
}

Result<Rows> Session::query(std::string_view sql, const std::vector<Param>& params) {
    Rows rows;
    bool beforeExecute = false;
    if (auto st = conn_->run(sql, params, nullptr, &rows, &beforeExecute); !st) return common::fail(std::move(st.error()));
    return rows;
}

Status Session::script(std::string_view sql) { return conn_->script(sql); }

}  // namespace database
