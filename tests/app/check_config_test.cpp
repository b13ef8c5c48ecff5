// The settings check: every problem reported at once, nothing secret shown.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/check_config.hpp"
#include "support/env_guard.hpp"

namespace {

// A complete, sound configuration.
const std::map<std::string, std::string>& goodSettings() {
    static const std::map<std::string, std::string> s = {
        {"port", "127.0.0.1:8080"},
        {"OPS_ADDR", "127.0.0.1:9090"},
        {"TRUSTED_PROXIES", "10.0.0.0/8, 192.0.2.7"},
        {"logToConsoleOnly", "true"},
        {"VELKARO_LOG_DIR", ""},
        {"BRAMLOT_DB_USER", "velkaro"},
        {"BRAMLOT_DB_PASS", "db-secret-1"},
        {"BRAMLOT_DB_URL", "tcp(127.0.0.1:3306)"},
        {"BRAMLOT_DB_SCHEMA", "velkaro?parseTime=true"},
        {"BRAMLOT_READ_DB_USER", ""},
        {"BRAMLOT_READ_DB_PASS", ""},
        {"BRAMLOT_READ_DB_URL", ""},
        {"BRAMLOT_READ_DB_SCHEMA", ""},
        {"redisAddr", "127.0.0.1:6379"},
        {"redisClusterAddrs", ""},
        {"redisDB", "0"},
        {"skipTLS", "TRUE"},
        {"BramlotSMTPHost", "smtp.example.com"},
        {"BramlotSMTPPort", "587"},
        {"BramlotSMTPUsername", "website@example.com"},
        {"BramlotSMTPPassword", "smtp-secret-2"},
        {"BramlotSMTPSenderAddress", ""},
        {"SALES_ALERT_ADDRESS", "sales@example.com"},
        {"INVOICE_NINJA_API_TOKEN", ""},
        {"INVOICE_NINJA_BASE_URL", ""},
        {"MAILCHIMP_API_KEY", ""},
        {"MAILCHIMP_LIST_ID", ""},
        {"MAILCHIMP_WEBHOOK_SECRET", ""},
        {"MAILCHIMP_API_BASE_URL", ""},
        {"ADMIN_API_SECRET", "  admin-secret-of-32-characters!!  "},
    };
    return s;
}

// Sets just the names in the map and leaves other variables alone, so a second call after
// goodSettings() changes a few values and keeps the rest. The later value for a name wins, so the
// sound settings must go first.
void apply(testsupport::EnvGuard& g, const std::map<std::string, std::string>& settings) {
    for (const auto& [k, v] : settings) g.set(k, v);
}

// One line per problem, warnings included. No problems give the empty string, so comparing with ""
// proves there are none and prints the unexpected ones on failure.
std::string problemsText(const std::vector<app::ConfigProblem>& problems) {
    std::string all;
    for (const auto& p : problems) all += p.setting + ": " + p.problem + "\n";
    return all;
}

}  // namespace

TEST(CheckConfig, SoundSettingsHaveNoProblems) {
    testsupport::EnvGuard g;
    apply(g, goodSettings());
    EXPECT_EQ(problemsText(app::CheckConfig()), "");

    // Optional features configured properly are sound too.
    g.set("redisAddr", "").set("redisClusterAddrs", "10.0.0.1:7000;[::1]:7001");
    g.set("BRAMLOT_READ_DB_USER", "reader").set("BRAMLOT_READ_DB_PASS", "x").set("BRAMLOT_READ_DB_URL", "unix(/run/mysqld/mysqld.sock)");
    g.set("BRAMLOT_READ_DB_SCHEMA", "velkaro");
    g.set("INVOICE_NINJA_API_TOKEN", "token").set("INVOICE_NINJA_BASE_URL", "https://invoicing.example.com/");
    g.set("MAILCHIMP_API_KEY", "abc-us19").set("MAILCHIMP_LIST_ID", "list").set("MAILCHIMP_WEBHOOK_SECRET", "hook");
    g.set("logToConsoleOnly", "").set("VELKARO_LOG_DIR", ::testing::TempDir() + "velkaro-logs/sub");
    EXPECT_EQ(problemsText(app::CheckConfig()), "");
}

