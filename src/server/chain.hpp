#pragma once
// The handler chain of one request: handlers run in order; one that calls
// next() runs the rest inside its own call; after an abort nothing more
// runs. The server's request context and the tests' context both run their
// chains with it.
// Private to the HTTP layer.
#include <cstddef>
#include <vector>

#include "server/context.hpp"

namespace server {

class ChainRunner {
public:
    // The handlers are referenced, not copied: they must outlive the run.
    void add(const Step& s) { handlers_.push_back(&s.run); }
    void add(const HandlerChain& chain, size_t from = 0) {
        for (size_t i = from; i < chain.size(); ++i) handlers_.push_back(&chain[i].run);
    }
    void clear() {
        handlers_.clear();
        index_ = 0;
    }
    // Runs the handlers not yet run, until the context is aborted.
    void next(Context& c) {
        while (index_ < handlers_.size() && !c.isAborted()) {
            const Handler* h = handlers_[index_++];
            (*h)(c);
        }
    }

private:
    std::vector<const Handler*> handlers_;
    size_t index_ = 0;
};

}  // namespace server
