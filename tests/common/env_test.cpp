/*
 * Checks how a single dotenv line is parsed and how a whole file reaches the environment. The
 * first test feeds lines straight to the parser; the second writes a temporary file, loads it and
 * reads the variables back through getEnv.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/env_guard.hpp"

TEST(DotEnv, LineForms) {
    struct Case {
        const char* line;
        bool set;
        const char* name;
        const char* value;
    };
    // A # opens a comment only after a space and outside quotes: "E=value # comment" gives
    // "value", while "F=a#b" stays whole. Within double quotes, a backslash and n become a real
    // newline.
    const Case cases[] = {
        {"port=:8080", true, "port", ":8080"},
        {"export redisAddr=127.0.0.1:6379", true, "redisAddr", "127.0.0.1:6379"},
        {"  A = spaced value  ", true, "A", "spaced value"},
        {"B=\"quoted # not a comment\"", true, "B", "quoted # not a comment"},
        {"C='single $quoted'", true, "C", "single $quoted"},
        {"D=\"line\\nbreak\"", true, "D", "line\nbreak"},
        {"E=value # comment", true, "E", "value"},
        {"F=a#b", true, "F", "a#b"},
        {"G=", true, "G", ""},
        {"# comment", false, "", ""},
        {"", false, "", ""},
        {"no equals sign", false, "", ""},
        {"BRAMLOT_DB_URL=tcp(127.0.0.1:3306)", true, "BRAMLOT_DB_URL", "tcp(127.0.0.1:3306)"},
    };
    for (const auto& c : cases) {
        std::string name, value;
        bool set = common::detail::parseDotEnvLine(c.line, name, value);
        EXPECT_EQ(set, c.set) << c.line;
        if (set && c.set) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(DotEnv, VariablesAlreadySetWinAndAMissingFileIsSilent) {
    testsupport::EnvGuard env;
    env.set("VELKARO_T_SET", "from-environment").unset("VELKARO_T_NEW");
    std::string path = ::testing::TempDir() + "velkaro_env_test";
    {
        // The inner scope closes the stream, so the text is on disk before loadDotEnv reads it.
        std::ofstream f(path);
        f << "VELKARO_T_SET=from-file\nVELKARO_T_NEW=\"new value\"\n";
    }
    common::loadDotEnv(path);
    EXPECT_EQ(common::getEnv("VELKARO_T_SET"), "from-environment");
    EXPECT_EQ(common::getEnv("VELKARO_T_NEW"), "new value");
    std::remove(path.c_str());
    common::loadDotEnv(path);  // gone: nothing happens
}
