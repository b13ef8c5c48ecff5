#pragma once
// Private to the metrics package: the process's own figures, read from
// /proc (Linux) when the metrics are rendered.

namespace metrics {

struct ProcessStats {
    double cpuSeconds = 0;        // user and system time
    double residentBytes = 0;
    double openFds = 0;
    double maxFds = 0;            // the soft limit of open files
    double startTimeSeconds = 0;  // since the Unix epoch
};

// What cannot be read stays 0.
ProcessStats readProcessStats();

}  // namespace metrics
