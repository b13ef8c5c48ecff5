#include "app/check_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "admin/secret.hpp"
#include "console/console.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "logging/logger.hpp"
#include "server/client_ip.hpp"
#include "server/http_server.hpp"

namespace app {
namespace {

using common::getEnv;
using common::quote;

class Problems {
public:
    void add(std::string setting, std::string problem) { list_.push_back({std::move(setting), std::move(problem), false}); }
    void warn(std::string setting, std::string problem) { list_.push_back({std::move(setting), std::move(problem), true}); }
    std::vector<ConfigProblem> take() { return std::move(list_); }

private:
    std::vector<ConfigProblem> list_;
};

// A boolean setting that the service reads as "on" for "true" or "1" (after
// the given normalisation) and as "off" for anything else. Texts that are
// neither a known "on" nor a known "off" word are most likely mistakes, but
// the service reads them all the same, as off: a warning that names what
// "off" means (offMeans), and the service starts.
void checkBoolean(Problems& p, const char* name, std::string_view value, bool caseAndBlanksIgnored, std::string_view offMeans) {
    std::string v(value);
    if (caseAndBlanksIgnored) v = common::toLower(common::trimSpace(v));
    for (std::string_view known : {"", "true", "1", "false", "0"}) {
        if (v == known) return;
    }
    p.warn(name, fmt::format("{} is not a boolean: only \"true\" or \"1\"{} turn it on, so it is read as off: {}", quote(value),
                             caseAndBlanksIgnored ? "" : " (exactly: no blanks, lower case)", offMeans));
}

// "host:port" with a host and a port from 1 to 65535.
std::optional<std::string> hostPortProblem(std::string_view addr) {
    auto hp = common::splitHostPort(addr);
    if (!hp) return fmt::format("{}: missing port", quote(addr));
    if (hp->host.empty()) return fmt::format("{}: missing host", quote(addr));
    auto port = common::parseInt64(hp->port);
    if (!port || *port < 1 || *port > 65535) return fmt::format("{}: invalid port", quote(addr));
    return std::nullopt;
}

// An absolute http or https address with a host.
std::optional<std::string> httpUrlProblem(std::string_view value) {
    auto u = boost::urls::parse_absolute_uri(value);
    if (!u) return fmt::format("{} is not an absolute URL", quote(value));
    if (u->scheme() != "http" && u->scheme() != "https") return fmt::format("{} is not an http or https URL", quote(value));
    if (u->host().empty()) return fmt::format("{} has no host", quote(value));
    return std::nullopt;
}

// Whether two listen addresses take the same port on a common interface.
// Port 0 (any free port) never clashes; a host name is compared as text.
bool listenersClash(const std::pair<std::string, unsigned short>& a, const std::pair<std::string, unsigned short>& b) {
    if (a.second != b.second || a.second == 0) return false;
    auto everywhere = [](const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; };
    return everywhere(a.first) || everywhere(b.first) || common::equalFold(a.first, b.first);
}

void checkHttp(Problems& p) {
    std::string port = getEnv("port");
    auto listen = server::parseListenAddress(port);
    if (!listen) p.add("port", listen.error().message);
    // The ops listener is off while OPS_ADDR is empty.
    if (std::string ops = getEnv("OPS_ADDR"); !ops.empty()) {
        auto r = server::parseListenAddress(ops);
        if (!r) {
            p.add("OPS_ADDR", r.error().message);
        } else if (listen && listenersClash(*listen, *r)) {
            p.add("OPS_ADDR", fmt::format("{} takes the port of the public listener (port={}): choose another port",
                                          quote(ops), quote(port.empty() ? ":80" : port)));
        }
    }
    if (auto r = server::TrustedProxies::parse(getEnv("TRUSTED_PROXIES")); !r) p.add("TRUSTED_PROXIES", r.error().message);
}

void checkLogging(Problems& p) {
    std::string consoleOnly = getEnv("logToConsoleOnly");
    checkBoolean(p, "logToConsoleOnly", consoleOnly, false, "logs go to the log files and the console");
    if (consoleOnly == "true" || consoleOnly == "1") return;
    // File logging: the writer creates missing directories, so the nearest
    // existing one must be writable.
    std::string dir = getEnv("VELKARO_LOG_DIR");
    if (dir.empty()) dir = "/var/log/velkaro";
    std::filesystem::path existing = std::filesystem::absolute(dir);
    std::error_code ec;
    while (!std::filesystem::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path()) {
        existing = existing.parent_path();
    }
    if (!std::filesystem::is_directory(existing, ec)) {
        p.add("VELKARO_LOG_DIR", fmt::format("log directory {}: {} is not a directory", quote(dir), quote(existing.string())));
    } else if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        p.add("VELKARO_LOG_DIR", fmt::format("log directory {}: {} is not writable by this user (set logToConsoleOnly=true to log to the console only)",
                                             quote(dir), quote(existing.string())));
    }
}

// The numbers and durations, one line each: name, kind, least and most
// value, and the value used when the setting is empty (nullptr: required).
constexpr NumberSetting kNumbers[] = {
    {"HTTP_MAX_CONNECTIONS", NumberKind::WholeNumber, "1", "1000000", "three quarters of the open-files limit"},
    {"REDIS_COMMAND_TIMEOUT", NumberKind::Duration, "1ms", "10m", "1s"},
    {"DB_READ_FALLBACK_FOR", NumberKind::Duration, "1s", "", "30s"},
    {"redisDB", NumberKind::WholeNumber, "0", "2147483647", "0", "database 0 is used"},
    {"BramlotSMTPPort", NumberKind::WholeNumber, "1", "65535", nullptr},
    {"FOLLOWUP_RESUME_AFTER", NumberKind::Duration, "1s", "", "2m"},
    // Above the longest step a lease guards (a mail send of up to 70 s, then
    // up to 30 s of writing its outcome) with a margin.
    {"FOLLOWUP_LEASE", NumberKind::Duration, "2m", "", "10m"},
    {"FOLLOWUP_PASS_EVERY", NumberKind::Duration, "1s", "", "1m"},
    {"FOLLOWUP_RETRY_MIN", NumberKind::Duration, "1s", "", "1m"},
    {"FOLLOWUP_RETRY_MAX", NumberKind::Duration, "1s", "", "1h"},
    {"FOLLOWUP_GIVE_UP_AFTER", NumberKind::Duration, "1s", "", "168h"},
};

// A number setting's value in one unit: whole numbers as they are,
// durations in nanoseconds.
std::optional<int64_t> numberValue(NumberKind kind, std::string_view text) {
    if (kind == NumberKind::WholeNumber) return common::parseInt64(text);
    auto d = common::parseDuration(text);
    return d ? std::optional<int64_t>(d->count()) : std::nullopt;
}

void checkNumbers(Problems& p) {
    for (const auto& s : kNumbers) {
        std::string text = getEnv(s.name);
        if (text.empty()) {
            if (!s.whenUnset) p.add(s.name, "not set: it is required");
            continue;
        }
        auto v = numberValue(s.kind, text);
        if (!v) {
            std::string problem = s.kind == NumberKind::WholeNumber
                                      ? fmt::format("{} is not a whole number", quote(text))
                                      : fmt::format("{} is not a duration such as 1s, 500ms or 2h45m", quote(text));
            if (s.whenUnreadable) p.warn(s.name, fmt::format("{}: {}", problem, s.whenUnreadable));
            else p.add(s.name, std::move(problem));
            continue;
        }
        auto min = *s.min ? numberValue(s.kind, s.min) : std::nullopt;
        auto max = *s.max ? numberValue(s.kind, s.max) : std::nullopt;
        if ((min && *v < *min) || (max && *v > *max)) {
            std::string range = !*s.max ? fmt::format("at least {}", s.min) : fmt::format("from {} to {}", s.min, s.max);
            p.add(s.name, fmt::format("{} is out of range: {}", quote(text), range));
        }
    }
}

// A number setting as the service takes it: its text (the default when
// empty) and that text's value; nullopt when it cannot be read (reported by
// checkNumbers).
struct Effective {
    std::string text;
    int64_t value;
};
std::optional<Effective> effective(std::string_view name) {
    for (const auto& s : kNumbers) {
        if (s.name != name) continue;
        std::string text = getEnv(s.name);
        if (text.empty() && s.whenUnset) text = s.whenUnset;
        auto v = numberValue(s.kind, text);
        return v ? std::optional<Effective>({text, *v}) : std::nullopt;
    }
    return std::nullopt;
}

void checkNumberPairs(Problems& p) {
    auto lo = effective("FOLLOWUP_RETRY_MIN"), hi = effective("FOLLOWUP_RETRY_MAX");
    if (lo && hi && lo->value > hi->value) {
        p.add("FOLLOWUP_RETRY_MIN", fmt::format("{} is longer than FOLLOWUP_RETRY_MAX ({})", quote(lo->text), hi->text));
    }
}

// The example passwords of .env.example ("change-me"), in any spelling.
bool placeholderPassword(std::string_view value) {
    std::string plain;
    for (char ch : common::toLower(common::trimSpace(value))) {
        if (ch != '-' && ch != '_' && ch != ' ') plain += ch;
    }
    return plain.starts_with("changeme");
}

void checkPasswords(Problems& p) {
    for (const char* name : {"BRAMLOT_DB_PASS", "BRAMLOT_READ_DB_PASS", "redisPass", "BramlotSMTPPassword"}) {
        if (placeholderPassword(getEnv(name))) p.add(name, "still the example placeholder: set the real password");
    }
}

// A file of CA certificates named by a setting: it must be readable.
bool checkCaFile(Problems& p, const char* name, const std::string& path) {
    std::error_code ec;
    if (::access(path.c_str(), R_OK) == 0 && !std::filesystem::is_directory(path, ec)) return true;
    p.add(name, fmt::format("{} is not a readable file of CA certificates", quote(path)));
    return false;
}

// One pool's four variables, read the way the pools read them, and the
// pool's CA setting.
void checkPool(Problems& p, const std::array<const char*, 4>& names, const char* caName, bool optional) {
    // names: user, password, URL, schema
    std::array<std::string, 4> v;
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < names.size(); ++i) {
        v[i] = getEnv(names[i]);
        if (v[i].empty()) missing.push_back(names[i]);
    }
    std::string ca = getEnv(caName);
    bool caReadable = !ca.empty() && checkCaFile(p, caName, ca);
    if (optional && missing.size() == names.size()) return;  // reads use the main pool
    if (!missing.empty()) {
        for (std::string_view name : missing) {
            p.warn(std::string(name), optional ? "not set while the other read-pool settings are: every read falls back to the main pool"
                                               : "not set: every database request fails and /health answers 500");
        }
        return;
    }
    // A string whose form is wrong (the address, the protocol) starts the
    // service all the same: the pool cannot be opened, and every use of it
    // returns that error. The connection parameters after "?" are this
    // service's own choice of what it honours: a wrong one stops the start.
    std::string setting = fmt::format("{} / {}", names[2], names[3]);
    std::string_view database = std::string_view(v[3]).substr(0, v[3].find('?'));
    if (auto form = database::parseConnectionString(fmt::format("{}:{}@{}/{}", v[0], v[1], v[2], database)); !form) {
        p.warn(setting, fmt::format("{}: {}", form.error().message,
                                    optional ? "the read pool cannot be opened: every read falls back to the main pool"
                                             : "the main pool cannot be opened: every write and /health fail (500); reads use the read pool when it is set"));
        return;
    }
    auto parsed = database::parseConnectionString(fmt::format("{}:{}@{}/{}", v[0], v[1], v[2], v[3]));
    if (!parsed) {
        p.add(setting, parsed.error().message);
    } else if (caReadable && parsed->tls != database::TlsMode::Verify) {
        p.add(caName, fmt::format("set, but {} does not ask for tls=true: the certificate would not be verified", names[3]));
    }
}

