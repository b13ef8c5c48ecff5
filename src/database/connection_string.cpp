// Parsing of "user:password@protocol(address)/schema?name=value&...".
#include "common/duration.hpp"
#include "common/text.hpp"
#include "database/database.hpp"

namespace database {

// Splits the string from the outside in: the last slash separates the server part from the schema
// part, then credentials, network and address are cut from the first and the parameters from the
// second. Each piece goes straight into one ConnectionSettings, whose defaults stand for whatever
// the string leaves out. The first malformed piece ends the parse with a Config error, so a caller
// gets complete settings or none. With "app:p@ss@tcp(db:3307)/shop", the user is app, the password
// p@ss, the host db, the port 3307 and the schema shop. No connection is made here, and tlsCA is
// left for the caller to fill.
Result<ConnectionSettings> parseConnectionString(std::string_view dsn) {
    ConnectionSettings s;
    // The schema starts after the last '/'; everything before it is
    // "[user[:password]@][protocol[(address)]]". The password may hold any
    // character, so the '@' that ends it is the last one before the address.
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return common::fail(common::ErrorKind::Config, "invalid DSN: missing the slash separating the database name");
    }
    std::string_view head = dsn.substr(0, slash);
    std::string_view tail = dsn.substr(slash + 1);

    size_t at = head.rfind('@');
    std::string_view where = head;
    if (at != std::string_view::npos) {
        std::string_view cred = head.substr(0, at);
        where = head.substr(at + 1);
        // The first colon ends the user name, so a password may hold further colons but a user
        // name none. Without a colon, substr(0, npos) takes the whole text as the user and the
        // password stays empty.
        size_t colon = cred.find(':');
        s.user = std::string(cred.substr(0, colon));
        if (colon != std::string_view::npos) s.password = std::string(cred.substr(colon + 1));
    }

    std::string_view address;
    size_t open = where.find('(');
    if (open != std::string_view::npos) {
        // back() needs a non-empty view, which the parenthesis just found guarantees.
        if (where.back() != ')') {
            return common::fail(common::ErrorKind::Config,
                                "invalid DSN: network address not terminated (missing closing brace)");
        }
        s.protocol = std::string(where.substr(0, open));
        // The 2 takes off both parentheses: for "tcp(db:3307)", size 12 and open 3 give a length
        // of 7, which is "db:3307".
        address = where.substr(open + 1, where.size() - open - 2);
    } else {
        if (where.find(')') != std::string_view::npos) {
            return common::fail(common::ErrorKind::Config, "invalid DSN: did you forget to escape a param value?");
        }
        s.protocol = std::string(where);
    }
    // Reached with "/shop" or "(db:3307)/shop", where no protocol is written.
    if (s.protocol.empty()) s.protocol = "tcp";

    if (s.protocol == "tcp") {
        // The default also keeps the view non-empty, which front() below requires.
        std::string_view hostPort = address.empty() ? std::string_view("127.0.0.1:3306") : address;
        // [v6]:port, host:port or host alone.
        if (hostPort.front() == '[') {
            size_t close = hostPort.find(']');
            if (close == std::string_view::npos) return common::fail(common::ErrorKind::Config, "invalid DSN: malformed IPv6 address");
            // For "[::1]:3307", close is 4, so the host is the 3 characters "::1"; dropping 5
            // characters and then the colon leaves "3307" as the port text.
            s.host = std::string(hostPort.substr(1, close - 1));
            hostPort.remove_prefix(close + 1);
            if (!hostPort.empty() && hostPort.front() == ':') hostPort.remove_prefix(1);
            else hostPort = {};
        } else {
            size_t colon = hostPort.rfind(':');
            s.host = std::string(hostPort.substr(0, colon));
            // From here on hostPort holds just the port text, and is empty when none was given.
            hostPort = colon == std::string_view::npos ? std::string_view{} : hostPort.substr(colon + 1);
        }
        // An empty port text, as in "db" or "db:", keeps the default 3306 of ConnectionSettings.
        if (!hostPort.empty()) {
            auto port = common::parseInt64(hostPort);
            // The range is checked on the 64-bit value, before the cast to unsigned could turn a
            // negative number into a large one.
            if (!port || *port <= 0 || *port > 65535) {
                return common::fail(common::ErrorKind::Config, "invalid DSN: invalid port in network address");
            }
            s.port = static_cast<unsigned>(*port);
        }
        // An address such as ":3307" names a port alone and means this machine.
        if (s.host.empty()) s.host = "127.0.0.1";
    } else if (s.protocol == "unix") {
        s.socket = address.empty() ? "/tmp/mysql.sock" : std::string(address);
    } else {
        return common::fail(common::ErrorKind::Config, "invalid DSN: unknown network " + s.protocol);
    }

