/*
 * Gates database tests on BRAMLOT_DB_URL being non-empty and turns database errors into recorded
 * gtest failures.
 */
#include "support/db.hpp"

#include <string>

#include "common/env.hpp"

namespace testsupport {

bool haveDatabase() { return !common::getEnv("BRAMLOT_DB_URL").empty(); }

std::shared_ptr<database::DB> db() {
    auto d = database::GetDB(false);
    if (!d) {
        ADD_FAILURE() << "database: " << d.error().message;
        // ADD_FAILURE does not end the test, so the caller goes on and must check for null, as
        // execOrFail does.
        return nullptr;
    }
    return *d;
}

void execOrFail(std::string_view sql, const std::vector<database::Param>& params) {
    auto d = db();
    if (!d) return;
    auto r = d->exec(sql, params);
    if (!r) ADD_FAILURE() << sql << ": " << r.error().message;
}

void truncateTables(std::initializer_list<std::string_view> tables) {
    for (auto t : tables) execOrFail("TRUNCATE TABLE " + std::string(t));
}

}  // namespace testsupport
