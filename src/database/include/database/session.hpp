#pragma once
// A connection of its own to the main database, outside the pool, for work
// that must stay on one connection from start to end: a named lock
// (GET_LOCK) held across several statements, and the scripts of the schema
// migrations.
#include <memory>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace database {

class Session {
public:
    // Opened with the main pool's settings (BRAMLOT_DB_*).
    static Result<Session> openMain();
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    Result<ExecResult> exec(std::string_view sql, const std::vector<Param>& params = {});
    Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
    Row queryRow(std::string_view sql, const std::vector<Param>& params = {}) { return Row(query(sql, params)); }
    // Several statements in one text. Only for SQL built into the program.
    Status script(std::string_view sql);

private:
    explicit Session(std::unique_ptr<Connection> conn);
    std::unique_ptr<Connection> conn_;
};

}  // namespace database
