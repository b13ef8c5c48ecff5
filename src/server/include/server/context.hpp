#pragma once
// What a handler sees of one HTTP request: the request, the answer being
// built, and the position in the handler chain. Free of the HTTP stack's
// headers so that handler packages compile fast.
//
// Chain semantics: handlers run in order. A handler that calls next() runs
// the rest of the chain inside its own call; a handler that aborts ends the
// chain (nothing behind it runs); a handler that does neither lets the next
// one run when it returns.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace server {

class Context {
public:
    virtual ~Context() = default;

    // Request.
    virtual std::string_view method() const = 0;
    virtual std::string_view path() const = 0;          // without the query
    virtual std::string_view target() const = 0;        // path with query, as sent
    virtual std::string_view body() const = 0;
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;
    // The first value of a query parameter; nullopt when absent.
    virtual std::optional<std::string> query(std::string_view key) const = 0;
    // A path parameter (":name" segment); empty when the route has none.
    virtual std::string param(std::string_view name) const = 0;
    // A form field from the body only (url-encoded or multipart).
    virtual std::optional<std::string> postForm(std::string_view key) const = 0;
    // The client address (trusted proxies applied).
    virtual const std::string& clientIP() const = 0;

    // Answer.
    virtual void setHeader(std::string_view name, std::string_view value) = 0;
    // Writes status, content type and body. The chain goes on unless aborted.
    virtual void respond(int status, std::string_view contentType, std::string body) = 0;
    void json(int status, std::string body) { respond(status, "application/json; charset=utf-8", std::move(body)); }
    // Ends the chain with this status and an empty body (no content type).
    virtual void abortWithStatus(int status) = 0;
    // Ends the chain with this status and a JSON body.
    void abortWithJSON(int status, std::string body) {
        json(status, std::move(body));
        abort();
    }
    // Ends the chain, keeping what was written.
    virtual void abort() = 0;
    virtual bool isAborted() const = 0;
    virtual int status() const = 0;

    // Runs the remaining handlers of the chain now.
    virtual void next() = 0;

    // Values a handler leaves for the ones after it in the same request
    // (the admin check names the staff member this way).
    void setValue(std::string_view key, std::string value) {
        for (auto& [k, v] : values_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        values_.emplace_back(std::string(key), std::move(value));
    }
    std::optional<std::string_view> value(std::string_view key) const {
        for (const auto& [k, v] : values_) {
            if (k == key) return v;
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

using Handler = std::function<void(Context&)>;

// What a handler that finishes later is given.
struct Continuation {
    // Runs a function where it may block (a worker thread).
    std::function<void(std::function<void()>)> offload;
    // Called once when the handler has finished, with the fault that ended
    // it if any, from any thread; the chain then goes on unless the context
    // was aborted.
    std::function<void(std::exception_ptr)> done;
};
// Runs f, then calls done with the fault that ended it, or with none.
template <class F>
void runThenDone(const std::function<void(std::exception_ptr)>& done, F&& f) {
    try {
        f();
    } catch (...) {
        return done(std::current_exception());
    }
    done(nullptr);
}

// A handler that starts on a thread that must not block (the connection's
// I/O thread) and finishes later; it does what its blocking form does. One
// that throws fails the request with a 500, but only once nothing holds its
// continuation any more: a callback it registered before it threw runs
// first, and may still write into the request.
using AsyncHandler = std::function<void(Context&, Continuation)>;

// One handler of a chain: its blocking form, and, when it has one, the form
// that starts on the connection's I/O thread. The server runs the leading
// steps that have one there; from the first that has none, the rest of the
// chain runs on a worker (blocking forms). A step with a starting form must
// not call next().
struct Step {
    template <class F>
        requires std::is_invocable_v<F&, Context&>
    Step(F run) : run(std::move(run)) {}
    Step(Handler run, AsyncHandler start) : run(std::move(run)), start(std::move(start)) {}

    Handler run;
    AsyncHandler start;
};
using HandlerChain = std::vector<Step>;

// A step that blocks only sometimes: it runs on the I/O thread when
// wontBlock() says so at its start, else on a worker.
inline Step nonBlockingWhen(std::function<bool()> wontBlock, Handler h) {
    AsyncHandler start = [wontBlock = std::move(wontBlock), h](Context& c, Continuation k) {
        if (wontBlock()) return runThenDone(k.done, [&] { h(c); });
        k.offload([&c, h, done = std::move(k.done)] { runThenDone(done, [&] { h(c); }); });
    };
    return Step(std::move(h), std::move(start));
}
// A step that never blocks: it runs on the I/O thread as it is.
inline Step nonBlocking(Handler h) {
    return nonBlockingWhen([] { return true; }, std::move(h));
}

}  // namespace server