    size_t q = tail.find('?');
    // Without a question mark q is npos and the whole tail is the schema, which may be empty.
    s.schema = std::string(tail.substr(0, q));
    if (q != std::string_view::npos) {
        std::string_view params = tail.substr(q + 1);
        while (!params.empty()) {
            size_t amp = params.find('&');
            std::string_view pair = params.substr(0, amp);
            // params moves on before the pair is looked at, so the continue below cannot loop
            // forever on an empty pair such as the one in "a=1&&b=2". A parameter given twice is
            // applied twice, and the later value wins.
            params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
            if (pair.empty()) continue;
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                return common::fail(common::ErrorKind::Config, "invalid DSN: invalid parameter " + std::string(pair));
            }
            std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (name == "loc") {
                if (value == "UTC") s.utc = true;
                else if (value == "Local") s.utc = false;
                else return common::fail(common::ErrorKind::Config, "invalid DSN: unsupported time zone " + std::string(value));
            } else if (name == "charset") {
                // Of a list such as "utf8mb4,utf8" the first entry is kept; without a comma, find
                // gives npos and the whole value is used.
                s.charset = std::string(value.substr(0, value.find(',')));
            } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
                // Durations such as 5s, 500ms or 1m, up to a day; the client
                // library counts whole seconds, so a part of one rounds up.
                auto d = common::parseDuration(value);
                if (!d || d->count() <= 0 || *d > std::chrono::hours(24)) {
                    return common::fail(common::ErrorKind::Config,
                                        fmt::format("invalid DSN: invalid {}: a duration from 1ms to 24h, such as 5s", name));
                }
                // The check above bounds the result to 1 to 86400, so the cast cannot overflow and
                // a short timeout never becomes 0: 500ms gives 1, 1500ms gives 2.
                unsigned whole = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(*d).count());
                if (name == "timeout") s.connectTimeoutSeconds = whole;
                else if (name == "readTimeout") s.readTimeoutSeconds = whole;
                else s.writeTimeoutSeconds = whole;
            } else if (name == "tls") {
                if (value == "true" || value == "1") s.tls = TlsMode::Verify;
                else if (value == "false" || value == "0") s.tls = TlsMode::Off;
                else if (value == "skip-verify") s.tls = TlsMode::SkipVerify;
                else if (value == "preferred") s.tls = TlsMode::Preferred;
                else return common::fail(common::ErrorKind::Config, "invalid DSN: invalid tls: true, false, skip-verify or preferred");
            } else if (name == "parseTime") {
                // DATETIME values always arrive as points in time.
                if (value != "true" && value != "false" && value != "1" && value != "0") {
                    return common::fail(common::ErrorKind::Config, "invalid DSN: invalid parseTime: true or false");
                }
            } else {
                return common::fail(common::ErrorKind::Config,
                                    fmt::format("invalid DSN: unknown parameter {} (known: parseTime, loc, charset, timeout, "
                                                "readTimeout, writeTimeout, tls)",
                                                common::quote(name)));
            }
        }
    }
    return s;
}

}  // namespace database
