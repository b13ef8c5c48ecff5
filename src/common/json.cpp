/*
 * Builds JSON text by appending to one string, and reads typed values out of parsed request
 * bodies. On the way out, one comma flag shared by the writer's methods decides where commas go,
 * so calls must come in document order, with a key before the value of an object member; nesting
 * is not checked. On the way in, a body is parsed into an object, a key is looked up in it, and
 * the value found is checked against the wanted type. Malformed input and wrong types come back as
 * Parse errors.
 */
#include "common/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/text.hpp"

namespace common {

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        size_t len;
        int32_t cp = decodeRune(s, i, len);
        // Only one byte is skipped, so a broken sequence gives one U+FFFD per bad byte: the
        // cut-off pair E2 82 becomes two. The output is therefore valid UTF-8 for whatever bytes
        // come in.
        if (cp < 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out.append(s.substr(i, len));
        i += len;
    }
    out.push_back('"');
}

// Called before anything that starts a new element. Clearing the flag here is what keeps the first
// element after an opening bracket, and the value after a key, free of a comma.
void JsonWriter::separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = false;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    return *this;
}
JsonWriter& JsonWriter::endObject() {
    out_.push_back('}');
    // The closed object is itself a finished element of whatever surrounds it, so a following
    // sibling needs a comma.
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    return *this;
}
JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    needComma_ = true;
    return *this;
}
// Leaves the comma flag cleared, so that the value written next follows the colon directly. For
// {"a":1,"b":2} the flag is set after 1, and key("b") writes the comma and clears it again.
JsonWriter& JsonWriter::key(std::string_view k) {
    separate();
    appendJsonString(out_, k);
    out_.push_back(':');
    return *this;
}
JsonWriter& JsonWriter::value(std::string_view s) {
    separate();
    appendJsonString(out_, s);
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::value(int64_t n) {
    separate();
    out_ += std::to_string(n);
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    needComma_ = true;
    return *this;
}

// Copies the text without checking or escaping it; it must be exactly one complete JSON value,
// since it counts as one element for the commas.
JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    needComma_ = true;
    return *this;
}

namespace json {

namespace {
// The default covers the three numeric kinds (int64, uint64 and double), which share one name in
// messages.
const char* kindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::string: return "string";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
        case boost::json::kind::null: return "null";
        default: return "number";
    }
}

}  // namespace

Error typeError(const boost::json::value& v, std::string_view key, std::string_view want) {
    std::string got = kindName(v);
    // A double shows its value too, because a fraction or an oversized number is the usual reason
    // an integer field refuses a number.
    if (v.is_double()) got = "number " + boost::json::serialize(v);
    return Error(ErrorKind::Parse,
                 fmt::format("json: cannot unmarshal {} into field {} of type {}", got, key, want));
}

Result<boost::json::object> parseBody(std::string_view body) {
    // Checked before parsing so that a blank body gets its own message instead of a parser error.
    if (trimSpace(body).empty()) return fail(ErrorKind::Parse, "EOF");
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec) return fail(ErrorKind::Parse, "invalid JSON: " + ec.message());
    if (v.is_null()) return boost::json::object{};
    if (!v.is_object()) return fail(typeError(v, "(body)", "object"));
    // Moves the object out of the local value instead of copying the whole tree.
    return std::move(v.as_object());
}

// The exact lookup goes first so that with both "ID" and "id" present, each can be reached by its
// own spelling. The fallback scans the members in order and returns the first match. The pointer
// refers into obj and is valid while obj is unchanged.
const boost::json::value* find(const boost::json::object& obj, std::string_view key) {
    if (auto it = obj.find(key); it != obj.end()) return &it->value();
    for (const auto& kv : obj) {
        if (equalFold(kv.key(), key)) return &kv.value();
    }
    return nullptr;
}

// On failure out keeps its value. A number written as 1.0 or 1e3 is parsed as a double and is
// refused, even though it is whole.
Status readInt(const boost::json::value& v, std::string_view key, int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    if (v.is_uint64()) {
        // A value such as 9223372036854775808 is one past INT64_MAX and falls through to the type
        // error instead of wrapping to a negative number.
        if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(v.get_uint64());
            return {};
        }
    }
    return fail(typeError(v, key, "int64"));
}

// Null clears out here, unlike in the other readers, which leave their target as it was. Reading
// goes through a local, so a failed read leaves the old value in place.
Status readOptionalInt(const boost::json::value& v, std::string_view key, std::optional<int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    int64_t n = 0;
    auto st = readInt(v, key, n);
    if (!st) return st;
    out = n;
    return {};
}

Status readString(const boost::json::value& v, std::string_view key, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(typeError(v, key, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
}

Status readBool(const boost::json::value& v, std::string_view key, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return fail(typeError(v, key, "bool"));
    out = v.get_bool();
    return {};
}

// A missing key counts as success and leaves out alone, so a default the caller put there
// beforehand survives. The other get functions work the same way.
Status getInt(const boost::json::object& obj, std::string_view key, int64_t& out) {
    const auto* v = find(obj, key);
    return v ? readInt(*v, key, out) : Status{};
}
Status getOptionalInt(const boost::json::object& obj, std::string_view key, std::optional<int64_t>& out) {
    const auto* v = find(obj, key);
    return v ? readOptionalInt(*v, key, out) : Status{};
}
Status getString(const boost::json::object& obj, std::string_view key, std::string& out) {
    const auto* v = find(obj, key);
    return v ? readString(*v, key, out) : Status{};
}
Status getBool(const boost::json::object& obj, std::string_view key, bool& out) {
    const auto* v = find(obj, key);
    return v ? readBool(*v, key, out) : Status{};
}

}  // namespace json
}  // namespace common
