/*
 * Finds one named value in a query string or a form body. formValue picks the decoder by media
 * type: url-encoded bodies go through queryValue and percentDecode just like a query string, while
 * multipart bodies are cut at the boundary and scanned part by part. A nullopt result means that
 * no usable value was found, which callers can tell from a field that is present but empty.
 */
#include "form.hpp"

#include "common/text.hpp"

namespace server {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be there: "%4" has size 2, so 0 + 2 reaches the end and fails,
            // while "%41" passes and gives 'A'.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// A parameter of a header value, e.g. boundary in
// multipart/form-data; boundary="abc".
std::string headerParam(std::string_view value, std::string_view name) {
    size_t pos = 0;
    // Starting at a semicolon skips the media type or disposition. A parameter that does not fit
    // leaves pos just past its semicolon, so the search moves on to the next one.
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view rest = common::trimSpace(value.substr(pos));
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) continue;
        if (!common::equalFold(common::trimSpace(rest.substr(0, eq)), name)) continue;
        std::string_view v = rest.substr(eq + 1);
        if (!v.empty() && v.front() == '"') {
            size_t close = v.find('"', 1);
            // For a quoted abc, close is 4, so three characters are taken from index 1; without a
            // closing quote the rest of the value is taken.
            return std::string(v.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        }
        return std::string(common::trimSpace(v.substr(0, v.find(';'))));
    }
    return {};
}

std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary, std::string_view key) {
    std::string delim = "--" + std::string(boundary);
    size_t pos = body.find(delim);
    while (pos != std::string_view::npos) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string_view::npos) return std::nullopt;
        std::string_view headers = body.substr(pos, headersEnd - pos);
        // The CRLF before a delimiter belongs to the delimiter, not to the content. Searching from
        // headersEnd + 4 lets an empty field match at once with length 0. A part with no delimiter
        // after it gives no value.
        size_t next = body.find("\r\n" + delim, headersEnd + 4);
        if (next == std::string_view::npos) return std::nullopt;
        std::string_view content = body.substr(headersEnd + 4, next - headersEnd - 4);
        std::string name, filename;
        bool hasFilename = false;
        size_t lineStart = 0;
        while (lineStart < headers.size()) {
            size_t lineEnd = headers.find("\r\n", lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = headers.size();
            std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                common::equalFold(common::trimSpace(line.substr(0, colon)), "Content-Disposition")) {
                std::string_view v = line.substr(colon + 1);
                name = headerParam(v, "name");
                hasFilename = v.find("filename") != std::string_view::npos;
            }
            lineStart = lineEnd + 2;
        }
        if (!hasFilename && name == key) return std::string(content);
        // Skips only the CRLF, leaving pos on the delimiter that the top of the loop steps over.
        pos = next + 2;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view encodedQuery, std::string_view key) {
    size_t pos = 0;
    // The last pair sets pos to size + 1, which ends the loop.
    while (pos <= encodedQuery.size()) {
        size_t amp = encodedQuery.find('&', pos);
        if (amp == std::string_view::npos) amp = encodedQuery.size();
        std::string_view pair = encodedQuery.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto dk = percentDecode(k, true);
        auto dv = percentDecode(v, true);
        // A pair with a malformed escape is passed over, so a later pair with the same key can
        // still match. A key without '=' gives an empty value.
        if (dk && dv && *dk == key) return dv;
    }
    return std::nullopt;
}

std::optional<std::string> formValue(std::string_view contentType, std::string_view body, std::string_view key) {
    std::string_view mediaType = common::trimSpace(contentType.substr(0, contentType.find(';')));
    if (common::equalFold(mediaType, "application/x-www-form-urlencoded")) return queryValue(body, key);
    if (common::equalFold(mediaType, "multipart/form-data")) {
        std::string boundary = headerParam(contentType, "boundary");
        // An empty boundary would make the delimiter a bare "--", which ordinary content can
        // contain.
        if (boundary.empty()) return std::nullopt;
        return multipartValue(body, boundary, key);
    }
    return std::nullopt;
}

}  // namespace server
