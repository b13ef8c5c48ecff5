/*
 * Starts a binary with fork and execve, sends its output to a file of its own and finds texts and
 * port numbers by rereading that file. status_ is set once waitpid has reaped the child; from then
 * on the pid is neither signalled nor waited for, since the system may give it to another process.
 */
#include "support/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/env.hpp"

namespace testsupport {

std::string serviceBinary() { return common::getEnv("VELKARO_TEST_BINARY"); }

ServiceProcess::ServiceProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& unset, const std::string& workdir,
                               const std::vector<std::string>& args, int stdoutFd) {
    static int counter = 0;
    // The pid separates test processes running at once, the counter the instances within one.
    outPath_ = "/tmp/velkaro-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log";
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Everything the child needs is made here: between fork and exec a
    // child of a threaded process may only make async-signal-safe calls (a
    // malloc, as setenv does, can wait forever for a lock that another
    // thread held at the fork).
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    // Removal comes before setting, so a name in both unset and env ends up set.
    for (const auto& name : unset) vars.erase(name);
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings of envText, so it is filled after envText has stopped growing;
    // a reallocation would leave the pointers dangling.
    for (auto& kv : envText) envp.push_back(kv.data());
    envp.push_back(nullptr);
    // Closed on exec, but the copies dup2 makes on 1 and 2 don't inherit that flag and stay open
    // in the service.
    int fd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(stdoutFd >= 0 ? stdoutFd : fd, 1);
        ::dup2(fd, 2);
        // The directory changes before execve, so a relative binary path is resolved from workdir.
        // A failure of either shows up as exit status 127.
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
}

ServiceProcess::~ServiceProcess() {
    // A child not yet reaped is killed and waited for, so that no zombie remains.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    ::unlink(outPath_.c_str());
}

std::string ServiceProcess::output() const {
    std::ifstream f(outPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        int st;
        // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives
        // 137.
        if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Looks once more after the exit, as the text may have been written between the check
        // above and the end of the process.
        if (status_) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ServiceProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

unsigned short ServiceProcess::port() { return portAfter("(port "); }

unsigned short ServiceProcess::opsPort() { return portAfter("(ops port "); }

// Returns 0 when the label doesn't appear in time. From "(port 8080)" strtoul reads 8080 and stops
// at the bracket. "(port " doesn't match inside "(ops port 9090)", so the two labels can't be
// confused.
unsigned short ServiceProcess::portAfter(const std::string& label) {
    if (!waitForOutput(label)) return 0;
    std::string out = output();
    size_t at = out.find(label) + label.size();
    return static_cast<unsigned short>(std::strtoul(out.c_str() + at, nullptr, 10));
}

}  // namespace testsupport
