// GET /api/testimonials against the real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"
#include "testimonials/testimonials.hpp"

namespace testimonials {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

class Testimonials : public ::testing::Test {
protected:
    // The table is emptied before each test, so a test can insert fixed ids starting at 1 and
    // expect exact rows and counts.
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"testimonials"});
    }
    // GoogleTest builds a new fixture object for each test, so this member is constructed before
    // SetUp touches the database and destroyed after the test ends.
    testsupport::FreshPools pools;

    // Runs the handler directly on a fake context. The query is passed still percent-encoded, so
    // the decoding is exercised too.
    static testsupport::FakeContext get(const std::string& query) {
        testsupport::FakeContext c;
        c.reqPath = "/api/testimonials";
        c.reqQuery = query;
        c.run({GetTestimonials_HTTP});
        return c;
    }

    // The ids of an answer, in answer order.
    static std::vector<int64_t> ids(const std::string& body) {
        std::vector<int64_t> out;
        boost::json::value doc = boost::json::parse(body);
        for (const auto& v : doc.as_array()) out.push_back(v.as_object().at("id").as_int64());
        return out;
    }
};

// Both ends are included: range(1, 3) gives 1, 2, 3. A from above to gives an empty vector.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST_F(Testimonials, LimitAndRandomParameters) {
    std::string values;
    // 55 rows, so that the cap of 50 shows. The comma goes before every row but the first: i = 2
    // appends ",(2, 'Name 2', 'Work', 'Text', NULL)".
    for (int i = 1; i <= 55; ++i) values += (i > 1 ? "," : "") + fmt::format("({0}, 'Name {0}', 'Work', 'Text', NULL)", i);
    testsupport::execOrFail("INSERT INTO testimonials (id, name, work, testimonial, imagePath) VALUES " + values);

    struct Case {
        std::string query;
        std::vector<int64_t> ids;  // in the database's own order
    };
    // No limit means 3 rows, anything above 50 is cut to 50, and zero or a negative number gives
    // an empty array with status 200. %2B5 decodes to "+5", an accepted sign. For random, "yes",
    // "TRUE" and an empty value all leave the order alone.
    const Case ordered[] = {
        {"", range(1, 3)},
        {"limit=100", range(1, 50)},
        {"limit=0", {}},
        {"limit=%2B5", range(1, 5)},
        {"limit=-1", {}},
        {"limit=7&random=yes", range(1, 7)},
        {"limit=50&random=TRUE", range(1, 50)},
        {"limit=50&random=", range(1, 50)},
    };
    for (const auto& tc : ordered) {
        SCOPED_TRACE(tc.query);
        auto c = get(tc.query);
        EXPECT_EQ(c.answerStatus, 200);
        EXPECT_EQ(c.contentType, kJson);
        EXPECT_EQ(ids(c.answerBody), tc.ids);
    }

    // Shuffled: 50 of the 55 rows in an order that is not the table's.
    for (const char* query : {"limit=50&random=true", "limit=50&random=1"}) {
        SCOPED_TRACE(query);
        auto c = get(query);
        // ASSERT rather than EXPECT, because parsing the empty body of a failed answer would
        // throw.
        ASSERT_EQ(c.answerStatus, 200);
        auto got = ids(c.answerBody);
        EXPECT_EQ(got.size(), 50u);
        EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    }
}

TEST_F(Testimonials, BadLimit) {
    // The logged text quotes the decoded value, so %205 appears as " 5". A limit that is present
    // but empty is an error, unlike an absent one. The twenty-digit number exceeds the 64-bit
    // range and gets its own message.
    const std::pair<const char*, const char*> cases[] = {
        {"limit=abc", "Error parsing limit. Error strconv.Atoi: parsing \"abc\": invalid syntax\n"},
        {"limit=", "Error parsing limit. Error strconv.Atoi: parsing \"\": invalid syntax\n"},
        {"limit=5.0", "Error parsing limit. Error strconv.Atoi: parsing \"5.0\": invalid syntax\n"},
        {"limit=%205", "Error parsing limit. Error strconv.Atoi: parsing \" 5\": invalid syntax\n"},
        {"limit=99999999999999999999",
         "Error parsing limit. Error strconv.Atoi: parsing \"99999999999999999999\": value out of range\n"},
    };
    for (const auto& [query, line] : cases) {
        SCOPED_TRACE(query);
        // Created inside the loop and before the request, so each case compares only its own log
        // line.
        testsupport::LogCapture log;
        auto c = get(query);
        EXPECT_EQ(c.answerStatus, 400);
        EXPECT_TRUE(c.isAborted());
        EXPECT_EQ(c.answerBody, "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
    }
}

TEST_F(Testimonials, JsonBytes) {
    // An empty table must give an empty array, not null.
    EXPECT_EQ(get("").answerBody, "[]");

    testsupport::execOrFail(
        "INSERT INTO testimonials (id, name, work, testimonial, imagePath) VALUES "
        "(1, 'Ann <A&B>', 'Food bank \"North\"', 'It works', 'img/ann.png'), "
        "(2, 'Bob', 'Pantry', 'Quick', NULL), "
        "(3, 'Cy', 'Shelf', 'Good', '')");
    auto c = get("limit=10");
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody,
              R"([{"id":1,"name":"Ann \u003cA\u0026B\u003e","testimonial":"It works","work":"Food bank \"North\"","imagePath":"img/ann.png"},)"
              R"({"id":2,"name":"Bob","testimonial":"Quick","work":"Pantry"},)"
              R"({"id":3,"name":"Cy","testimonial":"Good","work":"Shelf"}])");
}

TEST_F(Testimonials, DatabaseFailure) {
    testsupport::EnvGuard env;
    testsupport::FreshPools fresh;
    // Unset here, after SetUp has already truncated the table, so only the request meets the
    // missing variable.
    env.unset("BRAMLOT_DB_URL");
    testsupport::LogCapture log;
    auto c = get("");
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_EQ(c.answerBody, "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Error getting testimonials. Error enviroment variable BRAMLOT_DB_URL is not set\n"});
}

}  // namespace
}  // namespace testimonials
