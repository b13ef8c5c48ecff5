/*
 * Turns a signup body into a Newsletter and keeps its row in newsletter_contacts. Types and
 * lengths are checked while reading, so the write functions do no checks of their own. Reading
 * leaves Active alone, and the SQL sets the active column without looking at that field.
 */
#include "common/json.hpp"
#include "database/column_limits.hpp"
#include "database/database.hpp"
#include "newsletter.hpp"

namespace newsletter {

common::Result<Newsletter> readNewsletter(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(obj.error());
    Newsletter n;
    // Each key serves twice, as the JSON key and as the column name for the length check, so the
    // two names must stay equal. The first error ends the reading.
    for (auto [key, target] : {std::pair{"first_name", &n.FirstName}, std::pair{"last_name", &n.LastName},
                               std::pair{"email", &n.Email}, std::pair{"organization", &n.Organization}}) {
        if (auto st = common::json::getString(*obj, key, *target); !st) return common::fail(st.error());
        // A text that would not fit its column makes the signup invalid.
        if (auto st = database::checkLength("newsletter_contacts", key, *target, key); !st) return common::fail(st.error());
    }
    return n;
}

common::Status SaveNewsletter_DB(const Newsletter& n) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    // The insert does not name active, so a new row takes the column's default. The update branch
    // runs only when a unique key of the table matches, and it overwrites stored names even with
    // empty ones.
    auto r = (*db)->exec(
        "INSERT INTO newsletter_contacts (first_name, last_name, email, organization) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE first_name = VALUES(first_name), last_name = VALUES(last_name), "
        "organization = VALUES(organization), active = 1",
        {n.FirstName, n.LastName, n.Email, n.Organization});
    if (!r) return common::fail(r.error());
    return {};
}

common::Status SetNewsletterInactive_DB(const std::string& email) {
    auto db = database::GetDB(false);
    if (!db) return common::fail(db.error());
    auto r = (*db)->exec("UPDATE newsletter_contacts SET active = 0 WHERE email = ?", {email});
    if (!r) return common::fail(r.error());
    return {};
}

}  // namespace newsletter
