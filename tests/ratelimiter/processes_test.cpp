// Two copies of the service on one Redis cluster count one client together
// and leak its bucket once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using rltest::Admin;

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of GET path, or -1 when no answer came.
int statusOf(int port, const std::string& path) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return -1;
    return std::stoi(got.substr(9, 3));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One running copy of the service; stopped when it goes.
class Service {
public:
    Service(const std::string& binary, const std::string& dir, int port, const std::string& clusterAddrs)
        : port_(port), log_(dir + "/service-" + std::to_string(port) + ".log") {
        // The test's own settings stay out: no database, no single Redis,
        // no trusted proxies, no .env (the working directory is empty).
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            std::string_view name = v.substr(0, v.find('='));
            if (name.starts_with("BRAMLOT_") || name.starts_with("redis") || name == "skipTLS" || name == "port" ||
                name == "logToConsoleOnly" || name == "TRUSTED_PROXIES")
                continue;
            env.emplace_back(v);
        }
        env.push_back("port=127.0.0.1:" + std::to_string(port));
        env.push_back("redisClusterAddrs=" + clusterAddrs);
        env.push_back("skipTLS=true");
        env.push_back("logToConsoleOnly=true");
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = binary;
        char* argv[] = {bin.data(), nullptr};

        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool waitReady() {
        for (int i = 0; i < 100; ++i) {
            int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    int get(const std::string& path) const { return statusOf(port_, path); }
    std::string log() const { return readFile(log_); }

private:
    int port_;
    std::string log_;
    pid_t pid_ = -1;
};

// Runs a command on the cluster node that owns its key.
std::string onCluster(const std::vector<std::string>& nodes, const std::vector<std::string>& args) {
    std::string last;
    for (const auto& n : nodes) {
        Admin a(n);
        if (!a.ok()) continue;
        last = a.run(args);
        if (!last.starts_with("(error) MOVED")) return last;
    }
    return last;
}

TEST(ServiceCopies, ShareTheGlobalBucketAndLeakItOnce) {
    const std::string binary = envOr("VELKARO_TEST_BINARY");
    const std::string cluster = envOr("VELKARO_TEST_REDIS_CLUSTER_ADDRS");
    if (binary.empty() || cluster.empty())
        GTEST_SKIP() << "VELKARO_TEST_BINARY and VELKARO_TEST_REDIS_CLUSTER_ADDRS are set by scripts/test.sh";
    std::vector<std::string> nodes;
    for (size_t start = 0;;) {
        size_t semi = cluster.find(';', start);
        nodes.push_back(cluster.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }

    // Requests come from 127.0.0.1; its bucket starts empty, the settings
    // are the defaults.
    rltest::Keys k("global", "127.0.0.1");
    for (const auto& key : {k.content, k.lastLeak, k.lock}) onCluster(nodes, {"DEL", key});
    onCluster(nodes, {"SET", rltest::limitKey("global"), "20"});
    onCluster(nodes, {"SET", rltest::rpsKey("global"), "2"});

    char dirTemplate[] = "/tmp/velkaro-rl-copies.XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    struct RemoveDir {
        std::string path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } removeDir{dir};
    Service a(binary, dir, freePort(), cluster);
    Service b(binary, dir, freePort(), cluster);
    ASSERT_TRUE(a.waitReady()) << a.log();
    ASSERT_TRUE(b.waitReady()) << b.log();

    // A burst of 25 alternating between the copies: 20 pass in total.
    int passed = 0, refused = 0;
    for (int i = 0; i < 25; ++i) {
        int status = (i % 2 == 0 ? a : b).get("/ratelimit-probe");
        if (status == 429) ++refused;
        else if (status == 404) ++passed;  // no such route: passed the limit
        else ADD_FAILURE() << "request " << i + 1 << " answered " << status;
    }
    EXPECT_EQ(passed, 20);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(onCluster(nodes, {"GET", k.content}), "25");

    // Over 2 seconds later both copies' records are due; of two requests in
    // the same second only one leaks, the other meets the lock.
    std::this_thread::sleep_for(2300ms);
    a.get("/ratelimit-probe");
    b.get("/ratelimit-probe");
    const std::string lockLine = "Error leaking bucket. Error failed to get lock. Someone else is leaking this bucket";
    size_t lockErrors = 0;
    for (int i = 0; i < 40; ++i) {  // the log lines may trail the answers a little
        lockErrors = occurrences(a.log(), lockLine) + occurrences(b.log(), lockLine);
        if (lockErrors > 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(lockErrors, 1u) << a.log() << b.log();
    EXPECT_NE(onCluster(nodes, {"GET", k.lastLeak}), "(nil)");
    double content = std::stod(onCluster(nodes, {"GET", k.content}));
    EXPECT_LT(content, 27 - 4.6);  // 2.3 s and more at 2 per second poured out
    EXPECT_GE(content, 0);
    EXPECT_EQ(occurrences(a.log() + b.log(), "less then 0"), 0u);
}

}  // namespace
