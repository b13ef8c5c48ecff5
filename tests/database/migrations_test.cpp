// The schema migrations against the real MariaDB: every earlier database
// brought to where they end with its rows kept, the checked schema file,
// one migration applied once however many run at once, a changed one
// refused, and the service waiting for its schema.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <signal.h>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "database/migrations.hpp"
#include "database/session.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;

namespace {

using testsupport::EnvGuard;
using testsupport::ServiceProcess;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << path;
    return s.str();
}

// The schema the pools use now.
std::string currentSchema() {
    std::string s = common::getEnv("BRAMLOT_DB_SCHEMA");
    return s.substr(0, s.find('?'));
}

// Tables, columns and indexes of a schema, one line each.
std::string structure(const std::string& schema) {
    std::string out;
    auto add = [&](const char* sql) {
        auto rows = testsupport::db()->query(sql, {schema});
        EXPECT_TRUE(rows) << rows.error().message;
        if (!rows) return;
        while (rows->next()) {
            std::string a, b, c, d, e, f;
            EXPECT_TRUE(rows->scan(a, b, c, d, e, f));
            out += a + " " + b + " " + c + " " + d + " " + e + " " + f + "\n";
        }
    };
    add("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION, '', '', '' FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME");
    add("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '(none)'), "
        "CONCAT(ORDINAL_POSITION, ' ', EXTRA, ' ', COALESCE(COLLATION_NAME, '')) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION");
    add("SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, '' FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX");
    return out;
}

class Migrations : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_DATABASE(); }

    // An empty scratch schema beside the test command's (whose SCHEMA_*
    // siblings the test user may make), current (the pools point at it)
    // until the next one or the end of the test.
    std::string scratch(const std::string& suffix) {
        const std::string name = base_.substr(0, base_.find('?')) + "_" + suffix;
        pools_.reset();
        {
            env_.set("BRAMLOT_DB_SCHEMA", base_);
            testsupport::FreshPools home;
            testsupport::execOrFail("DROP DATABASE IF EXISTS `" + name + "`");
            testsupport::execOrFail("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
        }
        env_.set("BRAMLOT_DB_SCHEMA", name + "?parseTime=true");
        pools_ = std::make_unique<testsupport::FreshPools>();
        return name;
    }

    static std::vector<std::string> migrate() {
        std::vector<std::string> lines;
        auto st = database::Migrate([&](const std::string& l) { lines.push_back(l); });
        EXPECT_TRUE(st) << st.error().message;
        return lines;
    }

    static void script(std::string_view sql) {
        auto s = database::Session::openMain();
        ASSERT_TRUE(s) << s.error().message;
        auto st = s->script(sql);
        ASSERT_TRUE(st) << st.error().message;
    }

    static std::vector<int64_t> versions() {
        std::vector<int64_t> out;
        auto rows = testsupport::db()->query("SELECT version FROM schema_migrations ORDER BY version");
        EXPECT_TRUE(rows);
        while (rows && rows->next()) {
            int64_t v = 0;
            EXPECT_TRUE(rows->scan(v));
            out.push_back(v);
        }
        return out;
    }

    EnvGuard env_;
    const std::string base_ = common::getEnv("BRAMLOT_DB_SCHEMA");
    std::unique_ptr<testsupport::FreshPools> pools_;
};

const std::vector<std::string> kApplied = {"applied 000_initial_schema", "applied 001_quote_followup_state",
                                           "applied 002_quote_followup_sends", "applied 003_quote_idempotency_key",
                                           "applied 004_admin_audit"};

// Lines without the time each migration took.
std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    for (auto& l : lines) l = std::regex_replace(l, std::regex(R"( \(\d+ ms\)$)"), "");
    return lines;
}

