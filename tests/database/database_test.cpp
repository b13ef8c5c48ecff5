/*
 * Exercises the database layer, from parsing a connection string up to failover between two live
 * servers. The first tests need only strings and environment variables; the Statements tests run
 * SQL on a scratch table that is created and dropped around each of them; the ReadFallback and
 * DatabaseTls tests also need a second MariaDB that takes TLS only, and skip without it. GetDB
 * builds its pools from environment variables, so tests that change these hold an EnvGuard and a
 * FreshPools. Failures come back as results that test false, and many checks look at the error's
 * kind or text. Several tests measure time, so their bounds must change together with the sleeps
 * and time-outs they use.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/current.hpp"
#include "common/env.hpp"
#include "database/column_limits.hpp"
#include "database/database.hpp"
#include "metrics/metrics.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/silent_server.hpp"

using namespace std::chrono_literals;
using database::Null;
using database::Param;
using testsupport::EnvGuard;
using testsupport::LogCapture;

TEST(ConnectionString, Parses) {
    struct Case {
        const char* dsn;
        const char* user;
        const char* password;
        const char* protocol;
        const char* host;
        unsigned port;
        const char* socket;
        const char* schema;
        bool utc;
    };
    // The second password holds '@', ':' and '/': the user ends at the first ':', and the password
    // runs up to the '@' before the protocol. A missing port becomes 3306, also for a socket,
    // which has no host. IPv6 brackets are dropped from the host. Times are UTC unless loc says
    // otherwise.
    const Case cases[] = {
        {"u:p@tcp(db.example:3307)/shop?parseTime=true", "u", "p", "tcp", "db.example", 3307, "", "shop", true},
        {"u:p@:w/rd@tcp(10.0.0.1)/shop", "u", "p@:w/rd", "tcp", "10.0.0.1", 3306, "", "shop", true},
        {"u:p@unix(/run/mysqld/mysqld.sock)/shop?loc=Local", "u", "p", "unix", "", 3306, "/run/mysqld/mysqld.sock", "shop", false},
        {"u@tcp([::1]:3310)/s", "u", "", "tcp", "::1", 3310, "", "s", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto s = database::parseConnectionString(c.dsn);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->user, c.user);
        EXPECT_EQ(s->password, c.password);
        EXPECT_EQ(s->protocol, c.protocol);
        EXPECT_EQ(s->host, c.host);
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->socket, c.socket);
        EXPECT_EQ(s->schema, c.schema);
        EXPECT_EQ(s->utc, c.utc);
    }
}

TEST(ConnectionString, Deadlines) {
    struct Case {
        const char* params;
        bool ok;
        unsigned read, write;
        // Empty when the string sets no connect time-out; unlike the read and write deadlines it
        // has no default of 10.
        std::optional<unsigned> connect;
    };
    // Deadlines are kept in whole seconds: 500ms becomes 1, 1.5s becomes 2 and 1m becomes 60. A
    // deadline that is not given keeps its 10, as write does in the third case.
    const Case cases[] = {
        {"", true, 10, 10, std::nullopt},  // a statement waits 10 s at most unless told otherwise
        {"?readTimeout=30s&writeTimeout=1m", true, 30, 60, std::nullopt},
        {"?readTimeout=500ms&timeout=1.5s", true, 1, 10, 2},  // parts of a second round up
        {"?readTimeout=abc", false, 0, 0, std::nullopt},
        {"?writeTimeout=10", false, 0, 0, std::nullopt},  // a unit is needed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The part before the parameters is valid, so they alone decide the outcome.
        auto s = database::parseConnectionString(std::string("u:p@tcp(h:1)/s") + c.params);
        ASSERT_EQ(s.has_value(), c.ok);
        if (!s) continue;
        EXPECT_EQ(s->readTimeoutSeconds, c.read);
        EXPECT_EQ(s->writeTimeoutSeconds, c.write);
        EXPECT_EQ(s->connectTimeoutSeconds, c.connect);
    }
}

TEST(ConnectionString, RejectsMalformed) {
    // The first three break the address part: no closing parenthesis, no schema after it, a port
    // that is no number. The fourth names a time zone that does not exist.
    const char* bad[] = {"u:p@tcp(127.0.0.1:3306/shop", "u:p@tcp(127.0.0.1:3306)", "u:p@tcp(h:notaport)/s",
                         "u:p@tcp(h:1)/s?loc=Mars/Base",
                         // unknown or misspelt parameters, and values out of their range
                         "u:p@tcp(h:1)/s?parseTime=true&tsl=true", "u:p@tcp(h:1)/s?tls=maybe", "u:p@tcp(h:1)/s?parseTime=yes",
                         "u:p@tcp(h:1)/s?readTimeout=0s", "u:p@tcp(h:1)/s?timeout=25h"};
    for (const char* dsn : bad) {
        auto s = database::parseConnectionString(dsn);
        EXPECT_FALSE(s) << dsn;
        if (!s) {
            // Searches for the password with its delimiters, since a lone "p" would also match
            // ordinary words of the message.
            EXPECT_EQ(s.error().message.find(":p@"), std::string::npos) << "error text must not echo the password";
        }
    }
}

// For tests that choose pools through environment variables. Members are destroyed in reverse
// order, so pools goes first and env puts the variables back after it.
class PoolSelection : public ::testing::Test {
protected:
    EnvGuard env;
    testsupport::FreshPools pools;
};

TEST_F(PoolSelection, MissingVariableIsNamedInOrder) {
    env.set("BRAMLOT_DB_PASS", "").unset("BRAMLOT_DB_USER").unset("BRAMLOT_DB_URL").unset("BRAMLOT_DB_SCHEMA");
    auto db = database::GetDB(false);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "enviroment variable BRAMLOT_DB_PASS is not set");

    // With the password in place the same call gets as far as the user. The variables are read
    // again on the second call, so the earlier failure was not kept.
    env.set("BRAMLOT_DB_PASS", "secret");
    db = database::GetDB(false);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "enviroment variable BRAMLOT_DB_USER is not set");
}

TEST_F(PoolSelection, ReadOnlyFallsBackToMainAndLogsEveryTime) {
    // The address is never contacted in this test: GetDB builds a pool without connecting.
    env.set("BRAMLOT_DB_PASS", "p").set("BRAMLOT_DB_USER", "u").set("BRAMLOT_DB_URL", "tcp(127.0.0.1:1)").set("BRAMLOT_DB_SCHEMA", "s");
    for (const char* v : {"BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA"}) env.unset(v);
    LogCapture logs;
    auto main = database::GetDB(false);
    ASSERT_TRUE(main);
    for (int i = 0; i < 2; ++i) {
        auto db = database::GetDB(true);
        ASSERT_TRUE(db);
        // Compares pointers: the read request gets the main pool itself, not a second pool with
        // the same settings.
        EXPECT_EQ(db->get(), main->get());
    }
    EXPECT_EQ(logs.count("Error getting read DB, falling back to main. Error enviroment variable BRAMLOT_READ_DB_PASS is not set\n"), 2u);
}

TEST_F(PoolSelection, ReadOnlyWithNothingSetReportsTheMainError) {
    for (const char* v : {"BRAMLOT_DB_PASS", "BRAMLOT_DB_USER", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA", "BRAMLOT_READ_DB_PASS",
                          "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA"}) {
        env.unset(v);
    }
    LogCapture logs;
    auto db = database::GetDB(true);
    ASSERT_FALSE(db);
    // With both lookups failing, the caller gets the main pool's error; the read pool's goes to
    // the log alone.
    EXPECT_EQ(db.error().message, "enviroment variable BRAMLOT_DB_PASS is not set");
    EXPECT_TRUE(logs.contains("Error getting read DB, falling back to main."));
}

TEST_F(PoolSelection, MalformedUrlIsRejectedAtOpeningUntilCorrected) {
    // The URL lacks its closing parenthesis. Asking twice shows that the failure repeats with the
    // same reason.
    env.set("BRAMLOT_DB_PASS", "p").set("BRAMLOT_DB_USER", "u").set("BRAMLOT_DB_URL", "tcp(127.0.0.1:1").set("BRAMLOT_DB_SCHEMA", "s");
    for (int i = 0; i < 2; ++i) {
        auto db = database::GetDB(false);
        ASSERT_FALSE(db);
        EXPECT_NE(db.error().message.find("missing closing brace"), std::string::npos);
    }
    // No new FreshPools here: correcting the variable is enough, because a failed opening leaves
    // nothing behind that blocks the next one.
    env.set("BRAMLOT_DB_URL", "tcp(127.0.0.1:1)");
    EXPECT_TRUE(database::GetDB(false));
}

TEST_F(PoolSelection, UnreachableServerOpensButFailsThePing) {
    env.set("BRAMLOT_DB_PASS", "p").set("BRAMLOT_DB_USER", "u").set("BRAMLOT_DB_URL", "tcp(127.0.0.1:1)").set("BRAMLOT_DB_SCHEMA", "s");
    // Opening makes no connection, so a dead address shows up at the ping at the earliest.
    EXPECT_TRUE(database::GetDB(false));
    auto st = database::CheckDatabaseConnection();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.find("p@"), std::string::npos);
}

// Runs each test on a freshly made t_db_layer, using the shared test pool. The table has one
// nullable column for each kind of value that the layer converts.
class Statements : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        db = testsupport::db();
        ASSERT_TRUE(db);
        // Clears away a table left by a run that ended before its TearDown.
        testsupport::execOrFail("DROP TABLE IF EXISTS t_db_layer");
        testsupport::execOrFail(
            "CREATE TABLE t_db_layer (id BIGINT AUTO_INCREMENT PRIMARY KEY, n BIGINT NULL, d DOUBLE NULL, s MEDIUMTEXT NULL, "
            "b TINYINT NULL, t DATETIME(6) NULL, u VARCHAR(20) NULL, UNIQUE KEY (u))");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early, and db is still null then.
        if (db) testsupport::execOrFail("DROP TABLE IF EXISTS t_db_layer");
    }
    std::shared_ptr<database::DB> db;
};

TEST_F(Statements, ValuesRoundTripWithNulls) {
    // The microseconds need the DATETIME(6) column; a plain DATETIME would drop them and the
    // comparison below would fail.
    auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + 17h + 5min + 9s + 123456us;
    // Longer than the 65535 bytes of a TEXT column, so it needs MEDIUMTEXT and a result buffer
    // that grows.
    std::string longText(70000, 'x');
    // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
    // would change it. 0.25 is exact in binary and can be compared with ==.
    auto r = db->exec("INSERT INTO t_db_layer (n, d, s, b, t, u) VALUES (?, ?, ?, ?, ?, ?)",
                      {Param(int64_t{-9007199254740993}), Param(0.25), Param(longText), Param(true), Param(when), Param(Null{})});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->rowsAffected, 1);
    EXPECT_GT(r->lastInsertId, 0);

    int64_t n = 0;
    double d = 0;
    std::string s;
    bool b = false;
    database::TimePoint t;
    // Starts with a value, so the check for an empty optional proves that scanning NULL cleared
    // it.
    std::optional<std::string> u = "x";
    auto st = db->queryRow("SELECT n, d, s, b, t, u FROM t_db_layer WHERE id = ?", {Param(r->lastInsertId)}).scan(n, d, s, b, t, u);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(n, -9007199254740993);
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(s, longText);
    EXPECT_TRUE(b);
    EXPECT_EQ(t, when);  // written and read as UTC
    EXPECT_FALSE(u);

    // The server agrees that the stored time is UTC.
    std::string text;
    // The server formats the time itself, so an error made both in writing and in reading, which
    // the round trip would hide, shows up here.
    ASSERT_TRUE(db->queryRow("SELECT DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s') FROM t_db_layer").scan(text));
    EXPECT_EQ(text, "2026-01-31 17:05:09");

    // NULL into a plain value is a scan error, not a silent zero.
    int64_t plain = 0;
    auto bad = db->queryRow("SELECT u FROM t_db_layer").scan(plain);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("converting NULL to int64 is unsupported"), std::string::npos);
}

TEST_F(Statements, DistinguishedErrors) {
    int64_t n = 0;
    // queryRow has no result of its own to check: a missing row is reported by scan.
    auto none = db->queryRow("SELECT n FROM t_db_layer WHERE id = ?", {Param(int64_t{424242})}).scan(n);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(common::ErrorKind::NoRows));
    EXPECT_EQ(none.error().message, "sql: no rows in result set");

    ASSERT_TRUE(db->exec("INSERT INTO t_db_layer (u) VALUES (?)", {Param(std::string("dup"))}));
    // The unique key on u refuses the second row. The error has a kind of its own, so callers need
    // not search the message.
    auto dup = db->exec("INSERT INTO t_db_layer (u) VALUES (?)", {Param(std::string("dup"))});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(common::ErrorKind::DuplicateKey));
    EXPECT_NE(dup.error().message.find("Duplicate entry"), std::string::npos);

    // A parameter is never SQL.
    std::string hostile = "x'); DROP TABLE t_db_layer; --";
    ASSERT_TRUE(db->exec("INSERT INTO t_db_layer (s) VALUES (?)", {Param(hostile)}));
    std::string back;
    // Passing the text again in the WHERE clause covers parameters in reads as well, and the row
    // found shows that the table still exists.
    ASSERT_TRUE(db->queryRow("SELECT s FROM t_db_layer WHERE s = ?", {Param(hostile)}).scan(back));
    EXPECT_EQ(back, hostile);
}

TEST_F(Statements, TransactionsRollBackUnlessCommitted) {
    {
        // The inner block ends the transaction's life: its destructor must roll back the row
        // 'gone'.
        auto tx = db->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec("INSERT INTO t_db_layer (u) VALUES ('gone')"));
    }  // destroyed without commit
    {
        auto tx = database::GetTx();
        ASSERT_TRUE(tx) << tx.error().message;
        ASSERT_TRUE(tx->exec("INSERT INTO t_db_layer (u) VALUES ('kept')"));
        ASSERT_TRUE(tx->commit());
        // A finished transaction refuses a second ending with an error, and the committed row
        // stays.
        auto again = tx->rollback();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "sql: transaction has already been committed or rolled back");
    }
    // Read through the pool after both transactions have ended, so only committed rows can appear.
    auto rows = db->query("SELECT u FROM t_db_layer ORDER BY id");
    ASSERT_TRUE(rows);
    std::vector<std::string> seen;
    while (rows->next()) {
        std::string u;
        ASSERT_TRUE(rows->scan(u));
        seen.push_back(u);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

TEST_F(Statements, CallersWaitForAFreeConnectionAtTheLimit) {
    // A pool of two: three one-second sleeps need two rounds.
    auto settingsDb = database::openPool(
        fmt::format("{}:{}@{}/{}", common::getEnv("BRAMLOT_DB_USER"), common::getEnv("BRAMLOT_DB_PASS"),
                    common::getEnv("BRAMLOT_DB_URL"), common::getEnv("BRAMLOT_DB_SCHEMA")),
        {2, 2, std::chrono::seconds(180)});
    ASSERT_TRUE(settingsDb);
    // The tasks capture this shared_ptr by value, so each one keeps the pool alive while it runs.
    auto small = *settingsDb;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 3; ++i) {
        // launch::async forces separate threads; a deferred task would run inside get(), one after
        // the other, and the pool would never be full.
        runs.push_back(std::async(std::launch::async, [small]() -> bool {
            auto r = small->query("SELECT SLEEP(0.5)");
            return r.has_value();
        }));
    }
    for (auto& r : runs) EXPECT_TRUE(r.get());
    auto took = std::chrono::steady_clock::now() - start;
    // Each query sleeps 0.5 s. Two run at once, and the third starts when a connection comes free,
    // so the end is at about 1.0 s. Without a limit it would take about 0.5 s, and one at a time
    // 1.5 s; the two bounds exclude both.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1450ms);
}

namespace {
// Opens a pool of one connection, so successive statements of a test meet the same server session.
// params is appended to the schema variable's value; a caller that starts it with '&' relies on
// that value already holding a '?'. Returns null after recording a failure, so callers assert the
// pointer before use.
std::shared_ptr<database::DB> smallPool(std::string_view params = "") {
    auto db = database::openPool(fmt::format("{}:{}@{}/{}{}", common::getEnv("BRAMLOT_DB_USER"), common::getEnv("BRAMLOT_DB_PASS"),
                                             common::getEnv("BRAMLOT_DB_URL"), common::getEnv("BRAMLOT_DB_SCHEMA"), params),
                                 {1, 1, std::chrono::seconds(180)});
    EXPECT_TRUE(db);
    return db ? *db : nullptr;
}

// Returns the server's id for the connection that ran the query, as KILL CONNECTION needs it. With
// a pool of one this is also the connection the next statement takes. If the query fails, the
// failure is recorded and the id stays 0.
int64_t connectionID(database::DB& db) {
    int64_t id = 0;
    EXPECT_TRUE(db.queryRow("SELECT CONNECTION_ID()").scan(id));
    return id;
}
}  // namespace

// A pooled connection that the server closed (restart, failover, idle
// time-out) costs no request: one idle for a while is checked before use,
// and a read fails over to a fresh connection once.
TEST_F(Statements, ConnectionsTheServerClosedCostNoRequest) {
    auto small = smallPool();
    ASSERT_TRUE(small);
    ASSERT_TRUE(small->exec("INSERT INTO t_db_layer (n) VALUES (0)"));  // prepared on the pooled connection
    // Affects this one session, which is the pool's only connection; the sleep of 2.5 s is well
    // past its limit of 1 s.
    ASSERT_TRUE(small->exec("SET SESSION wait_timeout = 1"));
    std::this_thread::sleep_for(2500ms);  // the server has closed it
    // An insert is not a read, so no second run rescues it: the idle connection has to be checked
    // and replaced before the statement is sent.
    auto ins = small->exec("INSERT INTO t_db_layer (n) VALUES (1)");
    EXPECT_TRUE(ins) << ins.error().message;

    // Cut while the server works on a read: the read runs again.
    int64_t id = connectionID(*small);
    auto read = std::async(std::launch::async, [&] { return small->query("SELECT SLEEP(0.5), COUNT(*) FROM t_db_layer"); });
    // Puts the kill inside the query's sleep of 0.5 s, when the statement has reached the server
    // but not finished.
    std::this_thread::sleep_for(200ms);
    // Sent from outside this pool, whose single connection is busy with the read.
    testsupport::execOrFail("KILL CONNECTION " + std::to_string(id));
    auto rows = read.get();
    ASSERT_TRUE(rows) << rows.error().message;
    int64_t slept = -1, n = 0;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(slept, n));
    // The rows with n = 0 and n = 1: the repeated read gives a complete result, and each insert
    // was stored once.
    EXPECT_EQ(n, 2);
}

// The test command's MariaDB, frozen (SIGSTOP): a statement fails once the
// read deadline has passed and is not tried again.
TEST_F(Statements, AFrozenServerFailsStatementsInTime) {
    auto small = smallPool("&readTimeout=1s&writeTimeout=1s");
    ASSERT_TRUE(small);
    // Opens the connection before the freeze, so the next query waits for an answer and not for a
    // new connection.
    ASSERT_TRUE(small->query("SELECT 1"));
    testsupport::FrozenProcess frozen("VELKARO_TEST_DB_PIDFILE");
    if (!frozen.ok()) GTEST_SKIP() << "VELKARO_TEST_DB_PIDFILE is set by scripts/test.sh";
    auto start = std::chrono::steady_clock::now();
    auto r = small->query("SELECT 2");
    auto took = std::chrono::steady_clock::now() - start;
    // Before the checks, since the last one needs a running server again.
    frozen.thaw();
    EXPECT_FALSE(r);
    // One read deadline of 1 s with some tolerance. A second try would bring the total to about 2
    // s, over the upper bound.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1900ms);
    // The timed-out connection must not block the pool, which has room for only one.
    EXPECT_TRUE(small->query("SELECT 3"));
}

// A statement that lost to a concurrent transaction is told apart: the
// caller may answer as for a concurrent repeat, or try again.
TEST_F(Statements, LockConflictsAreDistinguished) {
    ASSERT_TRUE(db->exec("INSERT INTO t_db_layer (id, n) VALUES (1, 0), (2, 0)"));
    // Each update locks its row until the transaction ends, which is what the two conflicts below
    // are built on.
    auto lock = [](database::Tx& tx, int64_t id) { return tx.exec("UPDATE t_db_layer SET n = n + 1 WHERE id = ?", {Param(id)}); };

    // Two transactions, each waiting for the row the other holds: the
    // database makes one give way, whichever asked last.
    auto a = db->begin(), b = db->begin();
    ASSERT_TRUE(a && b);
    // Both first locks are taken without waiting, before any thread starts. The crossed requests
    // that follow then form a cycle whatever their timing.
    ASSERT_TRUE(lock(*a, 1));
    ASSERT_TRUE(lock(*b, 2));
    // Each of these calls can block until the other transaction gives way, so each needs its own
    // thread.
    auto first = std::async(std::launch::async, [&] { return lock(*a, 2); });
    auto second = std::async(std::launch::async, [&] { return lock(*b, 1); });
    std::vector<common::Result<database::ExecResult>> outcomes;
    outcomes.push_back(first.get());
    outcomes.push_back(second.get());
    int conflicts = 0;
    for (auto& r : outcomes) {
        // The transaction that got its second lock; its update succeeded.
        if (r) continue;
        EXPECT_TRUE(r.error().is(common::ErrorKind::Conflict)) << r.error().message;
        EXPECT_NE(r.error().message.find("Error 1213"), std::string::npos) << r.error().message;
        ++conflicts;
    }
    // Exactly one gives way: with none there was no deadlock, and with two the winner's work would
    // be lost too.
    EXPECT_EQ(conflicts, 1);
    // Must succeed for the loser as well, although the server has already undone its work. It also
    // releases rows 1 and 2 for the next part.
    ASSERT_TRUE(a->rollback());
    ASSERT_TRUE(b->rollback());

    // A lock held longer than the waiter's lock wait time-out.
    auto holder = db->begin(), waiter = db->begin();
    ASSERT_TRUE(holder && waiter);
    ASSERT_TRUE(lock(*holder, 1));
    // Set on the waiter's own connection, to make the wait one second long.
    ASSERT_TRUE(waiter->exec("SET SESSION innodb_lock_wait_timeout = 1"));
    // Runs on this thread: the holder need not do anything, and the wait ends by its time-out.
    auto waited = lock(*waiter, 1);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().is(common::ErrorKind::Conflict)) << waited.error().message;
    EXPECT_NE(waited.error().message.find("Error 1205"), std::string::npos) << waited.error().message;
    (void)waiter->exec("SET SESSION innodb_lock_wait_timeout = DEFAULT");
}

// The read pool on the test command's MariaDB and the main pool on its TLS
// MariaDB, two servers told apart by @@port; DB_READ_FALLBACK_FOR short.
class ReadFallback : public ::testing::Test {
protected:
    // Points the main pool at the TLS server and the read pool at the plain one. The test
    // environment has the plain server as its main database, so its URL must be saved before
    // BRAMLOT_DB_URL is overwritten.
    void SetUp() override {
        std::string tlsAddr = common::getEnv("VELKARO_TEST_DB_TLS_ADDR"), ca = common::getEnv("VELKARO_TEST_DB_TLS_CA");
        if (tlsAddr.empty() || !testsupport::haveDatabase()) GTEST_SKIP() << "needs the two MariaDB servers of scripts/test.sh";
        readUrl = common::getEnv("BRAMLOT_DB_URL");
        readPort = std::stoll(readUrl.substr(readUrl.rfind(':') + 1));
        mainPort = std::stoll(tlsAddr.substr(tlsAddr.rfind(':') + 1));
        // The connection parameters travel in the schema variable, since the schema comes last in
        // the connection string.
        env.set("BRAMLOT_DB_URL", "tcp(" + tlsAddr + ")").set("BRAMLOT_DB_SCHEMA", "velkaro_test?parseTime=true&tls=true");
        env.set("BRAMLOT_DB_TLS_CA", ca);
        env.set("BRAMLOT_READ_DB_USER", common::getEnv("BRAMLOT_DB_USER")).set("BRAMLOT_READ_DB_PASS", common::getEnv("BRAMLOT_DB_PASS"));
        // The short time-outs set the pace of the tests below: a read that waits for a frozen
        // replica gives up after 1 s.
        env.set("BRAMLOT_READ_DB_URL", readUrl)
            .set("BRAMLOT_READ_DB_SCHEMA", "velkaro_test?parseTime=true&readTimeout=1s&writeTimeout=1s&timeout=1s");
        env.set("DB_READ_FALLBACK_FOR", "2s");
    }

    // The port of the server that answered one read of the read pool, and
    // how long the read took.
    struct Answer {
        int64_t port = 0;
        std::chrono::steady_clock::duration took;
        std::string error;
    };
    // Goes the way of an ordinary caller, GetDB and then one statement, and times both together. A
    // failure of either step ends up in error. Being static, it can be handed to std::async
    // without the fixture.
    static Answer read() {
        Answer a;
        auto start = std::chrono::steady_clock::now();
        auto db = database::GetDB(true);
        if (!db) {
            a.error = db.error().message;
        } else if (auto st = (*db)->queryRow("SELECT @@port").scan(a.port); !st) {
            a.error = st.error().message;
        }
        a.took = std::chrono::steady_clock::now() - start;
        return a;
    }
    // Asks the current pools through their metrics, so the state is checked independently of the
    // log lines.
    static bool setAside() {
        metrics::Gauges g;
        common::Current<database::Pools>::get()->countConnections(g);
        return g.readFallback;
    }

    EnvGuard env;
    std::string readUrl;
    int64_t readPort = 0, mainPort = 0;
};

// The replica frozen (SIGSTOP): the reads in flight and those starting then
// are answered by the main pool after one read time-out (1 s), the later
// ones at once; the read pool stays aside while the replica is frozen, and
// once it is resumed it is used again within the cool-down (2 s).
TEST_F(ReadFallback, AFrozenReplicaCostsOneTimeOutThenThePrimaryAnswers) {
    // Created after SetUp has set the variables, so both pools open with the two servers'
    // settings.
    testsupport::FreshPools pools;
    // Shows that the replica answers while healthy, and leaves one open connection in the read
    // pool for the freeze to catch.
    auto before = read();
    ASSERT_EQ(before.error, "");
    ASSERT_EQ(before.port, readPort);
    LogCapture logs;
    testsupport::FrozenProcess frozen("VELKARO_TEST_DB_PIDFILE");
    if (!frozen.ok()) GTEST_SKIP() << "VELKARO_TEST_DB_PIDFILE is set by scripts/test.sh";

    // One on the pooled connection, the others on new ones that never get
    // the server's greeting.
    std::vector<std::future<Answer>> first;
    // Started together, so that they meet the frozen replica before the pool is set aside.
    for (int i = 0; i < 4; ++i) first.push_back(std::async(std::launch::async, read));
    for (auto& f : first) {
        Answer a = f.get();
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.port, mainPort);
        // Room for one time-out of 1 s and the read on the main pool, but not for two time-outs in
        // a row.
        EXPECT_LT(a.took, 1900ms);
    }
    // Four reads may fail at the same moment, yet setting the pool aside is logged once.
    EXPECT_EQ(logs.count("Read pool set aside for 2s, reads go to the main pool until it answers again. Error "), 1u) << logs.all();
    EXPECT_TRUE(setAside());

    // Past the cool-down, still frozen: the probe keeps the pool aside and
    // no read waits for the replica.
    auto frozenUntil = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < frozenUntil) {
        Answer a = read();
        EXPECT_EQ(a.port, mainPort) << a.error;
        // Half of the read time-out: a read that waited for the replica would take at least 1 s
        // and fail here.
        EXPECT_LT(a.took, 500ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(setAside());

    frozen.thaw();
    auto thawed = std::chrono::steady_clock::now();
    Answer back;
    // The limit of 5 s only ends the loop if the replica never returns; the real requirement is
    // the 2 s checked below. Until then the main pool must answer each read.
    while (std::chrono::steady_clock::now() - thawed < 5s) {
        back = read();
        if (back.port == readPort) break;
        EXPECT_EQ(back.port, mainPort) << back.error;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(back.port, readPort);
    EXPECT_LT(std::chrono::steady_clock::now() - thawed, 2s) << "the replica is used again within the cool-down";
    EXPECT_FALSE(setAside());
    EXPECT_EQ(logs.count("Read pool answers again, reads use it again\n"), 1u) << logs.all();
    // Still one for the whole test: the probes that failed in between did not log it again.
    EXPECT_EQ(logs.count("Read pool set aside"), 1u) << logs.all();
}

// Only a replica that cannot answer is set aside: a refused connection is
// one, wrong credentials or a failing statement are the caller's to see.
TEST_F(ReadFallback, OnlyConnectionFailuresGoToThePrimary) {
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        const char* sql;
        // Also tells whether the statement succeeds, since in the other cases the caller gets the
        // error.
        bool toPrimary;
    };
    // Only the first replica cannot be reached. In the last case the variable gets the value it
    // already has, because there the SQL alone makes the difference.
    const Case cases[] = {
        {"refused", "BRAMLOT_READ_DB_URL", "tcp(127.0.0.1:1)", "SELECT @@port", true},
        {"wrong password", "BRAMLOT_READ_DB_PASS", "not-the-password", "SELECT @@port", false},
        {"a statement the server refuses", "DB_READ_FALLBACK_FOR", "2s", "SELECT @@port FROM no_such_table", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A guard for each turn, so one case's setting is gone before the next begins.
        EnvGuard one;
        one.set(c.variable, c.value);
        // Made after the variable is set, so the pools of this turn are opened with it.
        testsupport::FreshPools pools;
        LogCapture logs;
        auto start = std::chrono::steady_clock::now();
        auto db = database::GetDB(true);
        // Holds for the refused address too: the connection is tried by the statement, and the
        // move to the main pool happens there.
        ASSERT_TRUE(db);
        int64_t port = 0;
        auto st = (*db)->queryRow(c.sql).scan(port);
        // Below the time-out of 1 s: none of these failures may be found by waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
        EXPECT_EQ(st.has_value(), c.toPrimary) << (st ? "" : st.error().message);
        if (st) {
            EXPECT_EQ(port, mainPort);
        }
        EXPECT_EQ(setAside(), c.toPrimary);
        EXPECT_EQ(logs.contains("Read pool set aside"), c.toPrimary) << logs.all();
    }
}

// The length limits checked before storing are the columns' real sizes.
TEST(ColumnLimits, MatchTheSchema) {
    REQUIRE_DATABASE();
    // Walks the code's own table of limits, so a limit added there is checked without changing
    // this test.
    for (const auto& l : database::columnLimits()) {
        SCOPED_TRACE(fmt::format("{}.{}", l.table, l.column));
        int64_t size = 0;
        std::string type;
        // CHARACTER_MAXIMUM_LENGTH counts characters, not bytes, as maxChars does. An entry that
        // names no existing column finds no row and fails at the assertion.
        auto st = testsupport::db()
                      ->queryRow("SELECT CHARACTER_MAXIMUM_LENGTH, DATA_TYPE FROM information_schema.COLUMNS WHERE "
                                 "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                                 {std::string(l.table), std::string(l.column)})
                      .scan(size, type);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(type, "varchar");
        EXPECT_EQ(static_cast<size_t>(size), l.maxChars);
    }
    // A column without a listed limit is refused, so a misspelt name does not pass as unlimited.
    EXPECT_FALSE(database::checkLength("quote_requests", "no_such_column", "", "x"));
}

// TLS to a MariaDB that takes TLS connections only (require_secure_transport),
// whose certificate names "localhost" alone and comes from a throwaway CA;
// and to the plain test server.
TEST(DatabaseTls, VerifiesTheServerAndNeverFallsBackToPlainText) {
    std::string tlsAddr = common::getEnv("VELKARO_TEST_DB_TLS_ADDR"), ca = common::getEnv("VELKARO_TEST_DB_TLS_CA");
    if (tlsAddr.empty() || !testsupport::haveDatabase()) GTEST_SKIP() << "needs the TLS MariaDB of scripts/test.sh";
    std::string port = tlsAddr.substr(tlsAddr.rfind(':') + 1);
    std::string plainUrl = common::getEnv("BRAMLOT_DB_URL");
    struct Case {
        const char* name;
        std::string url;
        const char* tls;   // the tls parameter, "" for none
        std::string caFile;
        const char* fails;  // nullptr: connects; otherwise part of the error
        bool encrypted;
    };
    // "true" demands a certificate that the CA signed and that names the host. "skip-verify"
    // accepts any certificate but still insists on TLS, so it fails on the plain server.
    // "preferred" is the one setting here that goes on unencrypted.
    const Case cases[] = {
        {"verified with the CA", "tcp(" + tlsAddr + ")", "true", ca, nullptr, true},
        {"host name not in the certificate", "tcp(127.0.0.1:" + port + ")", "true", ca, "certificate", false},
        {"CA not trusted (system roots)", "tcp(" + tlsAddr + ")", "true", "", "certificate", false},
        {"no TLS asked: the server refuses", "tcp(" + tlsAddr + ")", "", "", "Access denied", false},
        {"skip-verify: TLS, any certificate", "tcp(127.0.0.1:" + port + ")", "skip-verify", "", nullptr, true},
        {"preferred, server with TLS", "tcp(127.0.0.1:" + port + ")", "preferred", "", nullptr, true},
        {"tls=true, server without TLS", plainUrl, "true", ca, "server does not support it", false},
        {"skip-verify, server without TLS", plainUrl, "skip-verify", "", "the server does not offer it", false},
        {"preferred, server without TLS", plainUrl, "preferred", "", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dsn = fmt::format("{}:{}@{}/velkaro_test{}{}", common::getEnv("BRAMLOT_DB_USER"), common::getEnv("BRAMLOT_DB_PASS"), c.url,
                                      *c.tls ? "?tls=" : "", c.tls);
        // Opening succeeds in each case, since it does not connect yet; TLS and login failures
        // come from the first statement.
        auto db = database::openPool(dsn, {1, 1, std::chrono::seconds(180)}, c.caFile);
        ASSERT_TRUE(db) << db.error().message;
        std::string name, cipher;
        // The server's own view of the session: the cipher is empty on an unencrypted connection.
        auto st = (*db)->queryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").scan(name, cipher);
        if (c.fails) {
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().message.find(c.fails), std::string::npos) << st.error().message;
            continue;
        }
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(!cipher.empty(), c.encrypted) << cipher;
    }
}

// The pools take the CA from BRAMLOT_DB_TLS_CA / BRAMLOT_READ_DB_TLS_CA.
TEST(DatabaseTls, PoolsReadTheirCaSetting) {
    std::string tlsAddr = common::getEnv("VELKARO_TEST_DB_TLS_ADDR"), ca = common::getEnv("VELKARO_TEST_DB_TLS_CA");
    if (tlsAddr.empty() || !testsupport::haveDatabase()) GTEST_SKIP() << "needs the TLS MariaDB of scripts/test.sh";
    EnvGuard env;
    // Both pools get the same TLS server and user, each through its own set of variables.
    for (const char* prefix : {"BRAMLOT_DB_", "BRAMLOT_READ_DB_"}) {
        env.set(std::string(prefix) + "URL", "tcp(" + tlsAddr + ")").set(std::string(prefix) + "SCHEMA", "velkaro_test?parseTime=true&tls=true");
        env.set(std::string(prefix) + "TLS_CA", ca).set(std::string(prefix) + "USER", common::getEnv("BRAMLOT_DB_USER"));
        env.set(std::string(prefix) + "PASS", common::getEnv("BRAMLOT_DB_PASS"));
    }
    testsupport::FreshPools pools;
    for (bool readOnly : {false, true}) {
        auto db = database::GetDB(readOnly);
        ASSERT_TRUE(db);
        int64_t one = 0;
        EXPECT_TRUE((*db)->queryRow("SELECT 1").scan(one)) << readOnly;
    }
    // Without the CA the same settings fail: the CA setting was what made it work.
    env.set("BRAMLOT_DB_TLS_CA", "");
    // The pool opened above has already been verified with the CA, so the check needs a new one
    // that connects under the changed setting.
    testsupport::FreshPools fresh;
    EXPECT_FALSE(database::CheckDatabaseConnection());
}
