#pragma once
// Helpers for the Redis tests: environment set-up that restores itself, the
// addresses of the test servers, and a direct hiredis connection for looking
// at (and rearranging) the servers behind the client's back.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include "redis/redis.hpp"

namespace redistest {

// Clears the variables the client reads (and SSL_CERT_FILE) and puts every
// variable it touched back when it goes.
class EnvGuard {
public:
    EnvGuard() {
        for (const char* n : {"redisAddr", "redisClusterAddrs", "redisPass", "redisUser", "redisDB", "skipTLS", "SSL_CERT_FILE",
                              "REDIS_COMMAND_TIMEOUT"}) {
            unset(n);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The value of a VELKARO_TEST_REDIS_* variable, empty when unset.
inline std::string testEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#define REDIS_TEST_REQUIRE(var)                                                                       \
    const std::string var##_value = ::redistest::testEnv(#var);                                       \
    if (var##_value.empty()) GTEST_SKIP() << #var " is not set: run the tests through scripts/test.sh"

// Keys unique to this run, so that reruns against the same servers start clean.
inline std::string uniquePrefix() {
    static const std::string p = "velkaro:test:" + std::to_string(::getpid()) + ":" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":";
    return p;
}

inline std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t semi = s.find(';', start);
        out.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) return out;
        start = semi + 1;
    }
}

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// A plain hiredis connection to one node, for checks and administration.
class Admin {
public:
    explicit Admin(const std::string& addr) : addr_(addr) {
        size_t colon = addr.rfind(':');
        host_ = addr.substr(0, colon);
        port_ = std::stoi(addr.substr(colon + 1));
        c_ = redisConnect(host_.c_str(), port_);
    }
    ~Admin() {
        if (c_) redisFree(c_);
    }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;

    bool ok() const { return c_ != nullptr && c_->err == 0; }
    const std::string& addr() const { return addr_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    ReplyPtr cmd(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data())));
    }
    // The reply as text (status, string, error) or number; "(nil)" for nil.
    std::string text(const std::vector<std::string>& args) {
        auto r = cmd(args);
        if (!r) return "(no reply)";
        if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
        if (r->type == REDIS_REPLY_NIL) return "(nil)";
        return r->str ? std::string(r->str, r->len) : std::string();
    }
    // The elements of an array reply as text; empty for any other reply.
    std::vector<std::string> list(const std::vector<std::string>& args) {
        std::vector<std::string> out;
        auto r = cmd(args);
        if (!r || r->type != REDIS_REPLY_ARRAY) return out;
        for (size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            if (e->str) out.emplace_back(e->str, e->len);
        }
        return out;
    }

private:
    std::string addr_, host_;
    int port_ = 0;
    redisContext* c_ = nullptr;
};

}  // namespace redistest
