#pragma once
// The text work of the HTTP layer that needs no network code: splitting and
// decoding the request target, the trailing-slash redirect, the target as
// the request log shows it, and the check that keeps line breaks out of
// answer headers.
// Private to the HTTP layer.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server {

struct RequestTarget {
    std::string_view rawPath;  // as sent, still percent-encoded
    std::string path;          // decoded, for routing
    std::string_view query;    // as sent, without the '?'
};

// Splits an origin-form target ("/path?query"). Fails with the text of the
// 400 answer when the target does not start with '/' or the path holds a
// malformed escape.
common::Result<RequestTarget> splitTarget(std::string_view target);

// The Location of the redirect to the route that differs from the request
// only by a trailing slash: the path as sent (still encoded) with its last
// slash removed, or one added when the route has it, then the query as sent.
// Decoded text never reaches the header, so an encoded CR or LF stays "%0d".
std::string redirectLocation(const RequestTarget& target);
// The HTML body of a 301, with the location escaped.
std::string redirectBody(std::string_view location);

// The target as the request log prints it: the value of every query
// parameter whose decoded key is "secret" in any letter case is masked.
std::string loggedTarget(std::string_view target);

// False for a header name or value that holds CR, LF or NUL: writing it
// would let the text start a header or answer of its own.
bool headerTextAllowed(std::string_view text);

}  // namespace server