void checkRedis(Problems& p) {
    std::string skipTLS = getEnv("skipTLS");
    checkBoolean(p, "skipTLS", skipTLS, true, "Redis is reached over TLS");
    if (std::string ca = getEnv("REDIS_TLS_CA"); !ca.empty()) {
        std::string off = common::toLower(common::trimSpace(skipTLS));
        if (off == "true" || off == "1") p.add("REDIS_TLS_CA", "set, but skipTLS turns TLS off");
        else checkCaFile(p, "REDIS_TLS_CA", ca);
    }

    std::string cluster(common::trimSpace(getEnv("redisClusterAddrs")));
    std::string single(common::trimSpace(getEnv("redisAddr")));
    if (cluster.empty() && single.empty()) {
        p.warn("redisAddr", "neither redisAddr nor redisClusterAddrs is set: rate limits let every request through and /health answers 500");
        return;
    }
    const char* name = cluster.empty() ? "redisAddr" : "redisClusterAddrs";
    // The cluster list is split at every ";" without trimming the pieces: an
    // empty piece (";;", or a ";" at an end) is an address that names no
    // node, and the client asks the others.
    size_t empty = 0, pieces = 0;
    for (std::string_view addr : common::split(cluster.empty() ? single : cluster, ';')) {
        ++pieces;
        if (!cluster.empty() && addr.empty()) ++empty;
        else if (auto problem = hostPortProblem(addr)) p.add(name, *problem);
    }
    if (empty > 0) {
        p.warn(name, empty == pieces ? fmt::format("{} holds no address: rate limits let every request through and /health answers 500",
                                                   quote(cluster))
                                     : fmt::format("{} has {} empty address{} (the list is split at every \";\"): {} skipped, the "
                                                   "cluster is reached through the others",
                                                   quote(cluster), empty, empty == 1 ? "" : "es", empty == 1 ? "it is" : "they are"));
    }
}

