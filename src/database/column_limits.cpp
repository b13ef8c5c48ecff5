/*
 * Keeps the longest text, in characters, that certain table columns accept, and checks values
 * against it. Lookup is by exact table and column name, and the first matching row decides.
 */
#include "database/column_limits.hpp"

#include <fmt/format.h>

namespace database {

namespace {

constexpr ColumnLimit kLimits[] = {
    {"quote_requests", "name", 300},
    {"quote_requests", "email", 320},
    {"quote_requests", "phone", 100},
    {"quote_requests", "foodBankName", 300},
    {"newsletter_contacts", "first_name", 200},
    {"newsletter_contacts", "last_name", 200},
    {"newsletter_contacts", "email", 320},
    {"newsletter_contacts", "organization", 300},
    {"referral_codes", "code", 64},
    {"referral_codes", "partner_name", 200},
};

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t characters(std::string_view s) {
    // Continuation bytes look like 10xxxxxx. For "é", bytes C3 A9, C3 counts and A9 does not,
    // giving 1.
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::span<const ColumnLimit> columnLimits() { return kLimits; }

common::Status checkLength(std::string_view table, std::string_view column, std::string_view value,
                           std::string_view field) {
    for (const auto& l : kLimits) {
        if (l.table != table || l.column != column) continue;
        // A value of exactly maxChars passes: 64 characters fit referral_codes.code, 65 do not.
        if (characters(value) <= l.maxChars) return {};
        return common::fail(common::ErrorKind::Parse, fmt::format("{} is longer than {} characters", field, l.maxChars));
    }
    // An unlisted column is an error, so a mistyped name cannot pass as unlimited.
    return common::fail(fmt::format("no length limit known for {}.{}", table, column));
}

}  // namespace database
