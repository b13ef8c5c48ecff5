/*
 * Turns the embedded console files into a table once per process and answers requests from it.
 * Each name and body pair gets a content type and an entity tag, and index.html is listed twice so
 * that the bare directory path finds it too. Bodies stay views into the embedded data, which must
 * outlive the table. An answer sets its headers first, then chooses between 304 and 200.
 */
#include "console/console.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace console {

// web/admin/ as built into the program (cmake/embed_files.cmake).
const std::vector<std::pair<std::string_view, std::string_view>>& consoleFiles();

namespace {

// Suffixes are compared case-sensitively. Since the answers carry nosniff, a browser refuses a
// script or stylesheet sent as the fallback type, so a new kind of file needs a row here.
std::string contentTypeOf(std::string_view name) {
    struct Type {
        std::string_view suffix, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                  {".json", "application/json; charset=utf-8"},
    };
    for (const auto& t : types) {
        if (name.ends_with(t.suffix)) return std::string(t.type);
    }
    return "application/octet-stream";
}

std::vector<ConsoleFile> buildFiles() {
    std::vector<ConsoleFile> files;
    for (const auto& [name, body] : consoleFiles()) {
        // The tag is the first 32 hex digits of the SHA-256, with the quotes as part of the value
        // because If-None-Match carries them as well.
        ConsoleFile f{std::string(name), body, contentTypeOf(name), fmt::format("\"{}\"", common::sha256Hex(body).substr(0, 32))};
        if (name == "index.html") {
            ConsoleFile page = f;
            page.path.clear();
            files.push_back(std::move(page));
        }
        files.push_back(std::move(f));
    }
    return files;
}

// If-None-Match: "*" or a comma-separated list of entity tags; the
// comparison is the weak one (a W/ prefix is ignored), as for GET.
bool noneMatchNames(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        // For W/"a", "b" against "b", the first round yields "a" and drops it; the second finds no
        // comma, takes the whole rest and matches.
        size_t comma = header.find(',');
        std::string_view tag = common::trimSpace(header.substr(0, comma));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::span<const ConsoleFile> Files() {
    // Built on the first call, which the language makes thread-safe; later spans view the same
    // vector.
    static const std::vector<ConsoleFile> files = buildFiles();
    return files;
}

common::Result<bool> ConsoleEnabled() {
    std::string v(common::trimSpace(common::getEnv("ADMIN_CONSOLE")));
    if (v.empty() || v == "on") return true;
    if (v == "off") return false;
    return common::fail(common::ErrorKind::Config,
                        fmt::format("{} is neither \"on\" nor \"off\"", common::quote(v)));
}

void ServeConsoleFile_HTTP(server::Context& c, const ConsoleFile& file) {
    c.setHeader("Content-Security-Policy", kContentSecurityPolicy);
    c.setHeader("X-Frame-Options", "DENY");
    c.setHeader("X-Content-Type-Options", "nosniff");
    c.setHeader("Referrer-Policy", "no-referrer");
    c.setHeader("Cache-Control", "no-cache");
    c.setHeader("ETag", file.etag);
    if (auto inm = c.header("If-None-Match"); inm && noneMatchNames(*inm, file.etag)) {
        // The ETag and cache headers are already set, so the 304 carries them too.
        c.abortWithStatus(304);
        return;
    }
    c.respond(200, file.contentType, std::string(file.body));
}

}  // namespace console
