/*
 * Appends log lines to one file and, before a line would take it past maxBytes_, renames that file
 * to a time-stamped backup and starts a fresh one. Both public write methods hold mu_, which
 * guards fd_, size_ and buffer_; an fd_ of -1 means that the next line must open the file first.
 * writeAll keeps size_ in step with the bytes written, so the limit is checked without a stat for
 * each line. stampText and parseStamp are two halves of one format: rotate puts the time into the
 * name, and cleanUp reads it back to choose what to delete.
 */
#include "rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/background.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Where the rotated files of a log file live and how they are named:
// <dir>/<stem>-<time><ext>.
struct BackupNaming {
    std::string dir;
    std::string stem;
    std::string ext;

    explicit BackupNaming(const std::string& path) {
        fs::path p(path);
        // A bare file name has no parent path; "." keeps its backups and the directory scan in the
        // working directory.
        dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        std::string name = p.filename().string();
        // "all.log" splits into "all" and ".log". A name with no dot, or with only a leading one
        // such as ".log", is all stem with an empty ext, so the stamp goes at its end.
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) dot = name.size();
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
};

constexpr size_t kStampSize = 23;  // 2026-01-31T17-05-09.123

// Any change to this format must be made in kStampSize and in parseStamp's shape and offsets too,
// or cleanUp stops recognising the backups.
std::string stampText(TimePoint t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
    // gives secs 0 and millis -1, corrected here to second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", millis);
    return buf;
}

// Checks length and shape before any digit is converted, so num needs no error handling of its
// own.
std::optional<TimePoint> parseStamp(std::string_view s) {
    if (s.size() != kStampSize) return std::nullopt;
    static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
    for (size_t i = 0; i < kStampSize; ++i) {
        bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 2026-01 becomes 126 and 0.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // timegm reads the fields as UTC, matching gmtime_r in stampText; mktime would shift them by
    // the local offset.
    std::time_t secs = timegm(&tm);
    return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// Deletes rotated files beyond the newest `keep` and those stamped before
// `cutoff`. Files that do not carry a valid stamp are left alone.
void cleanUp(const BackupNaming& naming, int keep, std::optional<TimePoint> cutoff) {
    std::string prefix = naming.stem + "-";
    std::vector<std::pair<TimePoint, fs::path>> backups;
    std::error_code ec;
    fs::directory_iterator it(naming.dir, ec);
    // An error ends the scan, and the files found so far are still judged. Missing some can only
    // lower a file's place in the order, so keep never deletes more because of it.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The exact length keeps other logs with a similar name out: for "all.log" a backup has 4
        // + 23 + 4 = 31 characters, so "all-errors-<time>.log" does not match. It also makes the
        // substr below cover just the stamp.
        if (name.size() != prefix.size() + kStampSize + naming.ext.size()) continue;
        if (!name.starts_with(prefix) || !name.ends_with(naming.ext)) continue;
        auto stamp = parseStamp(std::string_view(name).substr(prefix.size(), kStampSize));
        if (stamp) backups.emplace_back(*stamp, it->path());
    }
    // Newest first, so the index is the number of newer backups: with keep 3, indexes 0 to 2 stay
    // and the rest go.
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < backups.size(); ++i) {
        bool beyondKeep = keep > 0 && i >= static_cast<size_t>(keep);
        bool tooOld = cutoff && backups[i].first < *cutoff;
        if (beyondKeep || tooOld) ::unlink(backups[i].second.c_str());  // already gone is fine
    }
}

// Creates dir and its missing parents with permissions 0755.
common::Status makeDirs(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    // Tries each prefix in turn: "/var/log/app" gives "", "/var", "/var/log" and "/var/log/app".
    // The empty one before a leading slash is skipped.
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) slash = dir.size();
        partial = dir.substr(0, slash);
        pos = slash + 1;
        if (partial.empty() || partial == ".") continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return common::fail(fmt::format("can't make log directory {}: {}", partial, std::strerror(errno)));
        }
    }
    // EEXIST is also reported when a plain file has the name, so the result is checked once at the
    // end.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return common::fail(fmt::format("log directory {} is not a directory", dir));
    }
    return {};
}

// write may take only part of the data, so the loop goes on with the rest. written grows after
// each part, which keeps the caller's size right even when a later part fails.
common::Status writeAll(int fd, std::string_view data, std::uint64_t& written) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return common::fail(fmt::format("can't write log file: {}", std::strerror(errno)));
        }
        written += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, std::uint64_t maxBytes, int keep, int maxAgeDays, Clock clock)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      keep_(keep),
      maxAgeDays_(maxAgeDays),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFileWriter::~RotatingFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

