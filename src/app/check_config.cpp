#include "app/check_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "quotes/admin.hpp"
#include "quotes/followup.hpp"
#include "server/client_ip.hpp"
#include "server/http_server.hpp"

namespace app {
namespace {

using common::getEnv;
using common::quote;

class Problems {
public:
    void add(std::string setting, std::string problem) { list_.push_back({std::move(setting), std::move(problem)}); }
    std::vector<ConfigProblem> take() { return std::move(list_); }

private:
    std::vector<ConfigProblem> list_;
};

// A boolean setting that the service reads as "on" for the texts in onWords
// (after the given normalisation) and as "off" for anything else. Texts that
// are neither a known "on" nor a known "off" word are most likely mistakes.
void checkBoolean(Problems& p, const char* name, std::string_view value, bool caseAndBlanksIgnored) {
    std::string v(value);
    if (caseAndBlanksIgnored) v = common::toLower(common::trimSpace(v));
    for (std::string_view known : {"", "true", "1", "false", "0"}) {
        if (v == known) return;
    }
    p.add(name, fmt::format("{} is not a boolean: only \"true\" or \"1\" turn it on{}, so it is read as off", quote(value),
                            caseAndBlanksIgnored ? "" : " (exactly, in lower case)"));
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

void checkHttp(Problems& p) {
    std::string port = getEnv("port");
    if (auto r = server::parseListenAddress(port); !r) p.add("port", r.error().message);
    // The ops listener is off while OPS_ADDR is empty.
    if (std::string ops = getEnv("OPS_ADDR"); !ops.empty()) {
        if (auto r = server::parseListenAddress(ops); !r) p.add("OPS_ADDR", r.error().message);
    }
    if (auto r = server::TrustedProxies::parse(getEnv("TRUSTED_PROXIES")); !r) p.add("TRUSTED_PROXIES", r.error().message);
}

void checkLogging(Problems& p) {
    std::string consoleOnly = getEnv("logToConsoleOnly");
    checkBoolean(p, "logToConsoleOnly", consoleOnly, false);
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

// One pool's four variables, read the way the pools read them.
void checkPool(Problems& p, const std::array<const char*, 4>& names, bool optional) {
    // names: user, password, URL, schema
    std::array<std::string, 4> v;
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < names.size(); ++i) {
        v[i] = getEnv(names[i]);
        if (v[i].empty()) missing.push_back(names[i]);
    }
    if (optional && missing.size() == names.size()) return;  // reads use the main pool
    if (!missing.empty()) {
        for (std::string_view name : missing) {
            p.add(std::string(name), optional ? "not set while the other read-pool settings are: every read falls back to the main pool"
                                              : "not set: every database request fails and /health answers 500");
        }
        return;
    }
    auto parsed = database::parseConnectionString(fmt::format("{}:{}@{}/{}", v[0], v[1], v[2], v[3]));
    if (!parsed) p.add(fmt::format("{} / {}", names[2], names[3]), parsed.error().message);
}

void checkRedis(Problems& p) {
    std::string db = getEnv("redisDB");
    // An empty value means database 0.
    if (!db.empty()) {
        auto n = common::parseInt64(db);
        if (!n) p.add("redisDB", fmt::format("{} is not an integer: database 0 is used", quote(db)));
        else if (*n < 0) p.add("redisDB", fmt::format("{}: a database number cannot be negative", quote(db)));
    }
    checkBoolean(p, "skipTLS", getEnv("skipTLS"), true);

    std::string cluster(common::trimSpace(getEnv("redisClusterAddrs")));
    std::string single(common::trimSpace(getEnv("redisAddr")));
    if (cluster.empty() && single.empty()) {
        p.add("redisAddr", "neither redisAddr nor redisClusterAddrs is set: rate limits let every request through and /health answers 500");
        return;
    }
    const char* name = cluster.empty() ? "redisAddr" : "redisClusterAddrs";
    for (std::string_view addr : common::split(cluster.empty() ? single : cluster, ';')) {
        if (auto problem = hostPortProblem(addr)) p.add(name, *problem);
    }
}

void checkMail(Problems& p) {
    for (const char* name : {"BramlotSMTPHost", "BramlotSMTPUsername", "BramlotSMTPPassword"}) {
        if (getEnv(name).empty()) p.add(name, "not set: e-mails cannot be sent");
    }
    std::string port = getEnv("BramlotSMTPPort");
    auto n = common::parseInt64(port);
    if (port.empty()) p.add("BramlotSMTPPort", "not set: the service stops shortly after start-up");
    else if (!n) p.add("BramlotSMTPPort", fmt::format("{} is not a number: the service stops shortly after start-up", quote(port)));
    else if (*n < 1 || *n > 65535) p.add("BramlotSMTPPort", fmt::format("{} is not a port number", quote(port)));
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
        if (base.empty()) p.add("INVOICE_NINJA_BASE_URL", "not set while INVOICE_NINJA_API_TOKEN is: quotes are not synchronised");
        else if (auto problem = httpUrlProblem(base)) p.add("INVOICE_NINJA_BASE_URL", *problem);
    }

    std::string key = getEnv("MAILCHIMP_API_KEY");
    std::string list = getEnv("MAILCHIMP_LIST_ID");
    if (!key.empty() || !list.empty()) {
        if (key.empty()) p.add("MAILCHIMP_API_KEY", "not set while MAILCHIMP_LIST_ID is: signups are not synchronised");
        if (list.empty()) p.add("MAILCHIMP_LIST_ID", "not set while MAILCHIMP_API_KEY is: signups are not synchronised");
        if (!key.empty() && key.find('-') == std::string::npos) {
            p.add("MAILCHIMP_API_KEY", "has no data-centre suffix such as -us19: signups are not synchronised");
        }
        if (getEnv("MAILCHIMP_WEBHOOK_SECRET").empty()) {
            p.add("MAILCHIMP_WEBHOOK_SECRET", "not set: the unsubscribe webhook refuses every call");
        }
    }
    if (std::string base = getEnv("MAILCHIMP_API_BASE_URL"); !base.empty()) {
        if (auto problem = httpUrlProblem(base)) p.add("MAILCHIMP_API_BASE_URL", *problem);
    }
}

void checkFollowUp(Problems& p) {
    for (auto& pr : quotes::followUpSettingProblems()) p.add(std::move(pr.setting), std::move(pr.problem));
}

void checkAdmin(Problems& p) {
    // The admin API's own check decides; the value is never shown.
    std::string secret(common::trimSpace(getEnv("ADMIN_API_SECRET")));
    if (quotes::checkAdminSecret(secret, std::nullopt) != quotes::AdminAccess::NotConfigured) return;
    const char* why = secret.empty()                                   ? "not set"
                      : quotes::adminSecretPlaceholders.contains(secret) ? "still a placeholder"
                                                                         : "shorter than 16 bytes";
    p.add("ADMIN_API_SECRET", fmt::format("{}: the admin API answers 503", why));
}

}  // namespace

std::vector<ConfigProblem> CheckConfig() {
    Problems p;
    checkHttp(p);
    checkLogging(p);
    checkPool(p, {"BRAMLOT_DB_USER", "BRAMLOT_DB_PASS", "BRAMLOT_DB_URL", "BRAMLOT_DB_SCHEMA"}, false);
    checkPool(p, {"BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA"}, true);
    checkRedis(p);
    checkMail(p);
    checkOutsideApis(p);
    checkFollowUp(p);
    checkAdmin(p);
    return p.take();
}

int RunCheckConfig(std::FILE* out) {
    auto problems = CheckConfig();
    if (problems.empty()) {
        fmt::print(out, "configuration OK\n");
        return 0;
    }
    size_t width = std::string_view("SETTING").size();
    for (const auto& pr : problems) width = std::max(width, pr.setting.size());
    fmt::print(out, "{} problem{} in the configuration:\n\n", problems.size(), problems.size() == 1 ? "" : "s");
    fmt::print(out, "{:<{}}  PROBLEM\n", "SETTING", width);
    for (const auto& pr : problems) fmt::print(out, "{:<{}}  {}\n", pr.setting, width, pr.problem);
    return 1;
}

}  // namespace app
