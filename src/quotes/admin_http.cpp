// The admin group's secret check and the referral code handlers.
#include <openssl/crypto.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foodbankLogging/logger.hpp"
#include "quotes/admin.hpp"
#include "quotes/http.hpp"
#include "quotes/referral.hpp"

namespace quotes {

// The transparent std::less<> lets checkAdminSecret look up a string_view without building a
// std::string. Matching is exact and case-sensitive, and a listed value counts as no secret at
// all.
const std::set<std::string, std::less<>> adminSecretPlaceholders = {"CHANGEME", "ZBEEZLOH-BHZ-WL-VAXLJ"};

namespace {

// Counted in bytes after trimming: 16 passes, while 15 makes checkAdminSecret answer
// NotConfigured, which the caller sees as 503 and not 401.
constexpr size_t kMinSecretLength = 16;

void abortWithError(server::Context& c, int status, std::string_view message) {
    c.abortWithJSON(status, errorBody(message));
}

// Body of POST referralCodes.
struct createPartnerCodeRequest {
    std::string PartnerName;         // "partner_name"
    // May be empty: the handler then generates a code instead of refusing the request.
    std::string Code;                // "code"
    std::optional<int64_t> MaxUses;  // "max_uses"; absent or null: unlimited
};

// The first reader that fails ends the binding. Its error is not passed to the client: the handler
// answers every failure here with the same "invalid request".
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

// max_uses is written for every code, as null when unlimited, while foodbank_id, partner_name and
// created_by are left out when unset. Readers of the JSON have to accept both forms of "nothing".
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

// errorBody("invalid id") gives {"error":"invalid id"}, the shape of the errors sent through
// abortWithError. The aborts by status alone send no such body.
std::string errorBody(std::string_view message) {
    common::JsonWriter w;
    w.beginObject().field("error", message).endObject();
    return w.take();
}

// The configured secret is judged before the header, so a server without a usable secret reports
// NotConfigured even to a request that carries no Authorization at all.
AdminAccess checkAdminSecret(std::string_view rawSecret, std::optional<std::string_view> authorization) {
    const std::string_view secret = common::trimSpace(rawSecret);
    // An empty setting has size 0 and stops here. Past this line the secret has at least 16 bytes,
    // so an empty token can no longer equal it.
    if (secret.size() < kMinSecretLength || adminSecretPlaceholders.contains(secret)) {
        return AdminAccess::NotConfigured;
    }
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched with its case and its trailing space, so "bearer abc" is denied. The
    // match also guarantees that the substr below starts within the text.
    if (!authorization || !authorization->starts_with(scheme)) return AdminAccess::Denied;
    const std::string_view token = common::trimSpace(authorization->substr(scheme.size()));
    // Only a length difference ends the comparison early; equal lengths are
    // compared byte for byte without an early exit.
    if (token.size() != secret.size()) return AdminAccess::Denied;
    // CRYPTO_memcmp returns 0 for equal and says nothing about order otherwise. It reads
    // secret.size() bytes from both sides, which is why the lengths must already be equal.
    return CRYPTO_memcmp(token.data(), secret.data(), secret.size()) == 0 ? AdminAccess::Allowed
                                                                          : AdminAccess::Denied;
}

// Returning without an abort is what lets the request go on. The secret is read from the
// environment on each call, so no copy is kept between requests.
void RequireAdminSecret_HTTP(server::Context& c) {
    switch (checkAdminSecret(common::getEnv("ADMIN_API_SECRET"), c.header("Authorization"))) {
        case AdminAccess::Allowed:
            return;
        case AdminAccess::NotConfigured:
            // Logs the name of the variable and not its value.
            foodbankLogging::Printf("Admin API called but {} is unset or still a placeholder - refusing.\n",
                                    "ADMIN_API_SECRET");
            // 503 tells a server that lacks its configuration apart from a caller with wrong
            // credentials, who gets 401.
            c.abortWithStatus(503);
            return;
        case AdminAccess::Denied:
            c.abortWithStatus(401);
            return;
    }
}

// Answers 400 itself when it returns nullopt, so the caller must just return and write no second
// response. "12" gives 12; "0", "-3" and "abc" are refused.
std::optional<int64_t> idFromPath(server::Context& c, std::string_view name) {
    auto id = common::parseInt64(c.param(name));
    if (id && *id > 0) return id;
    abortWithError(c, 400, "invalid id");
    return std::nullopt;
}

void CreatePartnerReferralCode_HTTP(server::Context& c) {
    auto req = bindCreateRequest(c.body());
    if (!req) return abortWithError(c, 400, "invalid request");
    // The trimmed name is the one stored, and a name of blanks alone is refused as missing.
    const std::string partnerName(common::trimSpace(req->PartnerName));
    if (partnerName.empty()) return abortWithError(c, 400, "partner_name is required");
    // An absent limit skips this test and means unlimited; 0 is refused, so it cannot be taken for
    // "no limit".
    if (req->MaxUses && *req->MaxUses < 1) {
        return abortWithError(c, 400, "max_uses must be at least 1, or null for unlimited");
    }

    std::string code = NormalizeCode(req->Code);
    // Tested after normalizing, so text that NormalizeCode reduces to nothing also leads to a
    // generated code.
    if (code.empty()) {
        auto generated = GenerateCode("PT-");
        if (!generated) {
            foodbankLogging::Printf("Error generating partner referral code. Error {}\n", generated.error());
            return c.abortWithStatus(500);
        }
        code = std::move(*generated);
    }

    auto id = createPartnerCode_DB(code, partnerName, req->MaxUses, "staff");
    if (!id) {
        // A generated code that happens to exist is refused the same way:
        // staff simply ask again.
        if (common::toLower(id.error().message).find("duplicate") != std::string::npos) {
            // The conflict is recognized by the word "duplicate" anywhere in the lowercased
            // database message. An error worded differently falls through to the log and a 500.
            return abortWithError(c, 409, "that code already exists");
        }
        foodbankLogging::Printf("Error creating partner referral code. Error {}\n", id.error());
        return c.abortWithStatus(500);
    }
    // Returns the code as stored, which can differ from the one requested after normalizing and is
    // new to the caller when it was generated.
    common::JsonWriter w;
    w.beginObject().field("code", code).field("id", *id).endObject();
    c.json(200, w.take());
}

void ListReferralCodes_HTTP(server::Context& c) {
    const std::string codeType(common::trimSpace(c.query("type").value_or("")));
    // The filter is case-sensitive, so "Partner" gets 400. A missing or blank type is passed to
    // the listing as empty text.
    if (!codeType.empty() && codeType != "foodbank" && codeType != "partner") {
        return abortWithError(c, 400, "type must be foodbank or partner");
    }
    auto codes = listAdminReferralCodes_DB(codeType);
    if (!codes) {
        foodbankLogging::Printf("Error listing referral codes. Error {}\n", codes.error());
        return c.abortWithStatus(500);
    }
    common::JsonWriter w;
    w.beginObject().key("codes").beginArray();
    // With no codes the loop writes nothing and the answer is {"codes":[]}.
    for (const auto& rc : *codes) writeCode(w, rc);
    w.endArray().endObject();
    c.json(200, w.take());
}

void SetReferralCodeActive_HTTP(server::Context& c) {
    // The id is checked before the body, so a bad id is reported as such whatever the body holds.
    auto codeID = idFromPath(c, "codeID");
    if (!codeID) return;
    auto active = bindActiveRequest(c.body());
    if (!active) return abortWithError(c, 400, "invalid request");
    if (auto st = setReferralCodeActive_DB(*codeID, *active); !st) {
        // An unknown id is the caller's mistake, so it is answered with 404 and not logged as an
        // error.
        if (st.error().is(common::ErrorKind::NoRows)) return c.abortWithStatus(404);
        foodbankLogging::Printf("Error setting referral code active state. Error {}\n", st.error());
        return c.abortWithStatus(500);
    }
    c.respond(200, "", "");
}

}  // namespace quotes
