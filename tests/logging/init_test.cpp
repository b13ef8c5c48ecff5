// Choosing the log destinations at start-up.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_writer.hpp"

namespace {

using namespace logtest;
using logging::Writer;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Runs InitLogs under controlled environment variables and judges the outputs it installs by what
// reaches the console and the files in a temporary directory. The guards set both variables before
// InitLogs is called, as it chooses the outputs from them. Tests that log must call Flush before
// they end the captures or read a file, because a separate thread does the writing. They then put
// the defaults back and check the collected text, so the checks themselves run with the ordinary
// outputs in place.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// InitLogs changes the process-wide loggers: each test starts from the
// default (standard error only, no ErrorLog) and puts back what it found.
class InitLogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = logging::setOutputs({logging::stderrWriter()});
        logging::setErrorLog(nullptr);
    }
    void TearDown() override {
        // gtest runs TearDown even after a failed ASSERT has left the test body early, so loggers
        // set by InitLogs do not reach the next test.
        logging::setErrorLog(nullptr);
        logging::setOutputs(previous_);
    }

    // Back to standard error only; returns the outputs InitLogs had set.
    static std::vector<std::shared_ptr<Writer>> restoreDefaults() {
        logging::setErrorLog(nullptr);
        // setOutputs returns the list it replaces, which is how the tests get to see what InitLogs
        // chose.
        return logging::setOutputs({logging::stderrWriter()});
    }

    std::vector<std::shared_ptr<Writer>> previous_;
};

TEST_F(InitLogsTest, ConsoleOnlyForExactlyTrueOrOne) {
    for (const char* value : {"true", "1"}) {
        SCOPED_TRACE(value);
        TempDir tmp;
        EnvGuard mode("logToConsoleOnly", value);
        // Set even though the console is chosen, so that the check for a missing directory shows
        // the setting had no effect.
        EnvGuard dir("VELKARO_LOG_DIR", tmp / "logs");

        // The capture starts before InitLogs because InitLogs itself logs the expected line.
        CaptureStderr();
        logging::InitLogs();
        logging::Flush();
        std::string err = GetCapturedStderr();

        EXPECT_TRUE(std::regex_match(err, std::regex("^" + kPrefix + "Logging to console only\n$"))) << err;
        EXPECT_FALSE(fs::exists(tmp / "logs"));
        EXPECT_EQ(logging::ErrorLog(), nullptr);
        auto outputs = restoreDefaults();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0], logging::stderrWriter());
    }
}

TEST_F(InitLogsTest, FileLoggingForAnyOtherValue) {
    // Near misses in case and spacing, plus the empty string and nullopt, which EnvGuard treats
    // differently: one sets an empty variable, the other removes it.
    const std::optional<std::string> values[] = {"TRUE", " true", "true ", "yes", "0", "false", "", std::nullopt};
    for (const auto& value : values) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        TempDir tmp;
        std::string logDir = tmp / "logs";  // missing: created on the first line
        EnvGuard mode("logToConsoleOnly", value);
        EnvGuard dir("VELKARO_LOG_DIR", logDir);

        CaptureStderr();
        CaptureStdout();
        logging::InitLogs();
        EXPECT_FALSE(fs::exists(logDir)) << "opened before the first line";
        logging::Printf("Server listening on {}", 8080);
        logging::Flush();
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        // Read before restoreDefaults, which clears the error logger.
        bool hasErrorLog = logging::ErrorLog() != nullptr;
        restoreDefaults();

        EXPECT_TRUE(std::regex_match(out, std::regex("^" + kPrefix + "Server listening on 8080\n$"))) << out;
        // Comparing with the captured text also covers the time prefix: file and console must hold
        // the same bytes.
        EXPECT_EQ(readFile(logDir + "/all.log"), out);
        EXPECT_EQ(err, "");
        EXPECT_TRUE(hasErrorLog);
        // An error logger is installed, but its file appears only once an error line is written.
        EXPECT_FALSE(fs::exists(logDir + "/error.log"));
        EXPECT_EQ(modeOf(logDir), createdDirMode());
        EXPECT_EQ(modeOf(logDir + "/all.log"), 0600u);
    }
}

