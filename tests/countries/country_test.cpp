// GET /api/countries and GET /api/provinces/:countryID against the real
// database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "countries/country.hpp"
#include "countries/http.hpp"
#include "support/db.hpp"
#include "support/env_guard.hpp"
#include "support/fake_context.hpp"
#include "support/log_capture.hpp"

namespace countries {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

// Gives each test two empty tables and turns a request into one call. Tests that want rows call
// seed() themselves, which lets CountriesJson look at the empty table first. The two request
// helpers run a single handler on a fake context and return that context, from which the tests
// read status, content type and body.
class Countries : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DATABASE();
        testsupport::truncateTables({"countries", "province"});
    }
    testsupport::FreshPools pools;

    // The ids are fixed because the tests compare whole JSON bodies. The second name holds &, <
    // and > to exercise the escaping, and the two countries differ in customersAllowed so that
    // both values of the flag are read back.
    static void seed() {
        testsupport::execOrFail(
            "INSERT INTO countries (id, name, customersAllowed) VALUES (1, 'Canada', 1), (2, 'Trinidad & <Tobago>', 0)");
        testsupport::execOrFail(
            "INSERT INTO province (id, name, country_id) VALUES (10, 'Ontario', 1), (11, 'Qu\u00e9bec', 1), "
            "(20, 'Tobago', 2)");
    }
    static testsupport::FakeContext countries() {
        testsupport::FakeContext c;
        c.reqPath = "/api/countries";
        c.run({LoadCountries_HTTP});
        return c;
    }
    static testsupport::FakeContext provinces(const std::string& id) {
        testsupport::FakeContext c;
        c.reqPath = "/api/provinces/" + id;
        // The parameter is filled in by hand, next to the path, because only the handler runs
        // here.
        c.params["countryID"] = id;
        c.run({LoadProvincesForCountry_HTTP});
        return c;
    }
};

TEST_F(Countries, CountriesJson) {
    // Before seeding, so an empty table must give an empty array.
    EXPECT_EQ(countries().answerBody, "[]");
    seed();
    auto c = countries();
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.contentType, kJson);
    EXPECT_EQ(c.answerBody, R"([{"id":1,"name":"Canada"},{"id":2,"name":"Trinidad \u0026 \u003cTobago\u003e"}])");

    // The JSON leaves out customersAllowed, so the flag is checked on the list itself.
    auto list = GetCountriesFromDB();
    ASSERT_TRUE(list.has_value()) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[0].CustomersAllowed);
    EXPECT_FALSE((*list)[1].CustomersAllowed);
}

TEST_F(Countries, ProvincesByPathParameter) {
    seed();
    struct Case {
        std::string id;
        int status;
        std::string body;
        std::vector<std::string> log;
    };
    const std::string canada = "[{\"id\":10,\"name\":\"Ontario\",\"countryID\":1},{\"id\":11,\"name\":\"Qu\u00e9bec\",\"countryID\":1}]";
    // "+1" parses as 1 and gets Canada's provinces. 999999 and -1 are valid numbers without rows,
    // hence 200 with an empty array. Text that is no integer gives 400, an empty body and one log
    // line.
    const Case cases[] = {
        {"1", 200, canada, {}},
        {"+1", 200, canada, {}},
        {"2", 200, R"([{"id":20,"name":"Tobago","countryID":2}])", {}},
        {"999999", 200, "[]", {}},
        {"-1", 200, "[]", {}},
        {"abc", 400, "", {"Error parsing countryID. Error strconv.Atoi: parsing \"abc\": invalid syntax\n"}},
        {"1.5", 400, "", {"Error parsing countryID. Error strconv.Atoi: parsing \"1.5\": invalid syntax\n"}},
        {"", 400, "", {"Error parsing countryID. Error strconv.Atoi: parsing \"\": invalid syntax\n"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.id);
        // Made anew for each case, so lines() holds the output of one request.
        testsupport::LogCapture log;
        auto c = provinces(tc.id);
        EXPECT_EQ(c.answerStatus, tc.status);
        EXPECT_EQ(c.answerBody, tc.body);
        EXPECT_EQ(c.contentType, tc.status == 200 ? kJson : "");
        EXPECT_EQ(log.lines(), tc.log);
    }
}

TEST_F(Countries, ReadPoolFallsBackToMain) {
    seed();
    testsupport::EnvGuard env;
    for (const char* v : {"BRAMLOT_READ_DB_PASS", "BRAMLOT_READ_DB_USER", "BRAMLOT_READ_DB_URL", "BRAMLOT_READ_DB_SCHEMA"})
        env.unset(v);
    const std::string fallback =
        "Error getting read DB, falling back to main. Error enviroment variable BRAMLOT_READ_DB_PASS is not set\n";

    testsupport::LogCapture log;
    auto c = countries();
    EXPECT_EQ(c.answerStatus, 200);
    EXPECT_EQ(c.answerBody, R"([{"id":1,"name":"Canada"},{"id":2,"name":"Trinidad \u0026 \u003cTobago\u003e"}])");
    auto p = provinces("2");
    EXPECT_EQ(p.answerStatus, 200);
    EXPECT_EQ(p.answerBody, R"([{"id":20,"name":"Tobago","countryID":2}])");
    // Two requests, two lines: the fallback is logged on each request.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fallback, fallback}));
}

TEST_F(Countries, DatabaseFailure) {
    testsupport::EnvGuard env;
    env.unset("BRAMLOT_READ_DB_URL").unset("BRAMLOT_DB_URL");
    // Made after the URLs are removed, so the requests below must open their pools from the
    // changed environment.
    testsupport::FreshPools unset;
    const std::string fallback =
        "Error getting read DB, falling back to main. Error enviroment variable BRAMLOT_READ_DB_URL is not set\n";
    const std::string cause = "enviroment variable BRAMLOT_DB_URL is not set\n";

    testsupport::LogCapture log;
    auto c = countries();
    EXPECT_EQ(c.answerStatus, 500);
    EXPECT_EQ(c.answerBody, "");
    auto p = provinces("1");
    EXPECT_EQ(p.answerStatus, 500);
    EXPECT_EQ(p.answerBody, "");
    // Each request logs two lines in this order: the failed read pool, then the handler's own
    // error carrying the main pool's cause.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fallback, "Error getting countries. Error " + cause, fallback,
                                                     "Error getting provinces for country. Error " + cause}));
}

}  // namespace
}  // namespace countries
