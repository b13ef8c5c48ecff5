// Referral code rules that need no database: the canonical form, code
// generation, redeemability, credits and the self-referral test.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "referrals/referral.hpp"

namespace referrals {
namespace {

// The canonical form is made in two steps that these lines pin: blanks are cut from both ends
// only, then letters go to upper case.
TEST(ReferralCodeText, Normalize) {
    EXPECT_EQ(NormalizeCode("  pt-ab2c \t\n"), "PT-AB2C");
    EXPECT_EQ(NormalizeCode("\u00a0fb 12\u3000"), "FB 12");  // Unicode blanks; inner space kept
    // Case mapping has to work on characters, not single bytes: é takes two bytes in UTF-8 and
    // must still become É.
    EXPECT_EQ(NormalizeCode("é-ab"), "É-AB");
    // Input made only of blanks gives an empty string, not an error, so a caller has to check for
    // an empty code itself.
    EXPECT_EQ(NormalizeCode("   "), "");
}

TEST(ReferralCodeText, GeneratedCodes) {
    // The letters without I, L and O (23) plus the digits 2 to 9 (8) give 31 characters. Leaving
    // out look-alikes keeps a code readable when it is copied by hand.
    const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    ASSERT_EQ(alphabet.size(), 31u);
    // Filled across all 500 codes, so the check after the loop covers the whole run and not a
    // single code.
    std::set<char> seen;
    for (int i = 0; i < 500; ++i) {
        auto code = GenerateCode("PT-");
        ASSERT_TRUE(code) << code.error().message;
        // The prefix counts towards the length: 3 characters of "PT-" and 6 drawn ones make 9.
        ASSERT_EQ(code->size(), 9u);
        ASSERT_TRUE(code->starts_with("PT-"));
        for (char ch : code->substr(3)) {
            ASSERT_NE(alphabet.find(ch), std::string::npos) << *code;
            seen.insert(ch);
        }
        // A generated code must already be in canonical form, or normalized user input could never
        // equal it.
        EXPECT_EQ(NormalizeCode(*code), *code);
        EXPECT_EQ(code->substr(3).find_first_of("ILO01"), std::string::npos) << *code;
    }
    // 3000 draws over 31 characters reach every one of them.
    EXPECT_EQ(seen.size(), 31u);
    auto bare = GenerateCode("");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 6u);
}

TEST(ReferralCodeText, DrawsAreRejectedNotFolded) {
    // Bytes are reduced to five bits; 31 (0x1F, 0xFF) is drawn again rather
    // than folded onto another character.
    std::deque<unsigned char> bytes{0x1F, 0x00, 0xFF, 0x1E, 0x20, 0x3F, 0x08, 0x09, 0x0A};
    // Stands in for the random source and hands out the queue in order. Modulo 32 the nine bytes
    // are 31, 0, 31, 30, 0, 31, 8, 9, 10; the three 31s are dropped and the rest index the
    // alphabet as A, 9, A, J, K, M.
    auto code = generateCodeWith("X", [&](unsigned char* buf, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            buf[i] = bytes.front();
            bytes.pop_front();
        }
        return true;
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, "XA9AJKM");
    // Six accepted and three rejected bytes use up the queue exactly. It has no spare, so a
    // generator that fetched more bytes than it needs would break this test.
    EXPECT_TRUE(bytes.empty());

    // When the random source reports failure, the result is an error with a message and never a
    // partial code.
    auto failed = generateCodeWith("PT-", [](unsigned char*, size_t) { return false; });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message.empty());
}

