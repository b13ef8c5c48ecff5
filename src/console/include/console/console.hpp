#pragma once
// The staff console: the files of web/admin/, built into the program, served
// under /admin/ on the public listener. The page talks to the admin API
// (/api/admin/...) of the same origin; this package knows that API only as
// the URLs the page calls.
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/context.hpp"

namespace console {

struct ConsoleFile {
    std::string path;         // below /admin/: "" for the page itself, else the file name
    std::string_view body;    // the embedded bytes
    std::string contentType;
    std::string etag;         // a strong validator: a digest of the bytes, quoted
};

// Every file under its path, index.html also at "" (GET /admin/).
std::span<const ConsoleFile> Files();

// ADMIN_CONSOLE: empty or "on" serves the console, "off" leaves /admin/ to
// the not-found answer. Another value is an error (the settings check stops
// the start on it).
common::Result<bool> ConsoleEnabled();

// Answers one file: 200 with its bytes, or 304 when If-None-Match names its
// ETag; either way with the console's security headers.
void ServeConsoleFile_HTTP(server::Context& c, const ConsoleFile& file);

// The Content-Security-Policy of the console's answers.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

}  // namespace console