// A database at each earlier version, made before migrations were
// recorded and with a quote in it, ends where a new one does: recognised
// without running anything again, the rest applied, the quote kept.
TEST_F(Migrations, EveryEarlierDatabaseEndsWhereTheMigrationsEnd) {
    const std::string reference = scratch("mig_ref");
    std::vector<std::string> want = kApplied;
    want.push_back("schema at version 4");
    EXPECT_EQ(withoutTimes(migrate()), want);
    const std::string end = structure(reference);
    ASSERT_NE(end.find("quote_requests idempotency_key"), std::string::npos) << end;

    const auto& all = database::Migrations();
    ASSERT_EQ(all.size(), 5u);
    struct Case {
        const char* name;
        int version;            // the version it is at
        const char* fixture;    // made from this file instead of the migrations up to `version`
    };
    const Case cases[] = {
        {"the first schema", 0, nullptr},
        {"after 001", 1, nullptr},
        {"after 002", 2, nullptr},
        {"the old schema file, every script run by hand", 3, "tests/database/fixtures/schema_before_migrations.sql"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch("mig_v" + std::to_string(c.version));
        if (c.fixture) {
            script(readFile(std::string(VELKARO_SOURCE_DIR) + "/" + c.fixture));
        } else {
            for (int v = 0; v <= c.version; ++v) script(all[v].sql);
        }
        testsupport::execOrFail("INSERT INTO quote_requests (name, email, foodBankName) VALUES ('Ann', 'ann@example.com', 'Kept')");
        std::vector<std::string> lines = {"recognised a database made before migrations were recorded, at " +
                                          all[c.version].name};
        lines.insert(lines.end(), kApplied.begin() + c.version + 1, kApplied.end());
        lines.push_back("schema at version 4");
        EXPECT_EQ(withoutTimes(migrate()), lines);
        EXPECT_EQ(structure(currentSchema()), end);
        EXPECT_EQ(versions(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
        std::string bank;
        ASSERT_TRUE(testsupport::db()->queryRow("SELECT foodBankName FROM quote_requests").scan(bank));
        EXPECT_EQ(bank, "Kept");
    }
}

// db/schema.sql is where the migrations end, recorded: a database loaded
// from it is current.
TEST_F(Migrations, TheCheckedSchemaFileIsWhereTheMigrationsEnd) {
    const std::string migrated = scratch("mig_ref");
    migrate();
    const std::string end = structure(migrated);
    const std::string loaded = scratch("mig_file");
    script(readFile(std::string(VELKARO_SOURCE_DIR) + "/db/schema.sql"));
    EXPECT_EQ(structure(loaded), end) << "db/schema.sql is out of date: run scripts/dump-schema.sh";
    auto state = database::ReadSchemaState();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->recorded);
    EXPECT_FALSE(state->behind());
    EXPECT_EQ(state->version(), database::LatestMigrationVersion());
    EXPECT_TRUE(state->changed.empty());
}

// Two runs at once apply each migration once (the second waits for the
// lock, then finds nothing to do); a later run applies nothing; a recorded
// migration whose text changed stops the run.
TEST_F(Migrations, EachMigrationRunsOnceAndAChangedOneIsRefused) {
    scratch("mig_twice");
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) {
        runs.emplace_back([&] {
            auto st = database::Migrate([&](const std::string& l) {
                std::lock_guard lk(mu);
                lines.push_back(l);
            });
            EXPECT_TRUE(st) << st.error().message;
        });
    }
    for (auto& t : runs) t.join();
    lines = withoutTimes(lines);
    for (const auto& applied : kApplied) EXPECT_EQ(std::count(lines.begin(), lines.end(), applied), 1) << applied;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "schema at version 4"), 2);
    EXPECT_EQ(versions(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(migrate(), std::vector<std::string>{"schema at version 4"});

    testsupport::execOrFail("UPDATE schema_migrations SET sha256 = REPEAT('0', 64) WHERE version = 1");
    auto st = database::Migrate([](const std::string&) {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("migration 001_quote_followup_state changed since it was applied"))
        << st.error().message;
    auto state = database::ReadSchemaState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->changed, std::vector<std::string>{"001_quote_followup_state"});
}

// ---- the binary ----

std::optional<int> runCommand(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                              std::string* output = nullptr) {
    ServiceProcess p(testsupport::serviceBinary(), env, {}, "", args);
    auto status = p.wait(60s);
    if (output) *output = p.output();
    return status;
}

testsupport::HttpResponse readyz(unsigned short port) { return testsupport::httpRequest(port, "GET", "/readyz"); }

// A copy started on a database behind it is not ready, and says why, until
// the database is migrated; then it is, without a restart. `migrate
// --status` answers 3 before and 0 after.
TEST_F(Migrations, TheServiceIsReadyOnceItsSchemaIs) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    const std::string db = scratch("mig_start");
    for (int v = 0; v <= 2; ++v) script(database::Migrations()[v].sql);
    std::map<std::string, std::string> env = {{"logToConsoleOnly", "true"},
                                              {"port", "127.0.0.1:0"},
                                              {"OPS_ADDR", "127.0.0.1:0"},
                                              {"BRAMLOT_DB_SCHEMA", db + "?parseTime=true"},
                                              {"BRAMLOT_READ_DB_SCHEMA", db + "?parseTime=true"}};
    std::string status;
    EXPECT_EQ(runCommand(env, {"migrate", "--status"}, &status), 3) << status;
    EXPECT_NE(status.find("pending  003_quote_idempotency_key"), std::string::npos) << status;

    ServiceProcess copy(testsupport::serviceBinary(), env);
    const unsigned short ops = copy.opsPort();
    ASSERT_NE(ops, 0) << copy.output();
    ASSERT_TRUE(copy.waitForOutput("Database schema is behind this release")) << copy.output();
    auto r = readyz(ops);
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.body.starts_with("schema: ")) << r.body;

    std::string out;
    EXPECT_EQ(runCommand(env, {"migrate"}, &out), 0) << out;
    EXPECT_NE(out.find("applied 003_quote_idempotency_key"), std::string::npos) << out;
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; !ready && std::chrono::steady_clock::now() < until;) {
        ready = readyz(ops).status == 200;
        if (!ready) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ready) << readyz(ops).body << copy.output();
    EXPECT_EQ(runCommand(env, {"migrate", "--status"}, &status), 0) << status;
    copy.signal(SIGTERM);
    EXPECT_EQ(copy.wait(), 0);
}

