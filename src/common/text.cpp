/*
 * Handles text as UTF-8 bytes and converts numbers, times and digests to and from their text
 * forms. Trimming, word splitting, case mapping, comparison and quoting all walk a string through
 * one strict decoder, which reports a bad byte as -1 with length 1, so a walk moves on past
 * damaged input. Parsers accept a text as a whole or return nullopt; they do not trim it first.
 * Functions returning string views point into the caller's text, which must outlive them.
 */
#include "common/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <locale.h>

#include <openssl/evp.h>

namespace common {

// i must be below s.size(). The lead byte gives the number of continuation bytes, and each of
// those adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC. len goes above 1 only
// once the whole sequence has passed the checks.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
    auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    int need;
    int32_t cp;
    if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; }
    else return -1;
    // The last continuation byte sits at i + need, so that index must lie inside s; a sequence cut
    // off at the end is invalid.
    if (i + static_cast<size_t>(need) >= s.size()) return -1;
    for (int k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each count of continuation bytes. It refuses overlong forms
    // such as C0 80, which would decode to 0; surrogates and values above U+10FFFF are refused as
    // well.
    static constexpr int32_t minFor[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minFor[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = static_cast<size_t>(need) + 1;
    return cp;
}

namespace {

int32_t decode(std::string_view s, size_t i, size_t& len) { return decodeRune(s, i, len); }

// The reverse of decodeRune; cp must be a valid code point, as no check is made here.
void encode(std::string& out, int32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isSpace(int32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Built once on first use and kept until the process ends. Naming the locale explicitly makes case
// mapping independent of the locale the process has set. If it cannot be created the handle is
// null, and characters beyond ASCII then keep their case.
locale_t utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Maps one code point to one code point, so mappings that would need several characters are not
// made. The result may differ in byte length from s, as a mapped character can have a shorter or
// longer encoding; the reserve is just a first guess.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        int32_t cp = decode(s, i, len);
        if (cp < 0) {
            out.push_back(s[i]);
        } else if (cp < 0x80) {
            out.push_back(static_cast<char>(map(cp)));
        } else {
            encode(out, map(cp));
        }
        i += len;
    }
    return out;
}

int32_t upperRune(int32_t c) {
    // ASCII letters lie 32 apart ('a' is 97, 'A' is 65), so they need no locale.
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    locale_t l = utf8Locale();
    return l ? static_cast<int32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

int32_t lowerRune(int32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    locale_t l = utf8Locale();
    return l ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

// Decides what quote() may show as it is. Controls, blanks other than the plain space, invisible
// formatting characters and the private use area are refused; what is not listed counts as
// printable.
bool isPrintRune(int32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c >= 0x80 && c <= 0xA0) return false;
    if (c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
        (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
        c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF)) {
        return false;
    }
    return true;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t len;
        int32_t cp = decode(s, start, len);
        if (cp < 0 || !isSpace(cp)) break;
        start += len;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last sequence.
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
        size_t len;
        int32_t cp = decode(s, b, len);
        // The decoded sequence must end exactly at end. In a space followed by a stray byte 0x80,
        // the step back lands on the space, whose length 1 does not reach the end, so trimming
        // stops there.
        if (cp < 0 || b + len != end || !isSpace(cp)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }
std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }

// The two positions advance separately because letters that match may have encodings of different
// lengths.
bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t la, lb;
        int32_t ca = decode(a, i, la), cb = decode(b, j, lb);
        if (ca != cb) {
            if (ca < 0 || cb < 0) return false;
            // Either mapping may show the match: the two lower-case Greek sigmas differ in lower
            // case but share one capital.
            if (lowerRune(ca) != lowerRune(cb) && upperRune(ca) != upperRune(cb)) return false;
        }
        i += la;
        j += lb;
    }
    // Both texts must be used up, or one is merely a prefix of the other.
    return i == a.size() && j == b.size();
}

std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // accepted while the same digits without the sign are not.
    const uint64_t limit = neg ? (uint64_t(INT64_MAX) + 1) : uint64_t(INT64_MAX);
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v * 10 + d > limit without overflowing. With v = 922337203685477580 and a positive
        // limit, d = 7 passes, while d = 8 lowers the bound to 922337203685477579 and is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // INT64_MIN is handled apart because its magnitude has no positive int64_t to negate.
    if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

// Meant for a text whose conversion has already failed. It does not test the range: digits alone,
// after an optional sign, are taken to have been too large, so "12a" gives invalid syntax and
// twenty nines give value out of range.
std::string atoiError(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return "strconv.Atoi: parsing " + quote(s) + (allDigits ? ": value out of range" : ": invalid syntax");
}

std::optional<double> parseDouble(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    // std::from_chars does not accept a leading plus sign.
    if (body.front() == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::string lowered = toLower(body);
    // Infinity and NaN come back as values, in any letter case, so a caller that needs a finite
    // number must check for one.
    if (lowered == "inf" || lowered == "infinity" || lowered == "-inf" || lowered == "-infinity") {
        return lowered.front() == '-' ? -INFINITY : INFINITY;
    }
    if (lowered == "nan") return NAN;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // Leftover characters ("1.5x") and values out of range ("1e400") are both refused.
    if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    // Start of the word being read, or npos between words. For " a  bc" it becomes 1, the blank at
    // 2 closes "a", it becomes 4, and the end of the text closes "bc".
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        int32_t cp = decode(s, i, len);
        // An invalid byte is not white space, so it stays part of its word.
        bool space = cp >= 0 && isSpace(cp);
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Works on single bytes, which is enough because the bytes of a multi-byte UTF-8 character are all
// 0x80 or above. Text that is already escaped gets escaped again, so apply it once.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out.push_back(ch);
        }
    }
    return out;
}

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 below; é (C3 A9)
        // becomes %C3%A9.
        auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '.' || b == '~') {
            out.push_back(ch);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

std::string timeText(std::chrono::system_clock::time_point t, const char* strftimeFormat, bool utc) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    // Room for 100 characters and the terminator. strftime returns 0 when the text does not fit,
    // which gives an empty string.
    char buf[101];
    return std::string(buf, std::strftime(buf, sizeof buf, strftimeFormat, &tm));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        // With no separator left, at is npos and substr takes the whole rest. A text with n
        // separators thus gives n + 1 pieces, and "a," ends with an empty one.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<HostPort> splitHostPort(std::string_view addr) {
    // The last colon is the split point, so an IPv6 host keeps its own colons. The port is not
    // checked and may be empty, as in "host:".
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
        hp.host = hp.host.substr(1, hp.host.size() - 2);
        hp.bracketed = true;
    }
    return hp;
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    // EVP_Digest stores the digest length in n, 32 bytes for SHA-256, which makes 64 digits.
    return hexEncode(md, n);
}

