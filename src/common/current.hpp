#pragma once
// The instance of a process-wide service (the database pools, the pricing
// snapshot) that the thin accessors the rest of the code calls (GetDB,
// LoadPricingData) use. The entry point builds each one once at start-up and
// makes it current for as long as it serves; a test makes its own instance,
// built with its fakes, current the same way. Code that runs without either
// (a command-line check, a test that needs no fake) gets a default instance
// built on first use, which lives until the process ends.
#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class Current {
public:
    // The current instance. Callers keep the returned pointer while they use
    // it, so an instance that stops being current is destroyed only after its
    // last user lets go.
    static std::shared_ptr<T> get() {
        Slot& s = slot();
        std::lock_guard lk(s.mu);
        if (!s.instance) s.instance = std::make_shared<T>();
        return s.instance;
    }

    // Makes an instance current for the guard's lifetime; the one current
    // before comes back afterwards.
    class Use {
    public:
        explicit Use(std::shared_ptr<T> instance) {
            Slot& s = slot();
            std::lock_guard lk(s.mu);
            previous_ = std::exchange(s.instance, std::move(instance));
        }
        ~Use() {
            std::shared_ptr<T> leaving;
            Slot& s = slot();
            std::lock_guard lk(s.mu);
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
    };
    // Never destroyed: background work may reach it while the process exits.
    static Slot& slot() {
        static Slot* s = new Slot();
        return *s;
    }
};

}  // namespace common