// MIGRATE_ON_START: two copies started together on an empty database apply
// each migration once between them, and both serve.
TEST_F(Migrations, TwoCopiesMigratingOnStartApplyEachOnce) {
    if (testsupport::serviceBinary().empty()) GTEST_SKIP() << "VELKARO_TEST_BINARY not set";
    const std::string db = scratch("mig_copies");
    std::map<std::string, std::string> env = {{"logToConsoleOnly", "true"},
                                              {"port", "127.0.0.1:0"},
                                              {"OPS_ADDR", "127.0.0.1:0"},
                                              {"MIGRATE_ON_START", "true"},
                                              {"BRAMLOT_DB_SCHEMA", db + "?parseTime=true"},
                                              {"BRAMLOT_READ_DB_SCHEMA", db + "?parseTime=true"}};
    ServiceProcess a(testsupport::serviceBinary(), env), b(testsupport::serviceBinary(), env);
    const unsigned short opsA = a.opsPort(), opsB = b.opsPort();
    ASSERT_NE(opsA, 0) << a.output();
    ASSERT_NE(opsB, 0) << b.output();
    const std::string both = a.output() + b.output();
    for (const auto& applied : kApplied) {
        size_t n = 0;
        for (size_t p = both.find("Migrate: " + applied + " ("); p != std::string::npos;
             p = both.find("Migrate: " + applied + " (", p + 1))
            ++n;
        EXPECT_EQ(n, 1u) << applied << "\n" << both;
    }
    EXPECT_EQ(readyz(opsA).status, 200) << a.output();
    EXPECT_EQ(readyz(opsB).status, 200) << b.output();
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
}

}  // namespace
