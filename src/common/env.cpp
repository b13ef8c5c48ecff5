#include "common/env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

namespace common {

namespace {
// OpenSSL frees its global state from an exit handler unless told first
// thing not to, while a background task (a Mailchimp sync, a TLS connection)
// may still be using it. Told here, before main: this file is part of every
// program of the service, and nothing uses OpenSSL during static set-up.
[[maybe_unused]] const bool opensslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

namespace detail {
namespace {
std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
bool validName(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

bool parseDotEnvLine(std::string_view line, std::string& name, std::string& value) {
    line = trimAscii(line);
    if (line.empty() || line.front() == '#') return false;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trimAscii(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view n = trimAscii(line.substr(0, eq));
    if (!validName(n)) return false;
    std::string_view rest = trimAscii(line.substr(eq + 1));
    std::string v;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        char q = rest.front();
        size_t i = 1;
        bool closed = false;
        for (; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == q) {
                closed = true;
                break;
            }
            if (q == '"' && c == '\\' && i + 1 < rest.size()) {
                char e = rest[++i];
                switch (e) {
                    case 'n': v.push_back('\n'); break;
                    case 't': v.push_back('\t'); break;
                    case 'r': v.push_back('\r'); break;
                    default: v.push_back(e);
                }
                continue;
            }
            v.push_back(c);
        }
        if (!closed) v = std::string(rest);  // unbalanced quote: keep the text as written
    } else {
        // An unquoted value ends at a comment that follows white space.
        size_t hash = std::string_view::npos;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
                hash = i;
                break;
            }
        }
        v = std::string(trimAscii(rest.substr(0, hash)));
    }
    name = std::string(n);
    value = std::move(v);
    return true;
}
}  // namespace detail

void loadDotEnv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    parseDotEnv(ss.str(), [](const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 0);  // 0: a variable already set wins
    });
}

}  // namespace common
