// The admin group's secret check and the referral code handlers.
#include <openssl/crypto.h>

#include "admin.hpp"
#include "admin/http.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "database/column_limits.hpp"
#include "logging/logger.hpp"
#include "referrals/referral.hpp"

namespace admin {

// Compared with the trimmed secret, letter case included. The transparent std::less<> lets
// contains take a string_view without building a string.
const std::set<std::string, std::less<>> adminSecretPlaceholders = {"CHANGEME", "ZBEEZLOH-BHZ-WL-VAXLJ"};

namespace {

// Counted after trimming: 15 characters plus a trailing newline are still too short, 16 are
// enough.
constexpr size_t kMinSecretLength = 16;

// Body of POST referralCodes.
struct createPartnerCodeRequest {
    std::string PartnerName;         // "partner_name"
    std::string Code;                // "code"
    std::optional<int64_t> MaxUses;  // "max_uses"; absent or null: unlimited
};

// Checks only the shape of the body and stops at the first field that fails. The rules for the
// values, such as a name that is not blank, are left to createPartnerReferralCode.
common::Result<createPartnerCodeRequest> bindCreateRequest(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(std::move(obj.error()));
    createPartnerCodeRequest req;
    if (auto st = common::json::getString(*obj, "partner_name", req.PartnerName); !st) return common::fail(st.error());
    if (auto st = common::json::getString(*obj, "code", req.Code); !st) return common::fail(st.error());
    if (auto st = common::json::getOptionalInt(*obj, "max_uses", req.MaxUses); !st) return common::fail(st.error());
    return req;
}

// Body of PUT referralCodes/:codeID/active; a missing key reads as false.
common::Result<bool> bindActiveRequest(std::string_view body) {
    auto obj = common::json::parseBody(body);
    if (!obj) return common::fail(std::move(obj.error()));
    bool active = false;
    if (auto st = common::json::getBool(*obj, "active", active); !st) return common::fail(st.error());
    return active;
}

// Absent values take two forms here: foodbank_id, partner_name and created_by lose their key,
// while max_uses keeps it and shows null, so that unlimited is stated outright.
void writeCode(common::JsonWriter& w, const AdminReferralCode& rc) {
    w.beginObject();
    w.field("id", rc.ID);
    w.field("code", rc.Code);
    w.field("type", rc.Type);
    if (rc.FoodbankID) w.field("foodbank_id", *rc.FoodbankID);
    if (!rc.PartnerName.empty()) w.field("partner_name", rc.PartnerName);
    w.key("max_uses");
    if (rc.MaxUses) w.value(*rc.MaxUses);
    else w.null();
    w.field("use_count", rc.UseCount);
    w.field("active", rc.Active);
    w.field("pending_count", rc.PendingCount);
    w.field("granted_count", rc.GrantedCount);
    w.field("granted_credit_cents", rc.GrantedCents);
    w.field("created_at", rc.CreatedAt);
    if (!rc.CreatedByMarker.empty()) w.field("created_by", rc.CreatedByMarker);
    w.endObject();
}

}  // namespace

// The configured secret is judged before the header, so an unusable setting gives NotConfigured
// whatever the caller sent. The scheme must match exactly, "bearer" in lower case is denied, and
// both secret and token are trimmed before they are compared.
AdminAccess checkAdminSecret(std::string_view rawSecret, std::optional<std::string_view> authorization) {
    const std::string_view secret = common::trimSpace(rawSecret);
    if (secret.size() < kMinSecretLength || adminSecretPlaceholders.contains(secret)) {
        return AdminAccess::NotConfigured;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization || !authorization->starts_with(scheme)) return AdminAccess::Denied;
    const std::string_view token = common::trimSpace(authorization->substr(scheme.size()));
    // Only a length difference ends the comparison early; equal lengths are
    // compared byte for byte without an early exit.
    if (token.size() != secret.size()) return AdminAccess::Denied;
    // Reads secret.size() bytes from both sides, which is valid only because the lengths were
    // found equal above.
    return CRYPTO_memcmp(token.data(), secret.data(), secret.size()) == 0 ? AdminAccess::Allowed
                                                                          : AdminAccess::Denied;
}

namespace {

// Turns the access decision into an outcome: 503 when the server has no usable secret, 401 when
// the caller's token is not accepted. When access is allowed, the name is stored under kActorKey,
// where actor() finds it for the handlers and their audit entries.
server::Outcome requireAdminSecret(server::Context& c) {
    auto decision = checkAdmin(common::getEnv("ADMIN_API_SECRET"), *staffTokens(), c.header("Authorization"));
    switch (decision.Access) {
        case AdminAccess::Allowed:
            c.setValue(kActorKey, std::move(decision.Actor));
            return {};
        case AdminAccess::NotConfigured:
            // The message names the setting but not its value.
            return server::fail(503, "Admin API called but {} is unset or still a placeholder - refusing.\n",
                                "ADMIN_API_SECRET");
        case AdminAccess::Denied:
            break;
    }
    // The presented token is never logged.
    logging::Printf("Admin API request refused from {}: no valid bearer token\n", c.clientIP());
    return server::refuse(401);
}

server::Outcome whoami(server::Context& c) {
    common::JsonWriter w;
    w.beginObject().field("actor", actor(c)).endObject();
    c.json(200, w.take());
    return {};
}

// Checks run from cheap to costly, and the database is reached only with a name, a valid max_uses
// and a code at hand. The answer returns the code as stored, since it may differ from the one sent
// or have been generated.
server::Outcome createPartnerReferralCode(server::Context& c) {
    auto req = bindCreateRequest(c.body());
    if (!req) return server::failJSON(400, "invalid request");
    const std::string partnerName(common::trimSpace(req->PartnerName));
    if (partnerName.empty()) return server::failJSON(400, "partner_name is required");
    // An absent or null max_uses skips this check and means unlimited; 0 and negative numbers are
    // refused.
    if (req->MaxUses && *req->MaxUses < 1) {
        return server::failJSON(400, "max_uses must be at least 1, or null for unlimited");
    }

    // Normalised first, so that the length check and the test for an empty code see the value that
    // will be stored.
    std::string code = referrals::NormalizeCode(req->Code);
    if (!database::checkLength("referral_codes", "partner_name", partnerName, "partner_name") ||
        !database::checkLength("referral_codes", "code", code, "code")) {
        return server::failJSON(400, "invalid request");
    }
    // Covers a code that was not given as well as one that normalises to nothing.
    if (code.empty()) {
        auto generated = referrals::GenerateCode("PT-");
        if (!generated) return server::fail(500, "Error generating partner referral code. Error {}\n", generated.error());
        code = std::move(*generated);
    }

    // The fixed "staff" goes into the code's created_by column; the person's own name goes only
    // into the audit entry.
    auto id = createPartnerCode_DB(code, partnerName, req->MaxUses, "staff", actor(c));
    if (!id) {
        // A generated code that happens to exist is refused the same way:
        // staff simply ask again.
        if (common::toLower(id.error().message).find("duplicate") != std::string::npos) {
            // Recognised by the word "duplicate" in the error text, in any letter case, so this
            // answer depends on the database's wording. Other errors end in the 500 below.
            return server::failJSON(409, "that code already exists");
        }
        return server::fail(500, "Error creating partner referral code. Error {}\n", id.error());
    }
    common::JsonWriter w;
    w.beginObject().field("code", code).field("id", *id).endObject();
    c.json(200, w.take());
    return {};
}

server::Outcome listReferralCodes(server::Context& c) {
    // A missing or blank type becomes the empty string, which the query takes as no filter. Other
    // values must match exactly: "Partner" gets 400.
    const std::string codeType(common::trimSpace(c.query("type").value_or("")));
    if (!codeType.empty() && codeType != "foodbank" && codeType != "partner") {
        return server::failJSON(400, "type must be foodbank or partner");
    }
    auto codes = listAdminReferralCodes_DB(codeType);
    if (!codes) return server::fail(500, "Error listing referral codes. Error {}\n", codes.error());
    common::JsonWriter w;
    w.beginObject().key("codes").beginArray();
    for (const auto& rc : *codes) writeCode(w, rc);
    w.endArray().endObject();
    c.json(200, w.take());
    return {};
}

// The id is checked before the body, so a request wrong in both gets the "invalid id" answer. A
// body without the key "active" switches the code off, because bindActiveRequest then yields
// false.
server::Outcome setReferralCodeActive(server::Context& c) {
    auto codeID = idFromPath(c, "codeID");
    if (!codeID) return std::unexpected(std::move(codeID.error()));
    auto active = bindActiveRequest(c.body());
    if (!active) return server::failJSON(400, "invalid request");
    if (auto st = setReferralCodeActive_DB(*codeID, *active, actor(c)); !st) {
        if (st.error().is(common::ErrorKind::NoRows)) return server::refuse(404);
        return server::fail(500, "Error setting referral code active state. Error {}\n", st.error());
    }
    c.respond(200, "", "");
    return {};
}

}  // namespace

// Falls back to "staff" when no name was stored for the request, so an audit entry still has an
// actor.
std::string actor(const server::Context& c) {
    auto v = c.value(kActorKey);
    return v ? std::string(*v) : std::string("staff");
}

std::expected<int64_t, server::Failure> idFromPath(server::Context& c, std::string_view name) {
    auto id = common::parseInt64(c.param(name));
    // Zero and negative numbers get the same 400 as text that is no number.
    if (id && *id > 0) return *id;
    return server::failJSON(400, "invalid id");
}

// The functions above write a successful answer to c themselves and return a failure as a value;
// these wrappers pass that outcome to server::answer.
void RequireAdminSecret_HTTP(server::Context& c) { server::answer(c, requireAdminSecret(c)); }
void Whoami_HTTP(server::Context& c) { server::answer(c, whoami(c)); }
void CreatePartnerReferralCode_HTTP(server::Context& c) { server::answer(c, createPartnerReferralCode(c)); }
void ListReferralCodes_HTTP(server::Context& c) { server::answer(c, listReferralCodes(c)); }
void SetReferralCodeActive_HTTP(server::Context& c) { server::answer(c, setReferralCodeActive(c)); }

}  // namespace admin