common::Status RotatingFileWriter::write(std::string_view line) {
    std::lock_guard lk(mu_);
    return writeLocked(line);
}

common::Status RotatingFileWriter::writeLines(std::span<const std::string> lines) {
    std::lock_guard lk(mu_);
    size_t total = 0;
    for (const auto& l : lines) total += l.size();
    // The single write is only for an open file with room for the whole batch. Otherwise
    // writeLocked decides for each line whether to open or rotate; it expects mu_ to be held
    // already, whereas write would lock it a second time.
    if (fd_ < 0 || size_ + total > maxBytes_) {
        // A line refused (one larger than the file may grow) keeps none of
        // the lines after it from the file.
        common::Status first;
        for (const auto& l : lines) {
            if (auto st = writeLocked(l); !st && first) first = std::move(st);
        }
        return first;
    }
    // clear keeps the capacity, so later batches can reuse the memory.
    buffer_.clear();
    for (const auto& l : lines) buffer_ += l;
    return writeAll(fd_, buffer_, size_);
}

common::Status RotatingFileWriter::writeLocked(std::string_view line) {
    // Checked before the file is touched: such a line would not fit even in an empty file, and
    // rotating for it would gain nothing.
    if (line.size() > maxBytes_) {
        return common::fail(fmt::format("log line of {} bytes exceeds the largest file size of {} bytes", line.size(),
                                        maxBytes_));
    }
    if (fd_ < 0) {
        // Filling the file exactly is allowed: with a limit of 100 and size_ 80, a line of 20
        // bytes still goes in and one of 21 rotates first.
        if (auto st = open(line.size()); !st) return st;
    } else if (size_ + line.size() > maxBytes_) {
        if (auto st = rotate(); !st) return st;
    }
    return writeAll(fd_, line, size_);
}

common::Status RotatingFileWriter::open(std::size_t lineSize) {
    if (auto st = makeDirs(BackupNaming(path_).dir); !st) return st;
    struct stat info{};
    if (::stat(path_.c_str(), &info) == 0) {
        // A file left by an earlier run may already be too full: 95 bytes plus a line of 10
        // exceeds a limit of 100. rotate then opens the new file and schedules the cleanup itself.
        if (static_cast<std::uint64_t>(info.st_size) + lineSize > maxBytes_) return rotate();
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return common::fail(fmt::format("can't open log file {}: {}", path_, std::strerror(errno)));
        fd_ = fd;
        size_ = static_cast<std::uint64_t>(info.st_size);
    } else {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return common::fail(fmt::format("can't open log file {}: {}", path_, std::strerror(errno)));
        fd_ = fd;
        size_ = 0;
    }
    scheduleCleanup();
    return {};
}

common::Status RotatingFileWriter::rotate() {
    // Taken before the rename, while path_ still names the old file, whose mode and owner the new
    // one gets.
    struct stat old{};
    bool haveOld = ::stat(path_.c_str(), &old) == 0;
    if (haveOld) {
        BackupNaming naming(path_);
        std::string backup = naming.dir + "/" + naming.stem + "-" + stampText(clock_()) + naming.ext;
        // Renaming before closing means that a failure leaves fd_ open and size_ unchanged, so the
        // next line that does not fit tries again. The backup stays in the same directory because
        // rename cannot cross file systems.
        if (::rename(path_.c_str(), backup.c_str()) != 0) {
            return common::fail(fmt::format("can't rename log file {}: {}", path_, std::strerror(errno)));
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        // If opening the new file fails below, -1 sends the next line through open instead of to a
        // closed descriptor.
        fd_ = -1;
    }
    mode_t mode = haveOld ? (old.st_mode & 07777) : 0600;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return common::fail(fmt::format("can't open new log file {}: {}", path_, std::strerror(errno)));
    if (haveOld) {
        ::fchmod(fd, mode);  // the umask must not narrow the old file's permissions
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; the new file then stays ours.
        }
    }
    fd_ = fd;
    size_ = 0;
    scheduleCleanup();
    return {};
}

void RotatingFileWriter::scheduleCleanup() {
    if (keep_ <= 0 && maxAgeDays_ <= 0) return;
    std::optional<TimePoint> cutoff;
    if (maxAgeDays_ > 0) cutoff = clock_() - std::chrono::hours(24) * maxAgeDays_;
    // The task gets copies and a cutoff worked out now, not this, so it needs neither mu_ nor a
    // writer that is still alive.
    common::runInBackground([naming = BackupNaming(path_), keep = keep_, cutoff] { cleanUp(naming, keep, cutoff); });
}

}  // namespace logging