std::string hexEncode(const unsigned char* data, size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xa7 gives a, then 7.
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 15]);
    }
    return out;
}

std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t len;
        int32_t cp = decode(s, i, len);
        // An invalid byte is shown by its value, such as \xff, so a log line reveals exactly what
        // was received.
        if (cp < 0) {
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (isPrintRune(cp)) {
            out.append(s.substr(i, len));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x80) {
                        out += "\\x";
                        out.push_back(hex[cp >> 4]);
                        out.push_back(hex[cp & 15]);
                    } else if (cp < 0x10000) {
                        out += "\\u";
                        // Takes four bits at a time from the top: U+200B gives 2, 0, 0, b.
                        for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 15]);
                    } else {
                        out += "\\U";
                        for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(cp >> sh) & 15]);
                    }
            }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string formatFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Zero is settled here, keeping its sign.
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    // Shortest round-trip digits in scientific form: d.ddde±x
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // to_chars writes no terminator; the string copy supplies the one atoi relies on.
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    // The exponent picks the form: 1234567 has exponent 6 and prints as 1.234567e+06, while 20 has
    // exponent 1 and 0.0001 has -4, so both print in plain digits.
    if (exp < -4 || exp >= 6) {
        // Go prints at least two exponent digits.
        std::string mant = sci.substr(0, e);
        char sign = exp < 0 ? '-' : '+';
        int ax = exp < 0 ? -exp : exp;
        return mant + "e" + sign + (ax < 10 ? "0" : "") + std::to_string(ax);
    }
    auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, f.ptr);
}

std::string formatDecimal(double v) {
    if (!std::isfinite(v)) return formatFloat(v);
    // Plain digits can run long: the largest double has 309 of them before the point, and the
    // smallest ones need over 320 after it.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
    size_t pos = 0;
    // Reads exactly n digits and moves pos only on success.
    auto digits = [&](size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        pos += n;
        return true;
    };
    // Accepts one character out of the given set. On a mismatch pos stays put, which lets the zone
    // step try Z first and then a sign.
    auto expect = [&](std::string_view any) {
        if (pos >= s.size() || any.find(s[pos]) == std::string_view::npos) return false;
        ++pos;
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (!digits(4, y) || !expect("-") || !digits(2, mo) || !expect("-") || !digits(2, d) || !expect("Tt") ||
        !digits(2, h) || !expect(":") || !digits(2, mi) || !expect(":") || !digits(2, sec)) {
        return std::nullopt;
    }
    std::chrono::microseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // Microseconds that the first fraction digit is worth: ".25" adds 2 * 100000 and 5 *
        // 10000, which is 250000. After six digits the scale is 0, so further digits are accepted
        // but add nothing.
        int64_t scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += std::chrono::microseconds((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (expect("Zz")) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(2, oh) || !expect(":") || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    // ok() refuses dates that do not exist, such as 30 February. Second 60 is let through for leap
    // seconds and counted as 59 below.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // The offset is subtracted to get UTC: 11:45:07 at -05:00 has offsetMinutes -300, which gives
    // 16:45:07.
    auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
             std::chrono::seconds(std::min(sec, 59)) + fraction - std::chrono::minutes(offsetMinutes);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
    // Rounds down, also before 1970: half a second before the epoch prints as 23:59:59 of the
    // previous day, not as midnight.
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace common
