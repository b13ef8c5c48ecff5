// The size-rotated log file.
#include <atomic>
#include <chrono>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/background.hpp"
#include "helpers.hpp"
#include "logging/rotating_writer.hpp"

namespace {

using namespace logtest;
using namespace std::chrono;
using logging::RotatingFileWriter;

// 2026-01-31T17:05:09.123Z
const system_clock::time_point kStart = sys_days{2026y / January / 31} + 17h + 5min + 9s + 123ms;

// A clock that moves only when a test changes now. The returned function keeps a pointer to this
// object and reads now at every call, so the clock must outlive the writer; the tests declare it
// first for that reason.
struct FakeClock {
    system_clock::time_point now = kStart;
    RotatingFileWriter::Clock fn() {
        return [this] { return now; };
    }
};

// A line of exactly n bytes, break included.
std::string line(size_t n, char c) { return std::string(n - 1, c) + "\n"; }

// Rotated files of app.log in dir, sorted by name.
std::set<std::string> backups(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // Everything except app.log is returned, whatever its name, so stray files show up in the
        // comparisons too.
        if (name != "app.log") out.insert(name);
    }
    return out;
}

// The rotated name of app.log at time t.
std::string stamped(system_clock::time_point t) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    // Flooring to milliseconds gives the subseconds exactly three digits, whatever the clock's own
    // precision. kStart becomes app-2026-01-31T17-05-09.123.log.
    hh_mm_ss hms{floor<milliseconds>(t - day)};
    return fmt::format("app-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}.log", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), hms.subseconds().count());
}

// Clean-up of rotated files runs in the background, so a test must wait for it before it lists
// what is left. A failed ASSERT in here leaves only this helper, not the calling test.
void waitForCleanup() { ASSERT_TRUE(common::drainBackground(seconds(10))); }

TEST(RotatingFileWriter, RotatesIntoStampedFilesAndKeepsTheNewest) {
    TempDir tmp;
    // Two missing levels, so the writer has to create parent directories as well.
    fs::path dir = tmp.path() / "missing" / "dir";
    FakeClock clock;
    ZoneGuard zone;  // the stamp is UTC, not local time
    RotatingFileWriter w((dir / "app.log").string(), 100, 2, 31, clock.fn());

    ASSERT_TRUE(w.write(line(60, 'a')));
    EXPECT_EQ(modeOf(dir), createdDirMode());
    EXPECT_EQ(modeOf(dir / "app.log"), 0600u);
    // Differs from the 0600 of a newly created file, so the check after the rotation can tell a
    // copied mode from the default.
    fs::permissions(dir / "app.log", fs::perms(0640));

    ASSERT_TRUE(w.write(line(60, 'b')));  // 120 > 100: rotate first
    auto first = backups(dir);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(std::regex_match(*first.begin(), std::regex(R"(^app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log$)")));
    EXPECT_EQ(*first.begin(), "app-2026-01-31T17-05-09.123.log");
    EXPECT_EQ(readFile(dir / *first.begin()), line(60, 'a'));
    EXPECT_EQ(readFile(dir / "app.log"), line(60, 'b'));
    EXPECT_EQ(modeOf(dir / "app.log"), 0640u) << "new file takes the old one's permissions";
    {
        // Under this umask, creating a file with 0640 alone would leave 0600.
        UmaskGuard umask(077);  // nor may the umask narrow them
        // The stamp is the time of the rotation, not of the file's first line: the 'b' line,
        // written at 17:05, ends up in the file stamped 17:06. Moving the clock also gives each
        // rotated file its own name.
        clock.now += 1min;
        ASSERT_TRUE(w.write(line(60, 'c')));
    }
    EXPECT_EQ(modeOf(dir / "app.log"), 0640u);

    clock.now += 1min;
    ASSERT_TRUE(w.write(line(60, 'd')));  // third rotation: the oldest goes
    waitForCleanup();

    // The three rotations are stamped 17:05, 17:06 and 17:07; with a limit of two, the 17:05 file
    // is removed.
    EXPECT_EQ(backups(dir), (std::set<std::string>{"app-2026-01-31T17-06-09.123.log", "app-2026-01-31T17-07-09.123.log"}));
    EXPECT_EQ(readFile(dir / "app-2026-01-31T17-06-09.123.log"), line(60, 'b'));
    EXPECT_EQ(readFile(dir / "app-2026-01-31T17-07-09.123.log"), line(60, 'c'));
    EXPECT_EQ(readFile(dir / "app.log"), line(60, 'd'));
}

