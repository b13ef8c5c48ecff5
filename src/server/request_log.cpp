// The request log line ("[HTTP] ...") and the crash reports ("[Recovery] ...")
// on the console, through the log's writer thread.
#include <chrono>

#include "common/text.hpp"
#include "logging/logger.hpp"
#include "server_impl.hpp"

namespace server {

namespace {

// Chooses the unit by size: 1500 ns prints as 1.500µs, 2500000 ns as 2.500ms. Above one minute the
// fraction is cut off, so 90.7 s prints as 90s, while exactly 60 s still prints as 60.000s.
std::string latencyText(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (d > std::chrono::minutes(1)) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
    if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

// Green for 2xx, white for 3xx, yellow for 4xx and red for the rest, 1xx included. The caller has
// to write the reset code after the coloured text.
const char* statusColor(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

}  // namespace

std::string clockText(const char* fmt) { return common::timeText(std::chrono::system_clock::now(), fmt); }

// No exception leaves this function, so a caller dealing with one fault does not meet a second one
// from formatting or printing.
void logRecovered(std::string_view what) {
    try {
        logging::PrintConsoleError(
            fmt::format("[Recovery] {} panic recovered:\n{}\n", clockText("%Y/%m/%d - %H:%M:%S"), what));
    } catch (...) {
        // Nothing left to report with; the request is answered all the same.
    }
}

void HttpServer::Impl::logRequest(int status, std::chrono::nanoseconds took, const std::string& ip,
                                  std::string_view method, std::string_view target) {
    // Both forms mask the target with loggedTarget before quoting it. The widths are minimums: a
    // long IPv6 address pushes the later columns right and is not cut.
    std::string line;
    if (colorLog) {
        line = fmt::format("[HTTP] {} |{} {} \x1b[0m| {:>13} | {:>15} |\x1b[97;44m {:<7} \x1b[0m {}\n",
                           clockText("%Y/%m/%d - %H:%M:%S"), statusColor(status), status, latencyText(took), ip,
                           method, common::quote(loggedTarget(target)));
    } else {
        line = fmt::format("[HTTP] {} | {} | {:>13} | {:>15} | {:<7} {}\n", clockText("%Y/%m/%d - %H:%M:%S"), status,
                           latencyText(took), ip, method, common::quote(loggedTarget(target)));
    }
    if (opt.requestLogWriter) opt.requestLogWriter(line);
    else logging::PrintRequestLine(std::move(line));
}

}  // namespace server