void checkMail(Problems& p) {
    for (const char* name : {"BramlotSMTPHost", "BramlotSMTPUsername", "BramlotSMTPPassword"}) {
        if (getEnv(name).empty()) p.warn(name, "not set: e-mails cannot be sent");
    }
    for (const char* name : {"BramlotSMTPSenderAddress", "SALES_ALERT_ADDRESS"}) {
        std::string v = getEnv(name);
        if (!v.empty() && v.find('@') == std::string::npos) p.add(name, fmt::format("{} is not an e-mail address", quote(v)));
    }
}

void checkOutsideApis(Problems& p) {
    // A token that still begins with CHANGEME leaves the step off on purpose.
    std::string token(common::trimSpace(getEnv("INVOICE_NINJA_API_TOKEN")));
    if (!token.empty() && !token.starts_with("CHANGEME")) {
        std::string base(common::trimSpace(getEnv("INVOICE_NINJA_BASE_URL")));
        if (base.empty()) p.warn("INVOICE_NINJA_BASE_URL", "not set while INVOICE_NINJA_API_TOKEN is: quotes are not synchronised");
        else if (auto problem = httpUrlProblem(base)) p.add("INVOICE_NINJA_BASE_URL", *problem);
    }

    std::string key = getEnv("MAILCHIMP_API_KEY");
    std::string list = getEnv("MAILCHIMP_LIST_ID");
    if (!key.empty() || !list.empty()) {
        if (key.empty()) p.warn("MAILCHIMP_API_KEY", "not set while MAILCHIMP_LIST_ID is: signups are not synchronised");
        if (list.empty()) p.warn("MAILCHIMP_LIST_ID", "not set while MAILCHIMP_API_KEY is: signups are not synchronised");
        if (!key.empty() && key.find('-') == std::string::npos) {
            p.warn("MAILCHIMP_API_KEY",
                   "has no data-centre suffix such as -us19: signups are stored, and each one's sync stops with an error line");
        }
        if (getEnv("MAILCHIMP_WEBHOOK_SECRET").empty()) {
            p.warn("MAILCHIMP_WEBHOOK_SECRET", "not set: the unsubscribe webhook refuses every call");
        }
    }
    if (std::string base = getEnv("MAILCHIMP_API_BASE_URL"); !base.empty()) {
        if (auto problem = httpUrlProblem(base)) p.add("MAILCHIMP_API_BASE_URL", *problem);
    }
}