TEST(RotatingFileWriter, RefusesALineLargerThanTheFile) {
    TempDir tmp;
    FakeClock clock;
    RotatingFileWriter w(tmp / "app.log", 100, 0, 0, clock.fn());

    EXPECT_FALSE(w.write(line(101, 'x')));
    EXPECT_FALSE(fs::exists(tmp / "app.log")) << "a refused line opens nothing";

    ASSERT_TRUE(w.write(line(60, 'a')));
    ASSERT_TRUE(w.write(line(40, 'b')));  // exactly the largest size still fits
    // The file is full at 60 + 40 = 100 bytes, yet a refused line must not cause a rotation.
    EXPECT_FALSE(w.write(line(101, 'x')));
    EXPECT_EQ(readFile(tmp / "app.log"), line(60, 'a') + line(40, 'b'));
    EXPECT_TRUE(backups(tmp.path()).empty());

    ASSERT_TRUE(w.write("\n"));  // one more byte rotates
    EXPECT_EQ(backups(tmp.path()).size(), 1u);
    EXPECT_EQ(readFile(tmp / "app.log"), "\n");

    // In a batch, the refused line costs the file only itself.
    const std::vector<std::string> batch{line(40, 'c'), line(101, 'x'), line(40, 'd')};
    // The result is false because one line was refused, although the other two were written: 1 +
    // 40 + 40 = 81 bytes, so no rotation is needed.
    EXPECT_FALSE(w.writeLines(batch));
    EXPECT_EQ(readFile(tmp / "app.log"), "\n" + line(40, 'c') + line(40, 'd'));
}

TEST(RotatingFileWriter, AppendsToAnExistingFileAndCountsItsSize) {
    TempDir tmp;
    FakeClock clock;
    std::string old = line(90, 'o');
    writeFile(tmp / "app.log", old);
    fs::permissions(tmp / "app.log", fs::perms(0644));
    RotatingFileWriter w(tmp / "app.log", 100, 0, 0, clock.fn());

    // 90 + 8 = 98 still fits. Had the size been counted from zero, the next line would fit as well
    // and no rotation would follow.
    ASSERT_TRUE(w.write(line(8, 'a')));
    EXPECT_EQ(readFile(tmp / "app.log"), old + line(8, 'a'));
    EXPECT_EQ(modeOf(tmp / "app.log"), 0644u);
    EXPECT_TRUE(backups(tmp.path()).empty());

    ASSERT_TRUE(w.write(line(8, 'b')));  // 106 > 100
    EXPECT_EQ(backups(tmp.path()), std::set<std::string>{stamped(kStart)});
    EXPECT_EQ(readFile(tmp / "app.log"), line(8, 'b'));

    // An existing file already too full for the first line is rotated at once.
    TempDir tmp2;
    writeFile(tmp2 / "app.log", old);
    // 90 + 20 = 110 is over the limit, so the old content moves to a stamped file before the first
    // line is written.
    RotatingFileWriter w2(tmp2 / "app.log", 100, 0, 0, clock.fn());
    ASSERT_TRUE(w2.write(line(20, 'c')));
    EXPECT_EQ(readFile(tmp2 / stamped(kStart)), old);
    EXPECT_EQ(readFile(tmp2 / "app.log"), line(20, 'c'));
}

TEST(RotatingFileWriter, CleanUpByCountAndAgeUsesTheStampInTheName) {
    struct Case {
        // Zero switches the limit off.
        int keep, maxAgeDays;
        std::set<int> remainingAges;  // in days before now
    };
    // Files aged 1, 5, 10 and 40 days are on disk. With both limits set, keeping three leaves 1, 5
    // and 10, and the limit of 7 days then removes 10.
    const Case cases[] = {
        {0, 31, {1, 5, 10}},   // by age only
        {2, 0, {1, 5}},        // by count only
        {3, 7, {1, 5}},        // both
        {0, 0, {1, 5, 10, 40}},  // neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << ", days " << c.maxAgeDays);
        TempDir tmp;
        FakeClock clock;
        // Newest first, so that modification times run against the stamps.
        for (int age : {1, 5, 10, 40}) writeFile(tmp / stamped(kStart - days(age)), "old\n");
        // Each name misses the rotated pattern in one way: no valid time, an extra ending, another
        // base name, or a number in place of the stamp. They must survive even where the date in
        // them is far past the age limit.
        const std::set<std::string> foreign = {"app-notatime.log", "app-2020-01-01T00-00-00.000.log.gz",
                                               "other-2020-01-01T00-00-00.000.log", "app.log.1"};
        for (const auto& name : foreign) writeFile(tmp / name, "x\n");

        RotatingFileWriter w(tmp / "app.log", 100, c.keep, c.maxAgeDays, clock.fn());
        ASSERT_TRUE(w.write("first\n"));  // opening cleans up
        waitForCleanup();

        std::set<std::string> expected = foreign;
        for (int age : c.remainingAges) expected.insert(stamped(kStart - days(age)));
        EXPECT_EQ(backups(tmp.path()), expected);
    }
}

