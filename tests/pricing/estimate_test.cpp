/*
 * Exercises the pricing of a quote from request to money text. BuildEstimate picks the package,
 * prices the hardware and adds up the total; its CustomQuoteRequired flag is then passed to
 * DetectWarnings, and the warnings join the breakdown in the response that toJson writes. The
 * Example fixture holds the catalogue, hardware and settings, which gtest builds anew for each
 * test, so a test may change them freely. Tables of cases cover the smaller rules: billing
 * frequency, ratio limits, cent formatting, overflow and the reading of request bodies.
 */
#include <climits>

#include <gtest/gtest.h>

#include "pricing/estimate.hpp"

namespace pricing {
namespace {

// The three limits come before the two prices and all are int64_t, so swapped arguments compile
// without a complaint. Fields not set here, such as the product keys, keep their defaults.
Package pkg(int64_t id, std::string name, int64_t fam, int64_t vol, int64_t items, int64_t monthly, int64_t yearly) {
    Package p;
    p.ID = id;
    p.Name = std::move(name);
    p.MaxFamilies = fam;
    p.MaxVolunteers = vol;
    p.MaxItems = items;
    p.MonthlyPriceCents = monthly;
    p.YearlyPriceCents = yearly;
    return p;
}

HardwareItem item(int64_t id, std::string sku, std::string name, int64_t price) {
    HardwareItem h;
    h.ID = id;
    h.SKU = std::move(sku);
    h.Name = std::move(name);
    h.UnitPriceCents = price;
    return h;
}

// The catalogue of the worked example: Starter and Community, a scanner and a
// label printer, the items-per-family check at 5 from 20 families on.
struct Example : ::testing::Test {
    // Order matters here: the first package that fits is chosen, so the smaller one has to stand
    // before the larger.
    std::vector<Package> packages{pkg(1, "Starter", 100, 25, 500, 4900, 49000),
                                  pkg(2, "Community", 400, 80, 2000, 9900, 99000)};
    // The map key must equal the item's own ID: selections are looked up by key, while the priced
    // line reports the item's ID.
    HardwareMap hardware{{3, item(3, "SCN-1", "Barcode scanner", 12999)}, {5, item(5, "LBL-2", "Label printer", 24950)}};
    Config config{{"outlier_min_families_for_ratio", "20"},
                  {"outlier_items_per_family_max", "5"},
                  {"outlier_items_message", "Please check the number of items."}};
    // Only two of these five become lines. {5, 0} is dropped for its quantity without using up id
    // 5, so {5, 1} still counts; {3, 1} repeats an id already taken by {3, 2}; id 9 is not in the
    // hardware map.
    std::vector<HardwareSelection> selections{{3, 2}, {5, 0}, {3, 1}, {9, 4}, {5, 1}};

