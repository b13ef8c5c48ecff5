#pragma once
// The instance of a process-wide service (the database pools, the pricing
// snapshot, the Redis client, the limiter registry) that the thin accessors
// the rest of the code calls (GetDB, LoadPricingData, GetRedis,
// GetRateLimiter) use. The entry point builds each one once at start-up and
// makes it current for as long as it serves; a test makes its own instance,
// built with its fakes, current the same way. Code that runs without either
// (a command-line check, a test that needs no fake) gets a default instance
// built on first use by Default::make(), which lives until the process ends.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
struct DefaultInstance {
    static std::shared_ptr<T> make() { return std::make_shared<T>(); }
};

template <class T, class Default = DefaultInstance<T>>
class Current {
public:
    // The current instance. Callers keep the returned pointer while they use
    // it, so an instance that stops being current is destroyed only after its
    // last user lets go.
    static std::shared_ptr<T> get() {
        Slot& s = slot();
        std::lock_guard lk(s.mu);
        if (!s.instance) {
            s.instance = Default::make();
            s.raw.store(s.instance.get(), std::memory_order_release);
        }
        return s.instance;
    }

    // The current instance without taking a share of it, for hot paths. Only
    // for instances that stop being current while nothing uses them: the
    // process's, which live until after the drain, and a test's, which
    // change between cases.
    static T& ref() {
        if (T* p = slot().raw.load(std::memory_order_acquire)) return *p;
        return *get();
    }

    // Makes an instance current for the guard's lifetime; the one current
    // before comes back afterwards.
    class Use {
    public:
        explicit Use(std::shared_ptr<T> instance) {
            Slot& s = slot();
            std::lock_guard lk(s.mu);
            s.raw.store(instance.get(), std::memory_order_release);
            previous_ = std::exchange(s.instance, std::move(instance));
        }
        ~Use() {
            std::shared_ptr<T> leaving;
            Slot& s = slot();
            std::lock_guard lk(s.mu);
            s.raw.store(previous_.get(), std::memory_order_release);
            leaving = std::exchange(s.instance, std::move(previous_));
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        std::shared_ptr<T> previous_;
    };

private:
    struct Slot {
        std::mutex mu;
        std::shared_ptr<T> instance;
        std::atomic<T*> raw{nullptr};
    };
    // Never destroyed: background work may reach it while the process exits.
    static Slot& slot() {
        static Slot* s = new Slot();
        return *s;
    }
};

}  // namespace common
