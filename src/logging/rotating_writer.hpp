#pragma once
// A log file that rotates by size.
//
// The file is opened on the first line, not before. When a line would make it
// larger than maxBytes, the file is renamed to its name with the UTC time of
// rotation before the extension (all.log -> all-2026-01-31T17-05-09.123.log)
// and a new file is started with the permissions and owner of the old one.
// After each opening or rotation, old rotated files are cleaned up on a
// background task: beyond keep, the oldest (by the time in their names) go,
// and so does any rotated file older than maxAgeDays.
// Private to the logging package.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

class RotatingFileWriter : public Writer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // keep == 0 keeps every rotated file; maxAgeDays == 0 never deletes by age.
    // clock gives the time of rotation and of the age cut-off (the system clock
    // when empty).
    RotatingFileWriter(std::string path, std::uint64_t maxBytes, int keep, int maxAgeDays, Clock clock = {});
    ~RotatingFileWriter() override;
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    // Writes one line whole, rotating first when needed. A line larger than
    // maxBytes is refused. When the file cannot be opened the line is lost,
    // and the next line tries again.
    common::Status write(std::string_view line) override;
    // At once when they fit in the file; one by one (rotating between them)
    // when they do not.
    common::Status writeLines(std::span<const std::string> lines) override;

    const std::string& path() const { return path_; }

private:
    common::Status writeLocked(std::string_view line);
    common::Status open(std::size_t lineSize);
    common::Status rotate();
    void scheduleCleanup();

    const std::string path_;
    const std::uint64_t maxBytes_;
    const int keep_;
    const int maxAgeDays_;
    const Clock clock_;

    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string buffer_;  // lines written at once
};

}  // namespace logging