    // Builds an estimate that is expected to succeed. On an error the test is marked as failed and
    // an empty breakdown comes back, so the caller goes on without reading a missing value;
    // error() is evaluated only in that case.
    EstimateBreakdown build(int64_t fam, int64_t vol, int64_t items, std::string_view freq,
                            const std::vector<HardwareSelection>& sel, const std::string& customMsg = "") {
        auto e = BuildEstimate(packages, hardware, customMsg, fam, vol, items, freq, sel);
        EXPECT_TRUE(e.has_value()) << e.error().message;
        return e.value_or(EstimateBreakdown{});
    }
};

TEST_F(Example, WorkedExampleToTheCent) {
    // 150 families exceed Starter's 100, so Community is chosen. The padded, mixed-case frequency
    // must come out as plain "yearly" in the JSON.
    EstimateResponse r{build(150, 30, 900, "  Yearly \t", selections), {}};
    r.Warnings = DetectWarnings(config, 150, 30, 900, r.CustomQuoteRequired);

    // 99000 for the year, 2 x 12999 = 25998 for scanners and 24950 for one printer make 149948.
    // The yearly savings in the JSON are 12 x 9900 - 99000 = 19800 and are not taken off the
    // total.
    EXPECT_EQ(r.TotalCents, 149948);
    EXPECT_EQ(FormatCents(r.TotalCents), "$1499.48 CAD");
    EXPECT_EQ(toJson(r),
              R"({"currency":"CAD","package":{"id":2,"name":"Community","monthly_price_cents":9900,)"
              R"("yearly_price_cents":99000,"billing_frequency":"yearly","subscription_line_total_cents":99000,)"
              R"("yearly_savings_cents":19800},"custom_quote_required":false,"hardware":[)"
              R"({"id":3,"sku":"SCN-1","name":"Barcode scanner","qty":2,"unit_price_cents":12999,"line_total_cents":25998},)"
              R"({"id":5,"sku":"LBL-2","name":"Label printer","qty":1,"unit_price_cents":24950,"line_total_cents":24950}],)"
              R"("billing_frequency":"yearly","total_cents":149948,)"
              R"("warnings":[{"code":"items_per_family","field":"numberOfItems","message":"Please check the number of items."}]})");
    EXPECT_EQ(formatHardwareLine(2, "Barcode scanner", 25998), "2 x Barcode scanner - $259.98 CAD");
    EXPECT_EQ(warningLines(r.Warnings), std::vector<std::string>{"Please check the number of items."});

    // With the ratio checks starting at 200 families the same request is not flagged.
    config["outlier_min_families_for_ratio"] = "200";
    // 900 items for 150 families is 6 each, over the limit of 5, but 150 is below the new minimum
    // of 200, so the ratio is not looked at.
    EXPECT_TRUE(DetectWarnings(config, 150, 30, 900, false).empty());
}

TEST_F(Example, CustomQuoteWhenNothingFits) {
    config["custom_quote_verify_message"] = "We will check your numbers.";
    // The braced list copies both catalogues before the first pass, so assigning to packages
    // inside the loop does not disturb it. 500 families exceed Community's 400, and an empty
    // catalogue must give the same result.
    for (auto pkgs : {packages, std::vector<Package>{}}) {
        packages = pkgs;
        auto e = build(500, 10, 10, "monthly", {{5, 1}}, "A person will price this.");
        EXPECT_TRUE(e.CustomQuoteRequired);
        EXPECT_FALSE(e.Package.has_value());
        EXPECT_EQ(e.CustomQuoteMessage, "A person will price this.");
        EXPECT_EQ(e.TotalCents, 24950);  // hardware only
        auto w = DetectWarnings(config, 500, 10, 10, e.CustomQuoteRequired);
        ASSERT_EQ(w.size(), 1u);
        common::JsonWriter jw;
        writeJson(jw, w[0]);
        // This warning belongs to no input field, and the JSON then has no "field" key at all
        // rather than an empty one.
        EXPECT_EQ(jw.str(), R"({"code":"custom_quote","message":"We will check your numbers."})");
    }
    // Without a configured message neither the message key nor the warning appears.
    config.erase("custom_quote_verify_message");
    auto e = build(500, 10, 10, "monthly", {});
    EXPECT_EQ(toJson(e), R"({"currency":"CAD","custom_quote_required":true,"hardware":[],)"
                         R"("billing_frequency":"monthly","total_cents":0})");
    EXPECT_TRUE(DetectWarnings(config, 500, 10, 10, true).empty());
}

TEST_F(Example, PackageSelection) {
    // Negative counts fit the first package whose limits are not negative.
    packages.insert(packages.begin(), pkg(7, "Broken", -1, 5, 5, 1, 1));
    // -5 is within -1, 5 and 5, so the package inserted at the front wins. The empty frequency
    // counts as monthly.
    auto e = build(-5, -5, -5, "", {});
    ASSERT_TRUE(e.Package);
    EXPECT_EQ(e.Package->ID, 7);
    // A limit is inclusive; the first fit wins even when a later one is cheaper.
    packages = {pkg(1, "Big", 400, 80, 2000, 9900, 99000), pkg(2, "Cheap", 400, 80, 2000, 100, 1000)};
    EXPECT_EQ(build(400, 80, 2000, "monthly", {}).Package->ID, 1);
    EXPECT_TRUE(build(401, 80, 2000, "monthly", {}).CustomQuoteRequired);
    // A limit of 0 fits only 0 or less.
    Package zero = pkg(3, "Zero", 0, 0, 0, 1, 1);
    // All three counts must be within their limits. 0 is an ordinary limit here and does not mean
    // unlimited, so a single family is already too many.
    EXPECT_TRUE(zero.Fits(0, 0, -1));
    EXPECT_FALSE(zero.Fits(1, 0, 0));
}

TEST_F(Example, NegativeYearlySavings) {
    packages = {pkg(1, "Odd", 10, 10, 10, 1000, 12500)};
    auto e = build(1, 1, 1, "monthly", {});
    ASSERT_TRUE(e.Package);
    // Savings are twelve monthly prices less the yearly one: 12 x 1000 - 12500 = -500. The
    // negative result is kept, not raised to 0, and it is worked out even though billing is
    // monthly.
    EXPECT_EQ(e.Package->YearlySavingsCents, -500);
    EXPECT_EQ(e.Package->SubscriptionLineTotalCents, 1000);
    EXPECT_EQ(e.TotalCents, 1000);
}

TEST_F(Example, HardwareFiltering) {
    struct Case {
        const char* name;
        std::vector<HardwareSelection> sel;
        std::vector<std::pair<int64_t, int64_t>> lines;  // id, qty
    };
    // Lines keep the order of the selections, not of the ids: {5, 3} stays ahead of {3, 1}. An
    // entry with a quantity of 0 does not block a later one with the same id.
    const Case cases[] = {
        {"zero then two", {{3, 0}, {3, 2}}, {{3, 2}}},
        {"negative quantity", {{3, -4}}, {}},
        {"repeated id keeps the first", {{5, 3}, {3, 1}, {5, 7}}, {{5, 3}, {3, 1}}},
        {"unknown ids dropped", {{9, 1}, {0, 1}, {5, 1}}, {{5, 1}}},
        {"unknown before known same id", {{9, 1}, {9, 2}}, {}},
        {"no hardware", {}, {}},
    };
    for (const auto& c : cases) {
        auto e = build(10, 1, 1, "monthly", c.sel);
        std::vector<std::pair<int64_t, int64_t>> got;
        // Starts at Starter's monthly price, since 10 families, 1 volunteer and 1 item fit it, so
        // the sum can be compared with the whole total.
        int64_t sum = 4900;
        for (const auto& l : e.Hardware) {
            got.emplace_back(l.ID, l.Qty);
            EXPECT_EQ(l.LineTotalCents, l.Qty * l.UnitPriceCents) << c.name;
            sum += l.LineTotalCents;
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(e.TotalCents, sum) << c.name;
    }
}

TEST(BillingFrequency, Normalisation) {
    // Case and surrounding white space are ignored, including the Unicode no-break and ideographic
    // spaces. Whatever is not "yearly" after that falls back to monthly, even "annual" or "yearly
    // s"; no input is rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"yearly", "yearly"},   {"YEARLY", "yearly"},     {" Yearly\t\n", "yearly"},
        {"\u00a0yEaRlY\u3000", "yearly"},                 {"annual", "monthly"},
        {"year", "monthly"},     {"", "monthly"},          {"monthly", "monthly"},
        {"yearly s", "monthly"}, {"Monthly", "monthly"},
    };
    Package p = pkg(1, "P", 1, 1, 1, 100, 1000);
    p.InvoiceNinjaProductKey = "monthly-key";
    for (auto [in, want] : cases) {
        EXPECT_EQ(NormalizeBillingFrequency(in), want) << '"' << in << '"';
        // The raw text is passed on purpose: PriceCentsFor has to apply the same normalisation, or
        // " Yearly\t\n" would be charged at the monthly price.
        EXPECT_EQ(p.PriceCentsFor(in), std::string_view(want) == "yearly" ? 1000 : 100) << in;
    }
    // An empty yearly product key stays empty for yearly billing.
    EXPECT_EQ(p.ProductKeyFor(" YEARLY"), "");
    EXPECT_EQ(p.ProductKeyFor("other"), "monthly-key");
}

TEST(Outliers, ExceedsRatio) {
    struct Case {
        int64_t num, den, thr;
        bool want;
    };
    // The test is num > den x thr, strictly: 150 x 5 = 750 is allowed and 751 is not. The product
    // may leave the int64 range: (INT64_MAX / 2 + 1) x 2 is one above INT64_MAX, so no num can
    // exceed it. In the last row the product is INT64_MAX - 1, exceeded by just one.
    const Case cases[] = {
        {750, 150, 5, false},  // equal is not an outlier
        {751, 150, 5, true},
        {1000000, 150, 0, false},   // threshold 0: off
        {1000000, 150, -2, false},  // negative threshold: off
        {INT64_MAX, INT64_MAX, 2, false},        // the limit lies above the int64 range
        {INT64_MAX, INT64_MAX / 2 + 1, 2, false},
        {INT64_MIN, INT64_MIN, 2, true},         // the limit lies below the int64 range
        {INT64_MAX, INT64_MAX / 3, 3, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exceedsRatio(c.num, c.den, c.thr), c.want) << c.num << " " << c.den << " " << c.thr;
    }
}

TEST(Outliers, DetectWarnings) {
    Config config{{"outlier_min_families_for_ratio", "10"},
                  {"outlier_items_per_family_max", "3"},
                  {"outlier_items_message", "items?"},
                  {"outlier_volunteers_per_family_max", "2"},
                  {"outlier_volunteers_message", "volunteers?"},
                  {"custom_quote_verify_message", "custom?"}};
    // Joins code, field and message so that one comparison covers content and order; a warning
    // without a field shows as two slashes in a row.
    auto codes = [](const std::vector<Warning>& ws) {
        std::vector<std::string> out;
        for (const auto& w : ws) out.push_back(w.Code + "/" + w.Field + "/" + w.Message);
        return out;
    };
    using V = std::vector<std::string>;
    // Everything sits exactly on its boundary: 10 families meet the minimum, while 20 = 10 x 2 and
    // 30 = 10 x 3 only reach the limits. One more of each, in the next call, raises both warnings.
    EXPECT_EQ(codes(DetectWarnings(config, 10, 20, 30, false)), V{});
    EXPECT_EQ(codes(DetectWarnings(config, 10, 21, 31, true)),
              (V{"items_per_family/numberOfItems/items?", "volunteers_per_family/numberOfVolunteers/volunteers?",
                 "custom_quote//custom?"}));
    // Below the minimum, at zero or negative families the ratios are not checked.
    EXPECT_EQ(codes(DetectWarnings(config, 9, 1000, 1000, false)), V{});
    // With 0 families the limit would be 0 x 3 = 0 and 1000 items would exceed it, so a negative
    // minimum must not open the checks to such counts.
    config["outlier_min_families_for_ratio"] = "-5";
    EXPECT_EQ(codes(DetectWarnings(config, 0, 1000, 1000, false)), V{});
    EXPECT_EQ(codes(DetectWarnings(config, -3, 1000, 1000, false)), V{});
    // A minimum that is absent (or 0) switches the ratio checks off.
    config.erase("outlier_min_families_for_ratio");
    EXPECT_EQ(codes(DetectWarnings(config, 50, 1000, 1000, false)), V{});
    // An empty message drops its warning.
    config["outlier_min_families_for_ratio"] = "1";
    config["outlier_items_message"] = "";
    EXPECT_EQ(codes(DetectWarnings(config, 10, 21, 31, false)),
              V{"volunteers_per_family/numberOfVolunteers/volunteers?"});
}

TEST(Money, FormatCents) {
    // The sign goes before the dollar sign, and cents are padded to two digits. INT64_MIN has no
    // positive counterpart in int64_t, so its row guards against simply negating the amount.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "$0.00 CAD"},
        {5, "$0.05 CAD"},
        {100, "$1.00 CAD"},
        {149948, "$1499.48 CAD"},
        {-5, "-$0.05 CAD"},
        {-12345, "-$123.45 CAD"},
        {INT64_MAX, "$92233720368547758.07 CAD"},
        {INT64_MIN, "-$92233720368547758.08 CAD"},
    };
    for (auto [cents, want] : cases) EXPECT_EQ(FormatCents(cents), want) << cents;
}

TEST_F(Example, OverflowIsAnError) {
    struct Case {
        const char* name;
        std::vector<Package> pkgs;
        std::vector<HardwareSelection> sel;
    };
    // Each row overflows at a different step. In "running total" the printer line leaves 3757
    // cents below INT64_MAX, too little for the 4900 of Starter. The last two rows overflow in the
    // yearly savings, although billing is monthly and the subscription price itself fits.
    const Case cases[] = {
        {"quantity x unit price", packages, {{3, INT64_MAX / 12999 + 1}}},
        {"running total", packages, {{5, INT64_MAX / 24950}}},  // line fits, + 4900 does not
        {"two lines", {}, {{3, INT64_MAX / 12999}, {5, INT64_MAX / 24950}}},
        {"twelve monthly prices", {pkg(1, "Huge", 10, 10, 10, INT64_MAX / 12 + 1, 0)}, {}},
        {"savings", {pkg(1, "Huge", 10, 10, 10, -(INT64_MAX / 12), INT64_MAX)}, {}},
    };
    for (const auto& c : cases) {
        auto e = BuildEstimate(c.pkgs, hardware, "", 1, 1, 1, "monthly", c.sel);
        ASSERT_FALSE(e.has_value()) << c.name;
        EXPECT_TRUE(e.error().is(common::ErrorKind::Parse)) << c.name;
    }
    // The largest amounts that fit are still priced.
    auto e = BuildEstimate({}, hardware, "", 1, 1, 1, "monthly", {{3, INT64_MAX / 12999}});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->TotalCents, INT64_MAX / 12999 * 12999);
}

