// The shared client counts its failed commands for the metrics. A missing
// key is an answer, not a failure.
#include "clients.hpp"
#include "metrics/metrics.hpp"

namespace redis::detail {
namespace {

// Hands the result back as it came, after adding one to the error metric when it holds an error of
// a kind other than RedisNil.
template <class R>
R counted(R r) {
    if (!r && !r.error().is(common::ErrorKind::RedisNil)) metrics::RedisError();
    return r;
}

// Owns the client it wraps and forwards to it, so callers get the same values and errors as
// without the counting.
class ErrorCountingClient final : public Client {
public:
    explicit ErrorCountingClient(std::unique_ptr<Client> c) : c_(std::move(c)) {}
    Result<std::string> Get(std::string_view key) override { return counted(c_->Get(key)); }
    Status Set(std::string_view key, std::string_view value) override { return counted(c_->Set(key, value)); }
    Result<bool> SetNX(std::string_view key, std::string_view value, std::chrono::seconds ttl) override {
        return counted(c_->SetNX(key, value, ttl));
    }
    Result<double> IncrByFloat(std::string_view key, double by) override { return counted(c_->IncrByFloat(key, by)); }
    Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override { return counted(c_->Expire(key, ttl)); }
    Result<bool> DelIfEquals(std::string_view key, std::string_view value) override {
        return counted(c_->DelIfEquals(key, value));
    }
    Status Ping() override { return counted(c_->Ping()); }
    BatchResults Exec(const Batch& batch) override {
        auto results = c_->Exec(batch);
        // Counted per command: five results with two failures and one RedisNil add two. counted
        // takes a copy, so results stays intact for the return.
        for (const auto& r : results) (void)counted(r);
        return results;
    }
    // Forwarded because the base class would answer false even when the wrapped client sends
    // without blocking.
    bool HasAsyncExec() const override { return c_->HasAsyncExec(); }
    void ExecAsync(const Batch& batch, BatchCallback done) override {
        c_->ExecAsync(batch, [done = std::move(done)](BatchResults results) {
            // Runs on whichever thread the wrapped client calls back on, and before done, which
            // takes the results away.
            for (const auto& r : results) (void)counted(r);
            done(std::move(results));
        });
    }

private:
    std::unique_ptr<Client> c_;
};

}  // namespace

// c must not be null: the commands dereference it unchecked.
std::unique_ptr<Client> countingErrors(std::unique_ptr<Client> c) {
    return std::make_unique<ErrorCountingClient>(std::move(c));
}

}  // namespace redis::detail
