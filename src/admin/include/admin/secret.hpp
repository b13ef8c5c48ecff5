#pragma once
// The bearer check in front of the admin API: ADMIN_API_SECRET against the
// request's Authorization header.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

}  // namespace admin
