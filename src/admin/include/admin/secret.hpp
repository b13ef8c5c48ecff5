#pragma once
// The bearer check in front of the admin API: the request's Authorization
// header against ADMIN_API_SECRET and the named staff tokens of
// ADMIN_TOKENS_FILE.
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace admin {

// Values of ADMIN_API_SECRET that count as "not configured".
extern const std::set<std::string, std::less<>> adminSecretPlaceholders;

// What the admin secret check decides for one request.
enum class AdminAccess {
    Allowed,        // the bearer token equals the configured secret
    NotConfigured,  // the secret is empty, shorter than 16 bytes or a placeholder
    Denied,         // no header, another scheme or a wrong token
};
// secret: ADMIN_API_SECRET as set; authorization: the request's first
// Authorization header. The token is compared in constant time.
AdminAccess checkAdminSecret(std::string_view secret, std::optional<std::string_view> authorization);

// One named staff token of ADMIN_TOKENS_FILE: the SHA-256 of the token.
struct StaffToken {
    std::string Name;
    std::array<unsigned char, 32> Hash{};
};

// Tokens given to hash-token must be at least this long.
constexpr size_t kMinStaffTokenLength = 24;

// The lowercase hex SHA-256 of a token, as a line of the tokens file holds it.
std::string hashStaffToken(std::string_view token);
// The lines `name:sha256-hex`, with `#` comments and blank lines; the first
// bad line fails the whole text, its number in the message.
common::Result<std::vector<StaffToken>> parseStaffTokens(std::string_view text);
// Reads and parses a tokens file.
common::Result<std::vector<StaffToken>> readStaffTokensFile(const std::string& path);

// Reads ADMIN_TOKENS_FILE into the set the admin check uses and logs how many
// tokens it holds. A file that cannot be read, or has a bad line, leaves the
// set as it was and logs why. Unset: the set is emptied. Called at start and
// on SIGHUP.
void reloadStaffTokens();
// The set in use now.
std::shared_ptr<const std::vector<StaffToken>> staffTokens();

// Who the admin check let in.
struct AdminDecision {
    AdminAccess Access = AdminAccess::Denied;
    std::string Actor;  // "staff" for the shared secret, else the token's name
};
// The shared secret (as checkAdminSecret) and then every named token, each
// compared in constant time. NotConfigured only when neither is usable.
AdminDecision checkAdmin(std::string_view secret, const std::vector<StaffToken>& tokens,
                         std::optional<std::string_view> authorization);

// The `velkaro-api hash-token` command: a token on `in` (one trailing newline
// stripped), its hash on `out`; exit 1 with a message for a short token.
int RunHashToken(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace admin
