#pragma once
// Errors are plain values. An Error carries a kind, compared by callers that
// must tell one failure from another, and the message text that a log line
// prints in place of its error placeholder.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

enum class ErrorKind {
    Other,
    NoRows,          // a single-row query found nothing
    DuplicateKey,    // a unique key refused an insert
    NotRedeemable,   // referral code unknown, inactive or used up
    SelfReferral,    // referral code belongs to the requester
    RedisNil,        // a Redis key does not exist
    Config,          // a setting is missing or malformed
    Parse,           // input could not be read
    Timeout,         // an outbound call ran out of time
    ApiStatus,       // an outside API answered with an unexpected status
    Unavailable,     // a dependency cannot be reached
    NotSent,         // an outbound request failed before any of it was sent:
                     // the peer surely did not receive it
    Conflict,        // the database made the statement give way to a concurrent
                     // transaction (a deadlock, a lock wait that timed out)
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;

    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    explicit Error(std::string msg) : message(std::move(msg)) {}

    bool is(ErrorKind k) const { return kind == k; }
    const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const common::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
