#pragma once
// Text helpers shared by every package: Unicode-aware trimming and case
// mapping, strict number parsing, and the value forms that log lines print.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Decodes the UTF-8 sequence at s[i]: its code point, or -1 when the bytes
// there are not valid UTF-8 (len is then 1).
int32_t decodeRune(std::string_view s, size_t i, size_t& len);

// Removes leading and trailing Unicode white space (tab, newline, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Unicode simple case mappings over UTF-8; invalid bytes are kept as they are.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// Equality under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// Base-10 signed 64-bit integer: an optional '+' or '-' followed by at least
// one digit and nothing else. Out of range or malformed gives nullopt.
std::optional<int64_t> parseInt64(std::string_view s);
// The error text of a failed decimal integer conversion, in the form the
// service's log lines have always shown:
// strconv.Atoi: parsing "abc": invalid syntax (or: value out of range).
std::string atoiError(std::string_view s);
// A decimal floating point number as Redis and settings hold it.
std::optional<double> parseDouble(std::string_view s);

// The words of s: the runs of characters between Unicode white space.
std::vector<std::string_view> fields(std::string_view s);

// Text made safe to place in HTML: & < > ' " become &amp; &lt; &gt; &#39;
// &#34;, everything else is kept.
std::string htmlEscape(std::string_view s);

// s as one component of a URL query: a blank becomes "+", letters, digits
// and - _ . ~ stay, every other byte becomes %XX (upper-case hexadecimal).
std::string queryEscape(std::string_view s);

// The moment in local time (or UTC), formatted by strftime (at most 100
// characters).
std::string timeText(std::chrono::system_clock::time_point t, const char* strftimeFormat, bool utc = false);

// The pieces of s between each sep, empty ones included ("a,,b" gives "a",
// "", "b"; "" gives one empty piece).
std::vector<std::string_view> split(std::string_view s, char sep);

// "host:port" split at the last colon; a host in square brackets
// ("[::1]:6379") comes without them and with bracketed set. nullopt when
// there is no colon.
struct HostPort {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};
std::optional<HostPort> splitHostPort(std::string_view addr);

// Bytes as lower-case hexadecimal, two digits each (the %x form).
std::string hexEncode(const unsigned char* data, size_t n);

// The SHA-256 digest of data, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// A text in double quotes with special characters escaped (the %q form).
std::string quote(std::string_view s);
// A number in its default log form (%v): shortest round-trip digits, with an
// exponent below 1e-4 and from 1e6 on (20, 0.2, 1e+06).
std::string formatFloat(double v);
// The shortest plain decimal that reads back exactly (20, 0.2, 30); used for
// numbers stored in Redis.
std::string formatDecimal(double v);

// A point in time as an RFC 3339 timestamp in UTC with whole seconds
// ("2026-12-15T16:45:07Z").
std::string formatRFC3339(std::chrono::system_clock::time_point t);
// An RFC 3339 timestamp ("2026-12-15T16:45:07Z", "2026-12-15T11:45:07.25-05:00");
// nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

}  // namespace common
