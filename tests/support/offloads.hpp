#pragma once
// An offload for tests: each function runs on a thread of its own; join()
// waits for all of them.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class Offloads {
public:
    ~Offloads() { join(); }
    std::function<void(std::function<void()>)> offload() {
        return [this](std::function<void()> f) {
            std::lock_guard lk(mu_);
            ++count_;
            threads_.emplace_back(std::move(f));
        };
    }
    void join() {
        // Offloaded work may offload more: join until none is left.
        for (;;) {
            std::vector<std::thread> ts;
            {
                std::lock_guard lk(mu_);
                ts.swap(threads_);
            }
            if (ts.empty()) return;
            for (auto& t : ts) t.join();
        }
    }
    int count() {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
    int count_ = 0;
};

}  // namespace testsupport