TEST(ReferralCodeRules, RedeemableAndCredits) {
    struct Case {
        const char* name;
        bool active;
        std::optional<int64_t> maxUses;
        int64_t useCount;
        bool redeemable;
    };
    // A code is redeemable while it is active and its use count is below the maximum. A missing
    // maximum means no limit, whereas a maximum of 0 means no use at all.
    const Case cases[] = {
        {"unlimited", true, std::nullopt, 1000, true},
        {"below max", true, 2, 1, true},
        {"at max", true, 2, 2, false},
        {"above max", true, 2, 3, false},
        {"max 0", true, 0, 0, false},
        {"inactive", false, std::nullopt, 0, false},
    };
    for (const auto& tc : cases) {
        ReferralCode rc;
        rc.Active = tc.active;
        rc.MaxUses = tc.maxUses;
        rc.UseCount = tc.useCount;
        EXPECT_EQ(rc.Redeemable(), tc.redeemable) << tc.name;
    }

    // The blanks around 2500 are deliberate: amounts are trimmed before they are parsed.
    const pricing::Config config{{"referral_credit_referee_cents", " 2500 "},
                                 {"referral_credit_referrer_cents", "5000"}};
    ReferralCode partner{1, "PT-AAAAAA", "partner", std::nullopt, "Partner", std::nullopt, 0, true};
    ReferralCode foodbank{2, "FB-1", "foodbank", 9, "", std::nullopt, 0, true};
    ReferralCode other{3, "X-1", "Partner", std::nullopt, "", std::nullopt, 0, true};  // not exactly "partner"
    using Credits = std::pair<int64_t, int64_t>;
    // The pair is referrer first, referee second. A code of type "partner" earns its referrer
    // nothing, while the referee still gets 2500.
    EXPECT_EQ(partner.CreditsCents(config), Credits(0, 2500));
    EXPECT_EQ(foodbank.CreditsCents(config), Credits(5000, 2500));
    EXPECT_EQ(other.CreditsCents(config), Credits(5000, 2500));
    // Both ways to end at 0 in one call: "12abc" is not read as 12, and the referee key is absent.
    EXPECT_EQ(foodbank.CreditsCents(pricing::Config{{"referral_credit_referrer_cents", "12abc"}}), Credits(0, 0));
}

TEST(ReferralCodeRules, FreeMailDomains) {
    EXPECT_EQ(freeMailDomains.size(), 30u);
    for (const auto& d : freeMailDomains) {
        // emailDomain returns lower case, so an entry with a capital letter could never match a
        // domain it produced.
        for (char ch : d) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << d;
    }
    for (auto d : {"gmail.com", "googlemail.com", "hotmail.ca", "live.ca", "msn.com", "yahoo.co.uk", "me.com",
                   "proton.me", "videotron.ca", "eastlink.ca", "mail.com"}) {
        EXPECT_TRUE(freeMailDomains.contains(d)) << d;
    }
}

TEST(ReferralCodeRules, SelfReferral) {
    // The domain starts after the last at sign, so "b@" is not part of it; trimming and
    // lower-casing follow.
    EXPECT_EQ(emailDomain("a@b@Example.ORG "), "example.org");
    EXPECT_EQ(emailDomain("no-at-sign"), "");
    EXPECT_EQ(emailDomain("ends-with@"), "");
    EXPECT_EQ(emailDomain(" x@ \t"), "");

    struct Case {
        const char* name;
        const char* quoteEmail;
        const char* quoteName;
        const char* ownerEmail;
        const char* ownerName;
        bool self;
    };
    // Either of two matches is enough: equal names after trimming and case folding, or an equal
    // domain that is not a free-mail one. Empty names and empty domains must not count as equal,
    // or two unknown owners would look like the same party.
    const Case cases[] = {
        {"same name after trim and case", "a@x.org", "  Hope Pantry ", "b@y.org", "hope pantry", true},
        {"inner spacing counts", "a@x.org", "Hope  Pantry", "b@y.org", "Hope Pantry", false},
        {"company domain, any case", "new@HopePantry.ca", "New Bank", "boss@hopepantry.CA", "Hope Pantry", true},
        {"same free-mail domain", "a@gmail.com", "New Bank", "b@Gmail.com", "Hope Pantry", false},
        {"owner at free mail, requester elsewhere", "a@hope.org", "New Bank", "b@gmail.com", "Hope Pantry", false},
        {"owner without at sign", "a@hope.org", "New Bank", "hope.org", "Hope Pantry", false},
        {"owner ending in at sign", "a@hope.org", "New Bank", "owner@", "Hope Pantry", false},
        {"empty names never match", "a@x.org", "", "b@y.org", "  ", false},
        {"owner unknown", "a@x.org", "New Bank", "", "", false},
        {"different domains", "a@x.org", "New Bank", "b@y.org", "Hope Pantry", false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(IsSelfReferral(tc.quoteEmail, tc.quoteName, tc.ownerEmail, tc.ownerName), tc.self) << tc.name;
    }
}

}  // namespace
}  // namespace referrals
