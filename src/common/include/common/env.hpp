#pragma once
#include <string>
#include <string_view>

namespace common {

// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

// Reads NAME=VALUE lines from a .env file into the environment. Variables
// already set win. "#" starts a comment (outside quotes), values may be quoted
// with single or double quotes (double quotes understand \n, \t, \" and \\),
// and a leading "export " is allowed. A missing or unreadable file is ignored.
void loadDotEnv(const std::string& path = ".env");

// Parses the text of a .env file and calls set(name, value) for each entry.
template <class F>
void parseDotEnv(std::string_view text, F&& set);

namespace detail {
bool parseDotEnvLine(std::string_view line, std::string& name, std::string& value);
}

template <class F>
void parseDotEnv(std::string_view text, F&& set) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string name, value;
        if (detail::parseDotEnvLine(line, name, value)) set(name, value);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

}  // namespace common
