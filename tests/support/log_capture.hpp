#pragma once
// Captures the standard logger's lines while it is alive.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace testsupport {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines without their time prefix, each still ending in '\n'.
    std::vector<std::string> lines() const;
    // True when some line contains the text.
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;
    std::string all() const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<logging::Writer>> previous_;
};

}  // namespace testsupport
