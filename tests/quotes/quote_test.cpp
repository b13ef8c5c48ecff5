// Reading the quote request document.
#include <gtest/gtest.h>

#include "quotes/quote.hpp"

namespace quotes {
namespace {

// Covers each key the reader takes from a request, and shows that an unknown key with nested
// content is skipped rather than refused.
TEST(QuoteDocument, ReadsEveryKey) {
    auto q = parseQuote(R"({
        "name": "Ann <A>", "email": "ann@hope.org", "phone": "555", "foodBankName": "Hope",
        "countryID": 1, "provinceID": 9, "numberOfFamilies": 150, "numberOfVolunteers": 30,
        "numberOfItems": 900, "billingFrequency": " Yearly ", "hardware": [{"hardware_id": 3, "qty": 2}, null],
        "referralCode": " pt-abc ", "financingHelp": true, "financingConsent": true,
        "financingProviderId": 4, "financingConsentVersion": "v3", "countsConfirmed": true,
        "unknown": {"nested": [1, 2]}
    })");
    // Dereferencing the result is valid only when it holds a quote, so this has to stop the test
    // on failure.
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->Name, "Ann <A>");
    EXPECT_EQ(q->Email, "ann@hope.org");
    EXPECT_EQ(q->Phone, "555");
    EXPECT_EQ(q->FoodBankName, "Hope");
    EXPECT_EQ(q->CountryID, 1);
    EXPECT_EQ(q->ProvinceID, 9);
    EXPECT_EQ(q->NumberOfFamilies, 150);
    EXPECT_EQ(q->NumberOfVolunteers, 30);
    EXPECT_EQ(q->NumberOfItems, 900);
    EXPECT_EQ(q->BillingFrequency, " Yearly ");  // normalised by the handler, not the reader
    ASSERT_EQ(q->Hardware.size(), 2u);
    EXPECT_EQ(q->Hardware[0].HardwareID, 3);
    EXPECT_EQ(q->Hardware[0].Qty, 2);
    // The null element is kept as an entry with quantity 0 instead of being refused. Dropping zero
    // quantities is a later step, done by sanitizeHardwareSelections.
    EXPECT_EQ(q->Hardware[1].Qty, 0);
    EXPECT_EQ(q->ReferralCode, " pt-abc ");
    EXPECT_TRUE(q->FinancingHelp);
    EXPECT_TRUE(q->FinancingConsent);
    // What the client says it was shown goes into separate members from FinancingProviderID and
    // FinancingVersion, which a request cannot set.
    EXPECT_EQ(q->FinancingProviderIDShown, 4);
    EXPECT_EQ(q->FinancingConsentVersionShown, "v3");
    EXPECT_TRUE(q->CountsConfirmed);
}

// With both NAME and name present, the exact spelling supplies the value. Keys that occur only in
// another letter case are still accepted, also inside hardware entries.
TEST(QuoteDocument, KeysMatchWithoutLetterCaseExactFirst) {
    auto q = parseQuote(R"({"NAME": "upper", "name": "exact", "FOODBANKNAME": "Hope", "FinancingProviderID": 7,
                           "Hardware": [{"HARDWARE_ID": 5, "Qty": 1}]})");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->Name, "exact");
    EXPECT_EQ(q->FoodBankName, "Hope");
    EXPECT_EQ(q->FinancingProviderIDShown, 7);
    ASSERT_EQ(q->Hardware.size(), 1u);
    EXPECT_EQ(q->Hardware[0].HardwareID, 5);
}

// These members are results of pricing and storing. If the reader took them from the body, a
// client could choose its own id, total or package; they keep their defaults and the request still
// succeeds.
TEST(QuoteDocument, ServerSideKeysAreIgnored) {
    auto q = parseQuote(R"({"id": 99, "ID": 98, "estimate": {"total_cents": 1}, "priced": true, "packageID": 2,
                           "customQuoteRequired": true, "financingVersion": "v9",
                           "referralApplied": true, "warnings": [{"code": "x"}], "financingConsentStale": true})");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->ID, 0);
    EXPECT_FALSE(q->Priced);
    EXPECT_EQ(q->EstimateTotalCents(), 0);
    EXPECT_FALSE(q->PackageID);
    EXPECT_FALSE(q->CustomQuoteRequired);
    EXPECT_FALSE(q->FinancingProviderID);
    EXPECT_EQ(q->FinancingVersion, "");
    EXPECT_FALSE(q->ReferralApplied);
    EXPECT_TRUE(q->Warnings.empty());
    EXPECT_FALSE(q->FinancingConsentStale);
}

// A null document reads like an empty object, blanks around it included, and a null value reads
// like a missing key.
TEST(QuoteDocument, EmptyAndNullBodies) {
    for (const char* body : {"{}", "null", " null "}) {
        auto q = parseQuote(body);
        ASSERT_TRUE(q) << body;
        EXPECT_EQ(q->Name, "");
        EXPECT_TRUE(q->Hardware.empty());
        EXPECT_FALSE(q->FinancingProviderIDShown);
    }
    auto nulls = parseQuote(R"({"name": null, "hardware": null, "financingProviderId": null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->FinancingProviderIDShown);
}

TEST(QuoteDocument, Unreadable) {
    // Blank text and top-level arrays or strings are refused, unlike a top-level null.
    // 9223372036854775808 is one more than a signed 64-bit integer holds. Values are not converted
    // between types: the text "true" and the number 1 are both refused where a boolean is
    // expected.
    const char* bodies[] = {
        "",
        "   ",
        "{",
        "[]",
        "\"text\"",
        R"({"name": 5})",
        R"({"numberOfFamilies": "150"})",
        R"({"numberOfFamilies": 1.5})",
        R"({"numberOfItems": 9223372036854775808})",
        R"({"financingHelp": "true"})",
        R"({"financingProviderId": "4"})",
        R"({"hardware": {"hardware_id": 3}})",
        R"({"hardware": [{"hardware_id": 3, "qty": "2"}]})",
        R"({"hardware": [3]})",
        R"({"countsConfirmed": 1})",
    };
    for (const char* body : bodies) {
        EXPECT_FALSE(parseQuote(body)) << body;
    }
}

}  // namespace
}  // namespace quotes