TEST(RotatingFileWriter, RetriesOpeningOnTheNextLine) {
    TempDir tmp;
    writeFile(tmp / "blocker", "a file where the directory should be\n");
    // The parent of app.log is a regular file, so the directory cannot be created and opening
    // fails.
    RotatingFileWriter w(tmp / "blocker/app.log", 100, 0, 0);

    EXPECT_FALSE(w.write("lost\n"));
    fs::remove(tmp / "blocker");
    ASSERT_TRUE(w.write("kept\n"));
    // The line that failed is not kept for later; the file holds only the one written after the
    // obstacle was removed.
    EXPECT_EQ(readFile(tmp / "blocker/app.log"), "kept\n");
}

TEST(RotatingFileWriter, ConcurrentLinesStayWholeAcrossRotations) {
    TempDir tmp;
    // Atomic because several threads write, and declared before the writer, whose clock refers to
    // it.
    std::atomic<int64_t> tick{0};
    // Each rotation gets its own millisecond, so no rotated file is overwritten.
    RotatingFileWriter w(tmp / "app.log", 1000, 0, 0, [&] { return kStart + milliseconds(tick++); });

    constexpr int kThreads = 4, kLines = 1000;
    // Holds the threads until all four are running, so that their writes really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // A line is 19 bytes, so 52 of them (988 bytes) fit in a file and the 4000 lines cause
            // many rotations. Results are ignored here, since a lost line shows in the final
            // count.
            for (int i = 0; i < kLines; ++i) (void)w.write(fmt::format("thread {} line {:04d}\n", t, i));
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        std::string text = readFile(e.path());
        EXPECT_LE(text.size(), 1000u);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            // Text without a final break would mean a line was cut off or split between two files.
            ASSERT_NE(nl, std::string::npos);
            std::string l = text.substr(pos, nl - pos);
            EXPECT_TRUE(std::regex_match(l, std::regex(R"(thread \d line \d{4})"))) << l;
            seen.insert(l);
            pos = nl + 1;
        }
    }
    // Every line is unique, so 4 * 1000 distinct lines prove that none was lost or overwritten.
    // This needs both clean-up limits off, or rotated files could be deleted before they are read.
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

// Lines written together rotate where they would have one by one: at the
// first line that does not fit, and not before.
TEST(RotatingFileWriter, LinesWrittenTogetherRotateBetweenLines) {
    TempDir tmp;
    FakeClock clock;
    RotatingFileWriter w(tmp / "app.log", 100, 0, 0, clock.fn());
    ASSERT_TRUE(w.write(line(40, 'a')));
    // 40 + 30 + 30 = 100 just fits, so 'b' and 'c' stay with 'a', and 'd' would make 130 and
    // starts the new file.
    const std::vector<std::string> lines{line(30, 'b'), line(30, 'c'), line(30, 'd')};
    ASSERT_TRUE(w.writeLines(lines));
    EXPECT_EQ(readFile(tmp / "app.log"), line(30, 'd'));
    auto rotated = backups(tmp.path());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(readFile(tmp.path() / *rotated.begin()), line(40, 'a') + line(30, 'b') + line(30, 'c'));
    // The new file's size counts on from 'd': 30 + 20 + 20 = 70, so this batch is appended without
    // a rotation.
    ASSERT_TRUE(w.writeLines(std::vector<std::string>{line(20, 'e'), line(20, 'f')}));
    EXPECT_EQ(readFile(tmp / "app.log"), line(30, 'd') + line(20, 'e') + line(20, 'f'));
}

}  // namespace
