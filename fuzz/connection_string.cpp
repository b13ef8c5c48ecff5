// The MySQL connection string: the input as a whole, and the four settings
// (lines: password, user, URL, schema) joined as the service joins them.
#include <string>

#include <fmt/format.h>

#include "database/database.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::text(data, size);
    if (auto s = database::parseConnectionString(input)) {
        fuzz::require(s->readTimeoutSeconds >= 1 && s->writeTimeoutSeconds >= 1, "a statement without a deadline");
    }
    auto p = fuzz::parts(input, 4);
    // A marker no error text of the parser holds, so that finding it in one
    // means the password was copied there.
    std::string password = "\x01pw" + std::string(p[0]);
    auto s = database::parseConnectionString(fmt::format("{}:{}@{}/{}", p[1], password, p[2], p[3]));
    bool elsewhere = p[1].find("\x01pw") != std::string_view::npos || p[2].find("\x01pw") != std::string_view::npos ||
                     p[3].find("\x01pw") != std::string_view::npos;
    if (!s && !elsewhere) fuzz::require(s.error().message.find(password) == std::string::npos, "error text holds the password");
    return 0;
}
