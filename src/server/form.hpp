#pragma once
// Decoding of query strings and form bodies.
// Private to the HTTP layer.
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Percent-decoding (%XX is a byte; with plusIsSpace, as in forms and query
// strings, '+' is a blank). A malformed escape gives nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The first value of key in an encoded query string ("a=1&b=x%20y"), decoded.
std::optional<std::string> queryValue(std::string_view encodedQuery, std::string_view key);

// The first value of a form field in a request body: url-encoded or
// multipart/form-data (fields without a file name), chosen by the
// Content-Type. Other content types have no form fields.
std::optional<std::string> formValue(std::string_view contentType, std::string_view body, std::string_view key);

}  // namespace server
