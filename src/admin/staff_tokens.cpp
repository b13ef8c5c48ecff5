// Named staff tokens beside the shared admin secret: the tokens file, its
// reload, the check of a bearer token and the hash-token command.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "admin/secret.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"

namespace admin {

namespace {

// Gives the raw 32 bytes that StaffToken::Hash holds, whereas hashStaffToken gives the hex form
// for the tokens file.
std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Accepts both cases, so a hash pasted in capitals still parses. The result is -1 for anything
// that is not a hex digit, which the parser tests before combining two digits.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Neither a colon nor a space is allowed, which keeps the name clear of the separator in the
// tokens file.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char ch : name) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                  ch == '_' || ch == '@' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// The set the admin check reads; replaced whole on a reload.
std::mutex tokensMu;
// Begins as an empty set, not a null pointer, so the result of staffTokens can be dereferenced
// even before the first reload. A request still holding the old set keeps it alive after a reload
// has put a new one in place.
std::shared_ptr<const std::vector<StaffToken>> currentTokens = std::make_shared<std::vector<StaffToken>>();

}  // namespace

std::string hashStaffToken(std::string_view token) { return common::sha256Hex(token); }

common::Result<std::vector<StaffToken>> parseStaffTokens(std::string_view text) {
    std::vector<StaffToken> tokens;
    size_t lineNo = 0;
    // The test on lineNo lets an empty text through the loop once; it counts as one blank line and
    // the result is an empty set, not an error.
    while (!text.empty() || lineNo == 0) {
        ++lineNo;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::string_view line = common::trimSpace(raw);
        if (line.empty() || line.starts_with('#')) continue;
        auto bad = [&](std::string_view why) {
            return common::fail(common::ErrorKind::Config, fmt::format("line {}: {}", lineNo, why));
        };
        // Splits at the last colon. In a line such as a:b:hash the name becomes a:b, which
        // validName then refuses.
        size_t colon = line.rfind(':');
        if (colon == std::string_view::npos) return bad("not name:sha256-hex");
        std::string_view name = common::trimSpace(line.substr(0, colon));
        std::string_view hex = common::trimSpace(line.substr(colon + 1));
        if (!validName(name)) return bad("the name must be 1-64 of A-Z a-z 0-9 . _ @ -");
        StaffToken t;
        t.Name = std::string(name);
        if (hex.size() != 64) return bad("the hash must be 64 hex digits");
        for (size_t i = 0; i < 32; ++i) {
            int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return bad("the hash must be 64 hex digits");
            // Two digits make one byte, the high one first: "a3" gives 10 * 16 + 3 = 163.
            t.Hash[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        // The name becomes the actor in AdminDecision, so two tokens under one name could not be
        // told apart afterwards.
        for (const auto& other : tokens) {
            if (other.Name == t.Name) return bad(fmt::format("the name {} is on an earlier line", t.Name));
        }
        tokens.push_back(std::move(t));
        if (text.empty()) break;
    }
    return tokens;
}

common::Result<std::vector<StaffToken>> readStaffTokensFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return common::fail(common::ErrorKind::Config, fmt::format("{}: cannot be read", path));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return common::fail(common::ErrorKind::Config, fmt::format("{}: cannot be read", path));
    auto tokens = parseStaffTokens(ss.str());
    if (!tokens) return common::fail(common::ErrorKind::Config, fmt::format("{}: {}", path, tokens.error().message));
    return tokens;
}

void reloadStaffTokens() {
    std::string path(common::trimSpace(common::getEnv("ADMIN_TOKENS_FILE")));
    if (path.empty()) {
        std::lock_guard lk(tokensMu);
        currentTokens = std::make_shared<std::vector<StaffToken>>();
        return;
    }
    // The file is read and parsed before the mutex is taken, so requests asking for the set never
    // wait on the disk; the lock covers just the swap of the pointer.
    auto tokens = readStaffTokensFile(path);
    if (!tokens) {
        logging::Printf("Admin tokens: ADMIN_TOKENS_FILE {} - keeping the previous set\n", tokens.error().message);
        return;
    }
    // The count is taken now because the vector is moved from below, before the log line needs it.
    size_t n = tokens->size();
    {
        std::lock_guard lk(tokensMu);
        currentTokens = std::make_shared<std::vector<StaffToken>>(std::move(*tokens));
    }
    logging::Printf("Admin tokens: {} named staff tokens loaded from {}\n", n, path);
}

// Copies the pointer under the lock; the caller then reads the set without it, which works because
// a published vector is never modified, only replaced.
std::shared_ptr<const std::vector<StaffToken>> staffTokens() {
    std::lock_guard lk(tokensMu);
    return currentTokens;
}

AdminDecision checkAdmin(std::string_view secret, const std::vector<StaffToken>& tokens,
                         std::optional<std::string_view> authorization) {
    AdminAccess shared = checkAdminSecret(secret, authorization);
    if (shared == AdminAccess::Allowed) return {AdminAccess::Allowed, "staff"};
    // Without named tokens the shared secret's verdict stands, and this is the only way
    // NotConfigured gets out. Once there are named tokens, every failure below is Denied, even
    // when the shared secret is not configured.
    if (tokens.empty()) return {shared, ""};
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched exactly, capital B and space included, so a header beginning with
    // "bearer" is denied.
    if (!authorization || !authorization->starts_with(scheme)) return {AdminAccess::Denied, ""};
    const std::string_view token = common::trimSpace(authorization->substr(scheme.size()));
    if (token.empty()) return {AdminAccess::Denied, ""};
    // Hashing first gives both sides of the comparison the same 32 bytes, whatever the length of
    // the token presented.
    const auto presented = sha256(token);
    // Every entry is compared, without an early exit on a match.
    const StaffToken* match = nullptr;
    // If two names carry the same hash, the later line in the file supplies the actor.
    for (const auto& t : tokens) {
        if (CRYPTO_memcmp(presented.data(), t.Hash.data(), presented.size()) == 0) match = &t;
    }
    if (!match) return {AdminAccess::Denied, ""};
    return {AdminAccess::Allowed, match->Name};
}

int RunHashToken(std::FILE* in, std::FILE* out, std::FILE* err) {
    std::string token;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) token.append(buf, n);
    // Only one newline is removed, the one that echo or an editor adds; the length check below
    // counts the bytes that remain.
    if (token.ends_with('\n')) token.pop_back();
    if (token.size() < kMinStaffTokenLength) {
        std::fprintf(err, "hash-token: the token is %zu bytes; at least %zu are needed (make one with: openssl rand -base64 32)\n",
                     token.size(), kMinStaffTokenLength);
        return 1;
    }
    // checkAdmin trims the presented token before hashing it, so the hash of a token with outer
    // spaces could never match.
    if (token != common::trimSpace(token)) {
        std::fprintf(err, "hash-token: the token begins or ends with a space, which a bearer header cannot carry\n");
        return 1;
    }
    std::fprintf(out, "%s\n", hashStaffToken(token).c_str());
    return 0;
}

}  // namespace admin
