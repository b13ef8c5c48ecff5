#pragma once
// Helpers for tests that use the real MariaDB started by the test command
// (BRAMLOT_DB_* point at it).
#include <initializer_list>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "common/current.hpp"
#include "database/database.hpp"

namespace testsupport {

bool haveDatabase();
// The main pool; fails the test when it cannot be had.
std::shared_ptr<database::DB> db();
// Empties the tables (TRUNCATE), so each test starts from a known state.
void truncateTables(std::initializer_list<std::string_view> tables);
// Runs one statement, failing the test on error.
void execOrFail(std::string_view sql, const std::vector<database::Param>& params = {});

// Pools of the test's own, opened from the variables as they are when first
// used, current while the guard lives: a test that changes the variables
// gets pools opened with its settings, and the tests after it never see them.
struct FreshPools {
    common::Current<database::Pools>::Use use{std::make_shared<database::Pools>()};
};

}  // namespace testsupport

// Skips the test when no database is configured (the test command always
// configures one).
#define REQUIRE_DATABASE()                                                  \
    do {                                                                    \
        if (!::testsupport::haveDatabase()) GTEST_SKIP() << "no database configured (BRAMLOT_DB_*)"; \
    } while (0)