void checkAdmin(Problems& p) {
    // The named staff tokens: the file must read whole, as a reload would.
    bool namedTokens = false;
    if (std::string path(common::trimSpace(getEnv("ADMIN_TOKENS_FILE"))); !path.empty()) {
        auto tokens = admin::readStaffTokensFile(path);
        // Warned, not refused: the service starts with no named tokens, as a
        // reload of such a file would keep the set it has.
        if (!tokens) p.warn("ADMIN_TOKENS_FILE", fmt::format("{}: no named staff token works", tokens.error().message));
        else namedTokens = !tokens->empty();
    }
    // The admin API's own check decides; the value is never shown.
    std::string secret(common::trimSpace(getEnv("ADMIN_API_SECRET")));
    if (admin::checkAdminSecret(secret, std::nullopt) != admin::AdminAccess::NotConfigured) return;
    if (namedTokens) return;  // the shared secret is off; the named tokens work
    const char* why = secret.empty()                                   ? "not set"
                      : admin::adminSecretPlaceholders.contains(secret) ? "still a placeholder"
                                                                         : "shorter than 16 bytes";
    p.warn("ADMIN_API_SECRET", fmt::format("{}: the admin API answers 503", why));
}

// MIGRATE_ON_START, a setting of this service's own: a value it cannot read
// stops the start rather than guess whether to change the schema.
void checkMigrateOnStart(Problems& p) {
    std::string v = getEnv("MIGRATE_ON_START");
    for (std::string_view known : {"", "true", "1", "false", "0"}) {
        if (v == known) return;
    }
    p.add("MIGRATE_ON_START",
          fmt::format("{} is not a boolean: \"true\" or \"1\" migrate the database at start, \"false\", \"0\" or "
                      "empty do not",
                      quote(v)));
}

