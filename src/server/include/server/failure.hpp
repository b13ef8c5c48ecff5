#pragma once
// How a handler says that it cannot give its normal answer. It returns an
// Outcome: success when it has answered (or, as middleware, lets the chain go
// on), or a Failure carrying the status, the log line and, for client errors
// that explain themselves, the {"error": message} body. answer() is the one
// place that writes the log line and the failure's answer.
//
//   server::Outcome listCodes(server::Context& c) {
//       auto codes = listCodes_DB();
//       if (!codes) return server::fail(500, "Error listing codes. Error {}\n", codes.error());
//       c.json(200, toJson(*codes));
//       return {};
//   }
//   void ListCodes_HTTP(server::Context& c) { server::answer(c, listCodes(c)); }
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "logging/logger.hpp"
#include "server/context.hpp"

namespace server {

struct Failure {
    int status = 500;
    std::string logLine;  // written as it is; empty: nothing is logged
    std::string body;     // a JSON body; empty: a bare status
};

using Outcome = std::expected<void, Failure>;

// Logs the formatted line, answers with a bare status.
template <class... Args>
std::unexpected<Failure> fail(int status, fmt::format_string<Args...> logLine, Args&&... args) {
    return std::unexpected(Failure{status, fmt::format(logLine, std::forward<Args>(args)...), {}});
}

// A bare status and no log line (a refused client, a limit reached).
inline std::unexpected<Failure> refuse(int status) { return std::unexpected(Failure{status, {}, {}}); }

// {"error": message} with the status, after the log line when one is given.
inline std::unexpected<Failure> failJSON(int status, std::string_view message, std::string logLine = {}) {
    common::JsonWriter w;
    w.beginObject().field("error", message).endObject();
    return std::unexpected(Failure{status, std::move(logLine), w.take()});
}

// Writes a failure's log line and answer and ends the chain. A success has
// answered already (or lets the chain go on).
inline void answer(Context& c, Outcome outcome) {
    if (outcome) return;
    Failure& f = outcome.error();
    if (!f.logLine.empty()) logging::Print(f.logLine);
    if (f.body.empty()) c.abortWithStatus(f.status);
    else c.abortWithJSON(f.status, std::move(f.body));
}

}  // namespace server
