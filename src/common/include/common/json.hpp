#pragma once
// JSON for the whole service.
//
// Out: JsonWriter writes keys in the order the caller gives them, so each
// record's writer fixes its key order and omission rules. Strings are escaped
// as browsers expect from this service: <, > and & become \u003c, \u003e and
// \u0026, U+2028/U+2029 are escaped, invalid UTF-8 becomes U+FFFD.
//
// In: parseBody reads a request body (empty body or bad JSON: error; the text
// null reads as an empty object). The read* helpers are strict: a value of the
// wrong JSON type, a fraction or an out-of-range number for an integer is an
// error; JSON null leaves the target untouched. Keys are matched exactly first,
// then without regard to letter case; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace common {

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);
    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(int64_t n);
    JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(bool b);
    JsonWriter& null();
    // A value that this writer (or one like it) already wrote as JSON.
    JsonWriter& raw(std::string_view json);

    // key + value in one call.
    template <class T>
    JsonWriter& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    JsonWriter& field(std::string_view k, const std::string& v) {
        key(k);
        return value(std::string_view(v));
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    bool needComma_ = false;
};

// Appends s as a JSON string literal (with quotes) using the service's escaping.
void appendJsonString(std::string& out, std::string_view s);

namespace json {

// Parses a request body. Empty or malformed: error ("EOF" / parser message).
// The text null gives an empty object. A top-level value that is not an
// object is an error.
Result<boost::json::object> parseBody(std::string_view body);

// The error for a value of the wrong JSON type under key.
Error typeError(const boost::json::value& v, std::string_view key, std::string_view want);

// Finds a key: exact match first, then a match without regard to letter case.
const boost::json::value* find(const boost::json::object& obj, std::string_view key);

Status readInt(const boost::json::value& v, std::string_view key, int64_t& out);
Status readOptionalInt(const boost::json::value& v, std::string_view key, std::optional<int64_t>& out);
Status readString(const boost::json::value& v, std::string_view key, std::string& out);
Status readBool(const boost::json::value& v, std::string_view key, bool& out);

// Convenience: looks the key up in obj and reads it when present.
Status getInt(const boost::json::object& obj, std::string_view key, int64_t& out);
Status getOptionalInt(const boost::json::object& obj, std::string_view key, std::optional<int64_t>& out);
Status getString(const boost::json::object& obj, std::string_view key, std::string& out);
Status getBool(const boost::json::object& obj, std::string_view key, bool& out);

}  // namespace json
}  // namespace common