TEST(EstimateRequestReader, Bodies) {
    // Keys match without regard to case, and unknown ones are skipped. A null in the hardware
    // array still takes a place, as an entry with default values, so the size is 3 and the
    // positions hold.
    auto ok = parseEstimateRequest(
        R"({"NUMBEROFFAMILIES":12,"numberOfVolunteers":3,"numberOfItems":40,"billingFrequency":"yearly",)"
        R"("hardware":[{"hardware_id":3,"qty":2},null,{"Qty":1}],"extra":{"x":1}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->NumberOfFamilies, 12);
    EXPECT_EQ(ok->NumberOfVolunteers, 3);
    EXPECT_EQ(ok->NumberOfItems, 40);
    EXPECT_EQ(ok->BillingFrequency, "yearly");
    ASSERT_EQ(ok->Hardware.size(), 3u);
    EXPECT_EQ(ok->Hardware[0].HardwareID, 3);
    EXPECT_EQ(ok->Hardware[0].Qty, 2);
    EXPECT_EQ(ok->Hardware[1].Qty, 0);
    EXPECT_EQ(ok->Hardware[2].Qty, 1);

    // Missing and null fields both read as zero or empty, and a body of null counts as an empty
    // object.
    for (const char* empty : {"{}", "null", R"({"hardware":null,"numberOfItems":null})"}) {
        auto r = parseEstimateRequest(empty);
        ASSERT_TRUE(r.has_value()) << empty;
        EXPECT_EQ(r->NumberOfFamilies, 0);
        EXPECT_TRUE(r->Hardware.empty());
    }
    // Numbers must be written as plain integers within int64: 1e3 is refused despite its whole
    // value, and 9223372036854775808 is one too large. An empty body is an error, unlike {} or
    // null.
    for (const char* bad : {"", "  ", "{", "[]", "12", R"({"numberOfFamilies":"12"})", R"({"numberOfFamilies":12.5})",
                            R"({"numberOfFamilies":1e3})", R"({"numberOfItems":9223372036854775808})",
                            R"({"billingFrequency":1})", R"({"hardware":{}})", R"({"hardware":"3"})",
                            R"({"hardware":[3]})", R"({"hardware":[{"qty":"2"}]})",
                            R"({"hardware":[{"hardware_id":1.5}]})"}) {
        auto r = parseEstimateRequest(bad);
        EXPECT_FALSE(r.has_value()) << bad;
        if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << bad;
        }
    }
}

}  // namespace
}  // namespace pricing
