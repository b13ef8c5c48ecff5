// The queue between the threads that log and the writer thread: order,
// one write per batch, never waiting for a slow output, and what a full
// queue drops and reports.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "logging/line_queue.hpp"

namespace {

using logging::LineQueue;
using namespace std::chrono_literals;

// An output that records each call and holds the writer thread while shut.
struct GatedWriter : logging::Writer {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;  // the writer thread is inside a call
    std::vector<std::vector<std::string>> calls;

    common::Status write(std::string_view line) override { return writeLines(std::vector<std::string>{std::string(line)}); }
    common::Status writeLines(std::span<const std::string> lines) override {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        calls.emplace_back(lines.begin(), lines.end());
        return {};
    }
    void waitEntered() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mu);
        std::vector<std::string> all;
        for (auto& c : calls) all.insert(all.end(), c.begin(), c.end());
        return all;
    }
};

logging::OutputsPtr to(std::shared_ptr<GatedWriter> w) {
    return std::make_shared<const logging::Outputs>(logging::Outputs{std::move(w)});
}

TEST(LineQueue, LinesQueuedWhileTheOutputIsSlowGoOutInOrderInOneWrite) {
    auto out = std::make_shared<GatedWriter>();
    auto route = to(out);
    LineQueue q({}, [&] { return route; });
    q.push(route, "first\n", LineQueue::Kind::Service);
    out->waitEntered();  // the writer thread is stuck in the output
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) q.push(route, "line " + std::to_string(i) + "\n", LineQueue::Kind::Request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "a caller waited for the output";
    EXPECT_FALSE(q.flush(50ms));
    out->release();
    ASSERT_TRUE(q.flush(5s));
    ASSERT_EQ(out->calls.size(), 2u);
    EXPECT_EQ(out->calls[1].size(), 100u);
    auto lines = out->lines();
    ASSERT_EQ(lines.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[static_cast<size_t>(i) + 1], "line " + std::to_string(i) + "\n");
}

TEST(LineQueue, AFullQueueDropsRequestLinesFirstAndReportsTheDropsOnce) {
    auto out = std::make_shared<GatedWriter>();
    auto route = to(out);
    uint64_t counted = 0;
    LineQueue q({.bytes = 100, .requestBytes = 50}, [&] { return route; }, [&](uint64_t n) { counted += n; });
    q.push(route, "stuck\n", LineQueue::Kind::Service);
    out->waitEntered();
    const std::string line(10, 'r');  // 10 bytes
    int requestsKept = 0, serviceKept = 0;
    for (int i = 0; i < 8; ++i) requestsKept += q.push(route, line, LineQueue::Kind::Request);
    for (int i = 0; i < 8; ++i) serviceKept += q.push(route, std::string(10, 's'), LineQueue::Kind::Service);
    EXPECT_EQ(requestsKept, 5);  // 50 bytes
    EXPECT_EQ(serviceKept, 5);   // the other 50
    EXPECT_EQ(q.dropped(), 6u);
    EXPECT_EQ(counted, 6u);

    out->release();
    ASSERT_TRUE(q.flush(5s));
    auto lines = out->lines();
    ASSERT_EQ(lines.size(), 1u + 1 + 10);
    EXPECT_EQ(lines[0], "stuck\n");
    EXPECT_NE(lines[1].find("Warning: 6 log lines were dropped: the log outputs did not keep up\n"), std::string::npos)
        << lines[1];
    // Reported once: lines after it bring no second report.
    q.push(route, "after\n", LineQueue::Kind::Request);
    ASSERT_TRUE(q.flush(5s));
    lines = out->lines();
    EXPECT_EQ(lines.back(), "after\n");
    EXPECT_EQ(lines.size(), 13u);
}

}  // namespace
