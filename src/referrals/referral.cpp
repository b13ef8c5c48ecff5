/*
 * Normalises and generates referral codes, decides whether a code can still be used and what it
 * earns, and detects a requester who owns the code. The functions work on their arguments alone,
 * and generation takes its random bytes from a source passed in. The self-referral test compares
 * food bank names first and then email domains, both trimmed and lower-cased, and public mail
 * domains do not count as evidence.
 */
#include "referrals/referral.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/text.hpp"

namespace referrals {

namespace {
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLength = 6;
}  // namespace

// Entries must be lower case, since emailDomain lower-cases its result and the lookup is exact; a
// subdomain of an entry does not match it.
const std::set<std::string, std::less<>> freeMailDomains{
    // Google
    "gmail.com", "googlemail.com",
    // Microsoft consumer mail
    "outlook.com", "outlook.ca", "hotmail.com", "hotmail.ca", "live.com", "live.ca", "msn.com",
    // Yahoo
    "yahoo.com", "yahoo.ca", "yahoo.co.uk",
    // Apple
    "icloud.com", "me.com",
    // AOL
    "aol.com",
    // Proton
    "protonmail.com", "proton.me",
    // Canadian internet providers
    "shaw.ca", "rogers.com", "sympatico.ca", "bell.net", "telus.net", "videotron.ca", "cogeco.ca", "eastlink.ca",
    // Other free web mail
    "gmx.com", "zoho.com", "fastmail.com", "hushmail.com", "mail.com",
};

// With MaxUses 5, a UseCount of 4 still passes and 5 does not.
bool ReferralCode::Redeemable() const { return Active && (!MaxUses || UseCount < *MaxUses); }

std::pair<int64_t, int64_t> ReferralCode::CreditsCents(const pricing::Config& config) const {
    int64_t referee = config.Int("referral_credit_referee_cents", 0);
    int64_t referrer = Type == "partner" ? 0 : config.Int("referral_credit_referrer_cents", 0);
    return {referrer, referee};
}

std::string NormalizeCode(std::string_view code) { return common::toUpper(common::trimSpace(code)); }

common::Result<std::string> generateCodeWith(std::string_view prefix,
                                             const std::function<bool(unsigned char*, size_t)>& fill) {
    std::string code(prefix);
    code.reserve(prefix.size() + kCodeLength);
    while (code.size() < prefix.size() + kCodeLength) {
        unsigned char b = 0;
        if (!fill(&b, 1)) {
            // The oldest queued OpenSSL error supplies the text; another byte source may leave
            // none queued, and then the fallback text stands.
            unsigned long e = ERR_get_error();
            char buf[256] = "random source failed";
            if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
            return common::fail(buf);
        }
        // Five bits give 0..31; 31 is drawn again, so every index is equally likely.
        unsigned idx = b & 0x1F;
        // 0x3F masks to 31 and is redrawn, 0x20 masks to 0 and gives 'A'. The loop counts
        // characters, not draws, so a redraw never shortens the code.
        if (idx >= kCodeAlphabet.size()) continue;
        code.push_back(kCodeAlphabet[idx]);
    }
    return code;
}

common::Result<std::string> GenerateCode(std::string_view prefix) {
    return generateCodeWith(prefix, [](unsigned char* buf, size_t n) {
        return RAND_bytes(buf, static_cast<int>(n)) == 1;
    });
}

std::string emailDomain(std::string_view email) {
    auto at = email.rfind('@');
    if (at == std::string_view::npos || at + 1 == email.size()) return {};
    return common::toLower(common::trimSpace(email.substr(at + 1)));
}

bool namesMatch(std::string_view a, std::string_view b) {
    auto x = common::toLower(common::trimSpace(a));
    auto y = common::toLower(common::trimSpace(b));
    return !x.empty() && !y.empty() && x == y;
}

bool emailDomainsMatch(std::string_view a, std::string_view b) {
    auto da = emailDomain(a);
    auto db = emailDomain(b);
    if (da.empty() || db.empty()) return false;
    // Testing one side is enough: only equal domains match, so a public domain on the other side
    // fails either here or at the comparison.
    if (freeMailDomains.contains(da)) return false;
    return da == db;
}

bool IsSelfReferral(std::string_view quoteEmail, std::string_view quoteFoodbankName, std::string_view ownerEmail,
                    std::string_view ownerFoodbankName) {
    if (namesMatch(quoteFoodbankName, ownerFoodbankName)) return true;
    return emailDomainsMatch(quoteEmail, ownerEmail);
}

}  // namespace referrals
