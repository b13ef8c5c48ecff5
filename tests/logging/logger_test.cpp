// The standard logger's and the error logger's line formats and output chain.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "logging/logger.hpp"

namespace {

using namespace logtest;
using logging::Writer;

// Checks the exact text that the standard logger and the error logger hand to their outputs, using
// recording writers put in place of the real ones. Each line is split at character 20: the part
// before it is the time, the rest is compared literally. The time cannot be known in advance, so
// it is looked up among the seconds that passed while the line was logged and flushed. ZoneGuard
// keeps local time and UTC apart, so a line stamped in the wrong one is not found there.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string timeText(std::time_t t, bool utc) {
    std::tm tm{};
    // localtime_r is not required to read TZ again, so it relies on the tzset call in ZoneGuard.
    if (utc) gmtime_r(&t, &tm);
    else localtime_r(&t, &tm);
    char buf[32];
    // strftime returns the length without the terminator. For a four-digit year that is 20
    // characters with the trailing space, as in "2026/01/31 17:05:09 ", hence the 20 used
    // throughout the tests.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm));
}

// Runs fn and returns the time texts (local or UTC) of the seconds that
// passed while it ran, read from the logger's clock (std::time reads a
// coarser one, which can still show the previous second).
template <class F>
std::vector<std::string> possiblePrefixes(bool utc, F&& fn) {
    std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    fn();
    std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::vector<std::string> out;
    // Both ends count: a call that starts in second 9 and ends in second 10 gives two acceptable
    // texts.
    for (std::time_t t = before; t <= after; ++t) out.push_back(timeText(t, utc));
    return out;
}

class StandardLogger : public ::testing::Test {
protected:
    void SetUp() override { previous_ = logging::setOutputs({rec_}); }
    void TearDown() override { logging::setOutputs(previous_); }
    std::shared_ptr<RecordingWriter> rec_ = std::make_shared<RecordingWriter>();
    std::vector<std::shared_ptr<Writer>> previous_;
};

TEST_F(StandardLogger, PrefixesLocalTimeAndEndsEveryLineWithOneBreak) {
    struct Case {
        std::string message, body;
    };
    // A break is added only when the message does not already end in one: "" becomes "\n", while a
    // message ending in two breaks keeps both.
    const Case cases[] = {
        {"hello", "hello\n"},
        {"hello\n", "hello\n"},
        {"", "\n"},
        {"two lines\nno end", "two lines\nno end\n"},
        {"blank line kept\n\n", "blank line kept\n\n"},
    };
    ZoneGuard zone;
    for (const auto& c : cases) {
        rec_->lines.clear();
        auto prefixes = possiblePrefixes(false, [&] {
            logging::Print(c.message);
            // Flushing inside the callback keeps the writer thread's work within the measured
            // time, and the lines are read afterwards without taking the recorder's mutex.
            logging::Flush();
        });
        ASSERT_EQ(rec_->lines.size(), 1u) << c.message;
        const std::string& line = rec_->lines[0];
        EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
        // Ends the test on a short line, because substr(20) would throw.
        ASSERT_GE(line.size(), 20u);
        EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), line.substr(0, 20)), prefixes.end())
            << "not local time: " << line;
        EXPECT_EQ(line.substr(20), c.body) << c.message;
    }
}

TEST_F(StandardLogger, PrintfFormatsAndALineGoesPastAFailingOutput) {
    auto after = std::make_shared<RecordingWriter>();
    // The failing writer stands between two recorders, so the second one shows that the line went
    // on. previous_ still holds the original outputs for TearDown.
    logging::setOutputs({rec_, std::make_shared<FailingWriter>(), after});
    logging::Printf("Error saving quote. Error {}\n", common::Error("boom"));
    logging::Flush();
    ASSERT_EQ(rec_->lines.size(), 1u);
    EXPECT_EQ(rec_->lines[0].substr(20), "Error saving quote. Error boom\n");
    EXPECT_EQ(after->lines, rec_->lines);
}

TEST_F(StandardLogger, ALineFormattedByTheWriterIsTheSameLineInItsPlace) {
    ZoneGuard zone;
    auto prefixes = possiblePrefixes(false, [&] {
        logging::Print("before");
        common::Error err("failed to get lock. Someone else is leaking this bucket");
        logging::PrintfLater("Error leaking bucket. Error {}\n", err);
        err = common::Error("changed after logging");  // the line keeps its own copy
        // The temporary string is gone once this statement ends, so the later formatting needs a
        // copy of it.
        logging::PrintfLater("{} and {}", 1.5, std::string("no break"));
        logging::Print("after");
        logging::Flush();
    });
    // Lines formatted later keep their place between those formatted at once.
    ASSERT_EQ(rec_->lines.size(), 4u);
    std::vector<std::string> bodies;
    for (const auto& line : rec_->lines) {
        ASSERT_GE(line.size(), 20u);
        EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), line.substr(0, 20)), prefixes.end()) << line;
        bodies.push_back(line.substr(20));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "before\n",
                          "Error leaking bucket. Error failed to get lock. Someone else is leaking this bucket\n",
                          "1.5 and no break\n",
                          "after\n",
                      }));
}

class ErrorLogLine : public ::testing::Test {
protected:
    void TearDown() override { logging::setErrorLog(nullptr); }
};

TEST_F(ErrorLogLine, UtcTimeThenFileAndLineThenMessage) {
    auto first = std::make_shared<RecordingWriter>();
    auto second = std::make_shared<RecordingWriter>();
    // The logger is handed over, but the writers are shared, so the test can still read what they
    // recorded.
    logging::setErrorLog(std::make_unique<logging::ErrorLogger>(
        std::vector<std::shared_ptr<Writer>>{first, second}));
    ZoneGuard zone;
    int line = 0;
    auto prefixes = possiblePrefixes(true, [&] {
        // FOODBANK_ERROR_LOG has to stay on the very next line for this number to be right.
        line = __LINE__ + 1;
        FOODBANK_ERROR_LOG("Error sending alert. Error {}", 42);
        logging::Flush();
    });
    ASSERT_EQ(first->lines.size(), 1u);
    const std::string& text = first->lines[0];
    ASSERT_GE(text.size(), 20u);
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), text.substr(0, 20)), prefixes.end()) << "not UTC: " << text;
    EXPECT_EQ(text.substr(20), "logger_test.cpp:" + std::to_string(line) + ": Error sending alert. Error 42\n");
    EXPECT_EQ(second->lines, first->lines);
}

TEST_F(ErrorLogLine, GoesPastAFailingOutputAndIsSilentWhenAbsent) {
    auto after = std::make_shared<RecordingWriter>();
    logging::setErrorLog(std::make_unique<logging::ErrorLogger>(
        std::vector<std::shared_ptr<Writer>>{std::make_shared<FailingWriter>(), after}));
    FOODBANK_ERROR_LOG("kept");
    logging::Flush();
    ASSERT_EQ(after->lines.size(), 1u);
    // Only the end is compared, as this test does not track the line number.
    EXPECT_TRUE(after->lines[0].ends_with(": kept\n")) << after->lines[0];

    logging::setErrorLog(nullptr);
    EXPECT_EQ(logging::ErrorLog(), nullptr);
    FOODBANK_ERROR_LOG("nowhere to go");  // must not crash
}

}  // namespace
