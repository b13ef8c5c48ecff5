/*
 * Fills a ProcessStats from the running process's entries under /proc and from its resource limit.
 * The parts are read one after another, and a stat file that does not open does not stop the
 * counting of descriptors or the query of the limit. The start time joins two sources, the ticks
 * since boot in /proc/self/stat and the boot time in /proc/stat.
 */
#include "process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace metrics {
namespace {

// The system's boot time, seconds since the epoch ("btime" in /proc/stat).
double bootTime() {
    std::ifstream f("/proc/stat");
    std::string key;
    double value = 0;
    while (f >> key) {
        if (key == "btime" && (f >> value)) return value;
        // Dropping the rest of the line makes the next word read the first one of a line, where
        // the keys stand.
        f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

}  // namespace

ProcessStats readProcessStats() {
    ProcessStats s;
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    if (std::ifstream f("/proc/self/stat"); f) {
        std::string line;
        std::getline(f, line);
        // The command name (field 2) is in parentheses and may hold blanks;
        // the fields after it start with the state (field 3).
        auto close = line.rfind(')');
        if (close != std::string::npos && ticks > 0) {
            // close + 2 steps over the parenthesis and the blank behind it, so the first word read
            // is field 3, where n starts.
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            double utime = 0, stime = 0, start = 0, rss = 0;
            for (int n = 3; rest >> field; ++n) {
                if (n == 14) utime = std::stod(field);
                else if (n == 15) stime = std::stod(field);
                else if (n == 22) start = std::stod(field);
                else if (n == 24) {
                    rss = std::stod(field);
                    break;
                }
            }
            s.cpuSeconds = (utime + stime) / ticks;
            s.residentBytes = rss * pageSize;
            // The boot time is read once and kept for later calls. With 100 ticks per second, a
            // start of 250000 lies 2500 seconds after boot.
            static const double boot = bootTime();
            s.startTimeSeconds = boot + start / ticks;
        }
    }
    std::error_code ec;
    // The error_code overloads report a failure in ec instead of throwing; the loop then ends with
    // the count so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        s.openFds += 1;
    }
    if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) s.maxFds = static_cast<double>(rl.rlim_cur);
    return s;
}

}  // namespace metrics