// ADMIN_CONSOLE, a setting of this service's own: a value it cannot read
// stops the start rather than guess whether to show the staff console.
void checkAdminConsole(Problems& p) {
    if (auto enabled = console::ConsoleEnabled(); !enabled) p.add("ADMIN_CONSOLE", enabled.error().message);
}

}  // namespace

std::vector<ConfigProblem> CheckConfig() {
    Problems p;
    checkHttp(p);
    checkLogging(p);
    checkPool(p, {"BRAMLOT_DB_USER", "BRAMLOT_DB_PASS", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA"}, "BRAMLOT_DB_TLS_CA", false);
    checkPool(p, {"BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA"},
              "BRAMLOT_READ_DB_TLS_CA", true);
    checkRedis(p);
    checkMail(p);
    checkOutsideApis(p);
    checkAdmin(p);
    checkMigrateOnStart(p);
    checkAdminConsole(p);
    checkPasswords(p);
    checkNumbers(p);
    checkNumberPairs(p);
    return p.take();
}

std::span<const NumberSetting> numberSettings() { return kNumbers; }

int RunCheckConfig(std::FILE* out) {
    auto problems = CheckConfig();
    if (problems.empty()) {
        fmt::print(out, "configuration OK\n");
        return 0;
    }
    size_t width = std::string_view("SETTING").size();
    size_t errors = 0;
    for (const auto& pr : problems) {
        width = std::max(width, pr.setting.size());
        errors += !pr.warning;
    }
    fmt::print(out, "{} problem{} in the configuration; {} stop{} the start:\n\n", problems.size(), problems.size() == 1 ? "" : "s",
               errors, errors == 1 ? "s" : "");
    fmt::print(out, "{:<{}}  {:<7}  PROBLEM\n", "SETTING", width, "LEVEL");
    for (const auto& pr : problems) {
        fmt::print(out, "{:<{}}  {:<7}  {}\n", pr.setting, width, pr.warning ? "warning" : "error", pr.problem);
    }
    return 1;
}

bool SettingsAllowStart() {
    bool allowed = true;
    for (const auto& pr : CheckConfig()) {
        // Reported in lines of their own: the listen address by the listener,
        // an SMTP port that is not a number by the mail set-up (both end the
        // process with status 1).
        if (pr.setting == "port") continue;
        if (pr.setting == "BramlotSMTPPort" && !common::parseInt64(getEnv("BramlotSMTPPort"))) continue;
        if (pr.warning) {
            logging::Printf("Warning: {}: {}\n", pr.setting, pr.problem);
        } else {
            logging::Printf("Server start error: {}: {}\n", pr.setting, pr.problem);
            allowed = false;
        }
    }
    return allowed;
}

}  // namespace app