TEST(CheckConfig, ReportsEveryBadSettingAtOnce) {
    testsupport::EnvGuard g;
    apply(g, goodSettings());
    // Some entries are faults only through what is left out: the read pool gets a URL but no user,
    // password or schema, and MAILCHIMP_API_KEY comes without a list or webhook secret.
    // /etc/hostname is ordinarily a file on Linux, so no directory can exist below it.
    const std::map<std::string, std::string> bad = {
        {"port", "8080"},
        {"TRUSTED_PROXIES", "10.0.0.0/8, proxy.local"},
        {"logToConsoleOnly", "yes"},
        {"VELKARO_LOG_DIR", "/etc/hostname/logs"},
        {"BRAMLOT_DB_PASS", ""},
        {"BRAMLOT_READ_DB_URL", "tcp(127.0.0.1:3306)"},
        {"redisDB", "one"},
        {"skipTLS", "no way"},
        {"redisAddr", "127.0.0.1"},
        {"BramlotSMTPHost", ""},
        {"BramlotSMTPPort", "smtp"},
        {"SALES_ALERT_ADDRESS", "sales"},
        {"INVOICE_NINJA_API_TOKEN", "ninja-token-3"},
        {"INVOICE_NINJA_BASE_URL", "invoicing.example.com"},
        {"MAILCHIMP_API_KEY", "mailchimpkey4"},
        {"MAILCHIMP_API_BASE_URL", "ftp://mailchimp.local"},
        {"ADMIN_API_SECRET", "short-secret-5"},
    };
    apply(g, bad);

    struct Expected {
        const char* setting;
        const char* text;
    };
    // The setting named here need not be one changed above: BRAMLOT_READ_DB_URL on its own is
    // reported under BRAMLOT_READ_DB_USER, and the Mailchimp key brings up the two empty settings
    // that go with it.
    const Expected expected[] = {
        {"port", "missing port in address"},
        {"TRUSTED_PROXIES", "invalid trusted proxy \"proxy.local\""},
        {"logToConsoleOnly", "\"yes\" is not a boolean"},
        {"VELKARO_LOG_DIR", "is not a directory"},
        {"BRAMLOT_DB_PASS", "not set"},
        {"BRAMLOT_READ_DB_USER", "falls back to the main pool"},
        {"redisDB", "\"one\" is not a whole number"},
        {"skipTLS", "\"no way\" is not a boolean"},
        {"redisAddr", "missing port"},
        {"BramlotSMTPHost", "not set"},
        {"BramlotSMTPPort", "\"smtp\" is not a whole number"},
        {"SALES_ALERT_ADDRESS", "not an e-mail address"},
        {"INVOICE_NINJA_BASE_URL", "not an absolute URL"},
        {"MAILCHIMP_LIST_ID", "not set"},
        {"MAILCHIMP_API_KEY", "no data-centre suffix"},
        {"MAILCHIMP_WEBHOOK_SECRET", "not set"},
        {"MAILCHIMP_API_BASE_URL", "not an http or https URL"},
        {"ADMIN_API_SECRET", "shorter than 16 bytes"},
    };
    auto problems = app::CheckConfig();
    std::string all = problemsText(problems);
    // Each expected problem may be anywhere in the list, so the order of the report is free and
    // further problems do not fail the test. The setting must match in full, the text only in
    // part.
    for (const auto& e : expected) {
        bool found = false;
        for (const auto& p : problems) found = found || (p.setting == e.setting && p.problem.find(e.text) != std::string::npos);
        EXPECT_TRUE(found) << e.setting << " / " << e.text << "\n" << all;
    }
    // Problem texts quote bad values such as "yes" or "one", but a secret must not show even when
    // it is the faulty value itself, as mailchimpkey4 and short-secret-5 are here.
    for (const char* secret : {"db-secret-1", "smtp-secret-2", "ninja-token-3", "mailchimpkey4", "short-secret-5"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// Each bad value gives exactly one line, and says whether it stops the start.
TEST(CheckConfig, EachBadValueIsOneLine) {
    testsupport::EnvGuard g;
    apply(g, goodSettings());
    const std::string readable = "/etc/os-release";  // any readable file stands in for a CA file
    // The name that is set and the setting the problem is filed under differ when two settings are
    // checked as one DSN, as BRAMLOT_DB_URL and BRAMLOT_DB_SCHEMA are. With setting as nullptr,
    // text and stopsStart are not looked at.
    struct Case {
        const char* name;
        std::string value;
        const char* setting;  // nullptr: no problem
        const char* text;
        bool stopsStart;
    };
    const Case cases[] = {
        {"ADMIN_API_SECRET", "", "ADMIN_API_SECRET", "not set", false},
        {"ADMIN_API_SECRET", "  123456789012345  ", "ADMIN_API_SECRET", "shorter than 16 bytes", false},
        {"ADMIN_API_SECRET", "1234567890123456", nullptr, nullptr, false},
        {"ADMIN_API_SECRET", "ZBEEZLOH-BHZ-WL-VAXLJ", "ADMIN_API_SECRET", "placeholder", false},
        {"ADMIN_TOKENS_FILE", "/no/such/tokens", "ADMIN_TOKENS_FILE", "/no/such/tokens: cannot be read", false},
        {"ADMIN_TOKENS_FILE", readable, "ADMIN_TOKENS_FILE", "line 1: ", false},
        {"ADMIN_TOKENS_FILE", "/dev/null", nullptr, nullptr, false},
        {"BRAMLOT_DB_URL", "tcp(127.0.0.1:70000)", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "invalid port", false},
        {"BRAMLOT_DB_URL", "mysql.example.com:3306", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "unknown network", false},
        {"BRAMLOT_DB_SCHEMA", "velkaro?loc=Mars", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "unsupported time zone", true},
        {"BRAMLOT_DB_SCHEMA", "velkaro?parseTime=true&tsl=true", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "unknown parameter \"tsl\"", true},
        {"BRAMLOT_DB_SCHEMA", "velkaro?tls=yes", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "invalid tls", true},
        {"BRAMLOT_DB_SCHEMA", "velkaro?readTimeout=0s", "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA", "invalid readTimeout", true},
        {"BRAMLOT_DB_SCHEMA", "velkaro?tls=skip-verify&timeout=5s", nullptr, nullptr, false},
        {"BRAMLOT_DB_PASS", "change-me", "BRAMLOT_DB_PASS", "placeholder", true},
        {"BramlotSMTPPassword", "CHANGEME", "BramlotSMTPPassword", "placeholder", true},
        {"redisPass", "Change_Me", "redisPass", "placeholder", true},
        {"BRAMLOT_DB_TLS_CA", "/no/such/ca.pem", "BRAMLOT_DB_TLS_CA", "not a readable file", true},
        {"BRAMLOT_DB_TLS_CA", readable, "BRAMLOT_DB_TLS_CA", "does not ask for tls=true", true},
        {"BRAMLOT_READ_DB_TLS_CA", "/tmp", "BRAMLOT_READ_DB_TLS_CA", "not a readable file", true},
        {"REDIS_TLS_CA", readable, "REDIS_TLS_CA", "skipTLS turns TLS off", true},
        {"redisDB", "-1", "redisDB", "out of range", true},
        {"redisAddr", ":6379", "redisAddr", "missing host", true},
        {"redisClusterAddrs", "10.0.0.1:7000;10.0.0.2", "redisClusterAddrs", "missing port", true},
        {"BramlotSMTPPort", "70000", "BramlotSMTPPort", "out of range: from 1 to 65535", true},
        {"BramlotSMTPPort", "", "BramlotSMTPPort", "not set: it is required", true},
        {"HTTP_MAX_CONNECTIONS", "lots", "HTTP_MAX_CONNECTIONS", "\"lots\" is not a whole number", true},
        {"HTTP_MAX_CONNECTIONS", "-5", "HTTP_MAX_CONNECTIONS", "out of range", true},
        {"HTTP_MAX_CONNECTIONS", "0", "HTTP_MAX_CONNECTIONS", "out of range", true},
        {"HTTP_MAX_CONNECTIONS", "", nullptr, nullptr, false},
        {"REDIS_COMMAND_TIMEOUT", "abc", "REDIS_COMMAND_TIMEOUT", "is not a duration", true},
        {"REDIS_COMMAND_TIMEOUT", "-1s", "REDIS_COMMAND_TIMEOUT", "is not a duration", true},
        {"REDIS_COMMAND_TIMEOUT", "0s", "REDIS_COMMAND_TIMEOUT", "out of range: from 1ms to 10m", true},
        {"REDIS_COMMAND_TIMEOUT", "250ms", nullptr, nullptr, false},
        {"DB_READ_FALLBACK_FOR", "500ms", "DB_READ_FALLBACK_FOR", "out of range: at least 1s", true},
        {"DB_READ_FALLBACK_FOR", "1m30s", nullptr, nullptr, false},
        {"FOLLOWUP_LEASE", "10", "FOLLOWUP_LEASE", "is not a duration", true},
        {"FOLLOWUP_LEASE", "90s", "FOLLOWUP_LEASE", "out of range: at least 2m", true},
        {"FOLLOWUP_LEASE", "2m", nullptr, nullptr, false},
        {"MIGRATE_ON_START", "yes", "MIGRATE_ON_START", "\"yes\" is not a boolean", true},
        {"MIGRATE_ON_START", "true", nullptr, nullptr, false},
        {"FOLLOWUP_PASS_EVERY", "500ms", "FOLLOWUP_PASS_EVERY", "out of range: at least 1s", true},
        {"FOLLOWUP_RETRY_MIN", "2h", "FOLLOWUP_RETRY_MIN", "longer than FOLLOWUP_RETRY_MAX", true},
        {"port", "", nullptr, nullptr, false},
        {"OPS_ADDR", "", nullptr, nullptr, false},
        {"OPS_ADDR", "9090", "OPS_ADDR", "missing port in address", true},
        {"OPS_ADDR", "127.0.0.1:8080", "OPS_ADDR", "takes the port of the public listener", true},
        {"OPS_ADDR", ":8080", "OPS_ADDR", "takes the port of the public listener", true},
        {"OPS_ADDR", "127.0.0.2:8080", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // A second guard holds just this case's value over the sound settings. The loop relies on
        // it undoing the change at the end of each pass, also through the continue below;
        // otherwise the next case would inherit a bad value and get more than its one problem.
        testsupport::EnvGuard one;
        one.set(c.name, c.value);
        auto problems = app::CheckConfig();
        if (!c.setting) {
            EXPECT_EQ(problemsText(problems), "") << c.name << "=" << c.value;
            continue;
        }
        // ASSERT, because the lines below index problems[0], which an empty list does not have.
        // Asking for exactly one also catches a fault that is reported twice.
        ASSERT_EQ(problems.size(), 1u) << c.name << "=" << c.value << "\n" << problemsText(problems);
        EXPECT_EQ(problems[0].setting, c.setting);
        EXPECT_NE(problems[0].problem.find(c.text), std::string::npos) << problems[0].problem;
        // The same fault can weigh differently by setting: a placeholder in ADMIN_API_SECRET is a
        // warning, while one in BRAMLOT_DB_PASS stops the start.
        EXPECT_EQ(problems[0].warning, !c.stopsStart) << c.name << "=" << c.value;
        EXPECT_EQ(problems[0].problem.find("db-secret-1"), std::string::npos);
    }
}

// Values the service reads in a defined way, however odd: each is one
// warning that names what the service does with it, and the start goes on.
TEST(CheckConfig, ValuesWithADefinedFallbackAreWarnings) {
    testsupport::EnvGuard g;
    apply(g, goodSettings());
    const std::string logDir = ::testing::TempDir() + "velkaro-check-logs";
    // A map rather than one pair, since some faults stand alone only when the settings around them
    // are complete: a MAILCHIMP_API_KEY without its list and webhook secret would add two problems
    // and break the count of one.
    struct Case {
        std::map<std::string, std::string> env;
        const char* setting;
        const char* text;
    };
    const Case cases[] = {
        {{{"redisDB", "x"}}, "redisDB", "\"x\" is not a whole number: database 0 is used"},
        {{{"redisDB", "1 "}}, "redisDB", "database 0 is used"},
        {{{"redisDB", "99999999999999999999"}}, "redisDB", "database 0 is used"},
        {{{"skipTLS", "yes"}}, "skipTLS", "so it is read as off: Redis is reached over TLS"},
        {{{"logToConsoleOnly", "TRUE"}, {"VELKARO_LOG_DIR", logDir}}, "logToConsoleOnly", "logs go to the log files and the console"},
        {{{"logToConsoleOnly", " true"}, {"VELKARO_LOG_DIR", logDir}}, "logToConsoleOnly", "logs go to the log files and the console"},
        {{{"logToConsoleOnly", "1 "}, {"VELKARO_LOG_DIR", logDir}}, "logToConsoleOnly", "logs go to the log files and the console"},
        {{{"BRAMLOT_DB_URL", "tcp(127.0.0.1:3306"}},
         "BRAMLOT_DB_URL / BRAMLOT_DB_SCHEMA",
         "invalid DSN: network address not terminated (missing closing brace): the main pool cannot be opened"},
        {{{"BRAMLOT_READ_DB_USER", "r"}, {"BRAMLOT_READ_DB_PASS", "p"}, {"BRAMLOT_READ_DB_URL", "tcp(replica:3306"},
          {"BRAMLOT_READ_DB_SCHEMA", "velkaro?parseTime=true"}},
         "BRAMLOT_READ_DB_URL / BRAMLOT_READ_DB_SCHEMA",
         "missing closing brace): the read pool cannot be opened: every read falls back to the main pool"},
        {{{"redisAddr", ""}, {"redisClusterAddrs", "10.0.0.1:7000;;10.0.0.2:7000;"}},
         "redisClusterAddrs",
         "has 2 empty addresses (the list is split at every \";\"): they are skipped"},
        {{{"redisClusterAddrs", " ; "}}, "redisClusterAddrs", "holds no address"},
        {{{"MAILCHIMP_API_KEY", "nodatacentre"}, {"MAILCHIMP_LIST_ID", "list"}, {"MAILCHIMP_WEBHOOK_SECRET", "hook"}},
         "MAILCHIMP_API_KEY",
         "no data-centre suffix such as -us19: signups are stored"},
    };
    for (const auto& c : cases) {
        testsupport::EnvGuard one;
        apply(one, c.env);
        auto problems = app::CheckConfig();
        ASSERT_EQ(problems.size(), 1u) << c.setting << "\n" << problemsText(problems);
        EXPECT_EQ(problems[0].setting, c.setting);
        EXPECT_NE(problems[0].problem.find(c.text), std::string::npos) << problems[0].problem;
        // redisDB shows where the line runs: "x" has a fallback and only warns, while "-1" is a
        // whole number out of range and stops the start in the test above.
        EXPECT_TRUE(problems[0].warning) << problems[0].problem;
    }
}

// The table of numbers names each setting once, and its own bounds and
// defaults are in the setting's form.
TEST(CheckConfig, NumberTableIsConsistent) {
    std::set<std::string> seen;
    for (const auto& s : app::numberSettings()) {
        EXPECT_TRUE(seen.insert(s.name).second) << s.name;
        // A guard per setting keeps its value from carrying over to the next. The sound settings
        // are not applied here, so the check may report other settings too; the innermost loop
        // looks only at problems under this name.
        testsupport::EnvGuard g;
        for (const char* text : {s.min, s.max}) {
            // An empty string means no bound on that side, and setting it would test the unset
            // case instead. It must not be a null pointer, since it is dereferenced here.
            if (!*text) continue;
            g.set(s.name, text);
            // Bounds are inclusive, so a setting's own minimum and maximum must both pass.
            for (const auto& p : app::CheckConfig()) EXPECT_NE(p.setting, s.name) << s.name << "=" << text << ": " << p.problem;
        }
    }
}