TEST_F(InitLogsTest, ErrorLogWritesErrorLogThenAllLogThenStandardError) {
    TempDir tmp;
    EnvGuard mode("logToConsoleOnly", std::nullopt);
    EnvGuard dir("VELKARO_LOG_DIR", tmp.path().string());

    logging::InitLogs();
    CaptureStdout();
    CaptureStderr();
    // The macro reports the line it stands on, so it must stay directly below this one; anything
    // inserted between them makes the expected number wrong.
    int line = __LINE__ + 1;
    FOODBANK_ERROR_LOG("Error loading pricing. Error {}", "timeout");
    logging::Flush();
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    restoreDefaults();

    std::string expected = "init_test.cpp:" + std::to_string(line) + ": Error loading pricing. Error timeout\n";
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + kPrefix + expected + "$"))) << err;
    EXPECT_EQ(readFile(tmp / "error.log"), err);
    EXPECT_EQ(readFile(tmp / "all.log"), err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(modeOf(tmp / "error.log"), 0600u);
}

// A log file that cannot be written (here: a directory where it belongs, so
// every open fails; a full disk fails the same way) loses its own lines
// only: every other output, the console first, gets the whole batch.
TEST_F(InitLogsTest, AFailingLogFileCostsTheOtherOutputsNoLine) {
    for (const char* broken : {"all.log", "error.log"}) {
        SCOPED_TRACE(broken);
        TempDir tmp;
        EnvGuard mode("logToConsoleOnly", std::nullopt);
        EnvGuard dir("VELKARO_LOG_DIR", tmp.path().string());
        fs::create_directory(tmp / broken);

        logging::InitLogs();
        CaptureStdout();
        CaptureStderr();
        // Logged at once, so they reach the outputs as one batch.
        for (int i = 0; i < 50; ++i) logging::Printf("standard line {}", i);
        FOODBANK_ERROR_LOG("error line");
        logging::Flush();
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();
        restoreDefaults();

        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 50) << out;
        EXPECT_NE(out.find("standard line 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("standard line 49\n"), std::string::npos) << out;
        EXPECT_NE(err.find("error line\n"), std::string::npos) << err;
        if (std::string(broken) == "all.log") {
            EXPECT_FALSE(fs::is_regular_file(tmp / "all.log"));
            // The error logger's file holds just the error line, the same text that standard error
            // got.
            EXPECT_EQ(readFile(tmp / "error.log"), err);
        } else {
            EXPECT_FALSE(fs::is_regular_file(tmp / "error.log"));
            // all.log receives both kinds of line in logging order: the 50 standard lines, then
            // the error line.
            EXPECT_EQ(readFile(tmp / "all.log"), out + err);
        }
    }
}

TEST_F(InitLogsTest, DefaultDirectoryWhenTheSettingIsEmpty) {
    EnvGuard mode("logToConsoleOnly", std::nullopt);
    EnvGuard dir("VELKARO_LOG_DIR", "");

    logging::InitLogs();
    // Must come before anything is logged, or the writer would try to open a file in the real
    // default directory.
    auto outputs = restoreDefaults();  // nothing was written, so nothing was opened

    ASSERT_EQ(outputs.size(), 2u);
    auto* allLog = dynamic_cast<logging::RotatingFileWriter*>(outputs[0].get());
    // Stops here if the first output is of another type, since the next check dereferences the
    // pointer.
    ASSERT_NE(allLog, nullptr);
    EXPECT_EQ(allLog->path(), "/var/log/velkaro/all.log");
    EXPECT_EQ(outputs[1], logging::stdoutWriter());
}

}  // namespace
