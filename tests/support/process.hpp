#pragma once
// Runs the service binary as a child process with a chosen environment and
// working directory; its standard output and error go to a file the test
// can read.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ServiceProcess {
public:
    // env: variables to set (on top of the test's own environment, minus
    // anything in unset); args: command-line arguments; stdoutFd: where the
    // standard output goes instead of the file (standard error still does).
    ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset = {}, const std::string& workdir = "",
                   const std::vector<std::string>& args = {}, int stdoutFd = -1);
    ~ServiceProcess();

    // Waits until the output contains text; false on time-out or exit.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string output() const;
    void signal(int sig);
    // Waits for the exit; nullopt on time-out. Exit status otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(40));
    // The port from the "Listening and serving HTTP on ... (port N)" line.
    unsigned short port();
    // The ops listener's port from the "... (ops port N)" line; 0 when none.
    unsigned short opsPort();

private:
    unsigned short portAfter(const std::string& label);
    int pid_ = -1;
    std::string outPath_;
    std::optional<int> status_;
};

// The service binary from VELKARO_TEST_BINARY, empty when unset.
std::string serviceBinary();

}  // namespace testsupport
