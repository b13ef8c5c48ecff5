#pragma once
// Small fixtures shared by the logging tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace logtest {

namespace fs = std::filesystem;

// A fresh directory under the system temp directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velkaro-log-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned modeOf(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Records every line it receives, prefix included.
struct RecordingWriter : logging::Writer {
    std::mutex mu;
    std::vector<std::string> lines;
    common::Status write(std::string_view line) override {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
        return {};
    }
};

// Refuses every line.
struct FailingWriter : logging::Writer {
    common::Status write(std::string_view) override { return common::fail("refused"); }
};

// Sets (or unsets, with nullopt) an environment variable for the life of the
// guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What a directory created with 0755 gets under the process umask.
inline unsigned createdDirMode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0755u & ~static_cast<unsigned>(mask);
}

// A time zone five hours behind UTC, so local and UTC times always differ.
class ZoneGuard {
public:
    ZoneGuard() {
        tz_.emplace("TZ", "VLK5");
        tzset();
    }
    ~ZoneGuard() {
        tz_.reset();
        tzset();
    }

private:
    std::optional<EnvGuard> tz_;
};

// Sets the process umask for the life of the guard.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace logtest
