// The real daemon as a system service: lines for the journal and the notices for the service
// manager, the exit status of a start that cannot get its threads, the health endpoint's
// reasons and who may reach it, a log output nobody reads, and a descriptor limit reached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OperationsSupport.h"
#include "support/WireClient.h"

using namespace testsupport;
using nlohmann::json;

extern char** environ;

namespace {

constexpr int kExitWaitMs = 10000;

bool exitedWith(const std::optional<int>& status, int code) {
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::unique_ptr<ChildProcess> startDaemon(TempDir& dir, const json& configuration, std::vector<std::string> environment,
                                          const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = wrapper;
    args.push_back(VQXGATED_PATH);
    args.push_back(dir.write("daemon.json", configuration.dump()));
    const std::string program = args.front();
    args.erase(args.begin());
    environment.push_back("VQXGATED_LOG_USE_COLORS=n");
    return std::make_unique<ChildProcess>(program, args, environment);
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        reader_ = std::thread([this] {
            char datagram[4096];
            for (;;) {
                const ssize_t got = recv(fd_, datagram, sizeof datagram, 0);
                if (got < 0 || stop_.load()) return;
                std::lock_guard<std::mutex> lock(mutex_);
                notices_.emplace_back(datagram, static_cast<size_t>(got));
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
    }
    bool bound() const { return bound_; }
    // The notices received so far that hold text, in order.
    std::vector<std::string> with(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const auto& notice : notices_)
            if (notice.find(text) != std::string::npos) found.push_back(notice);
        return found;
    }
    bool waitFor(const std::string& text, int timeoutMs) {
        return eventually([&] { return !with(text).empty(); }, timeoutMs);
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> notices_;
    std::thread reader_;
};

// Under the journal each log line starts with its priority (banner lines, written before the
// logger, carry none and go in at the journal's default); the service manager hears of
// readiness once the port is bound, of life while the main loop runs, and of the stop; a
// stop by signal names the signal.
TEST(Service, JournalLinesAndServiceManagerNotices) {
    TempDir dir;
    NotifySocket notify(dir.path("notify"));
    ASSERT_TRUE(notify.bound());
    json configuration = daemonConfiguration("http://127.0.0.1:1");
    auto daemon = startDaemon(dir, configuration,
                              {"VQXGATED_LOG_JOURNAL=y", "VQXGATED_LOG_LEVEL=4", "NOTIFY_SOCKET=" + dir.path("notify"),
                               "WATCHDOG_USEC=2000000"});
    auto line = daemon->waitForLine("listening on port ", 15000);
    ASSERT_TRUE(line.has_value()) << daemon->output();
    const uint16_t port = portAfter(*line, "listening on port ");
    EXPECT_TRUE(notify.waitFor("READY=1", 5000));
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 5000)) << "the keep-alive comes at half the watchdog's time";
    {
        WireClient client(port);
        ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, std::string("ping")));
        ASSERT_TRUE(daemon->waitForLine("has no pipeline to push to").has_value());
    }
    daemon->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->waitExit(kExitWaitMs), 0)) << daemon->output();
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 1000));

    const std::map<char, std::string> priorities{{'F', "<2>"}, {'E', "<3>"}, {'W', "<4>"}, {'I', "<6>"}, {'D', "<7>"}};
    const std::regex logLine(R"((<[0-9]>)?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[^\]]+\] ([FEWID])/.*)");
    size_t logged = 0;
    for (const std::string& text : daemon->lines()) {
        std::smatch match;
        if (!std::regex_match(text, match, logLine)) continue;
        ++logged;
        EXPECT_EQ(match[1].str(), priorities.at(match[2].str()[0])) << text;
    }
    EXPECT_GT(logged, 5u);
    EXPECT_TRUE(daemon->hasLine("<4>")) << "the warning the client caused";
    EXPECT_TRUE(daemon->hasLine("I/T1: SIGTERM received: stopping")) << daemon->output();
}

// A daemon that cannot start its main executor, its event threads or its listener says so in
// one fatal line and exits 1, so that a service manager restarting "on failure" restarts it.
// The daemon runs as an otherwise unused user with exactly that many threads allowed.
TEST(Service, AStartWithoutItsThreadsFailsWithOneFatalLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "setpriv or prlimit missing";
    // A user of its own, so that no other process counts against its thread limit.
    const std::string user = std::to_string(61000 + getpid() % 3000);
    const std::vector<std::string> asUser{"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    {
        std::vector<std::string> args(asUser.begin() + 1, asUser.end());
        args.insert(args.end(), {"/usr/bin/test", "-x", VQXGATED_PATH});
        ChildProcess reach(asUser.front(), args);
        if (!exitedWith(reach.waitExit(5000), 0))
            GTEST_SKIP() << "the daemon's binary is out of reach of another user (a private folder)";
    }
    json configuration = daemonConfiguration("http://127.0.0.1:1");
    configuration["settings"]["networking"]["eventThreads"] = 1;
    configuration["settings"]["networking"]["teardownThreads"] = 1;
    struct Case {
        int threads;  // the process's own thread, the logger's, then each the start adds
        const char* fatal;
    } cases[] = {
        {2, "could not start the main executor thread"},
        {4, "could not start any event thread for clients"},
        {6, "could not start the listener thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatal);
        std::vector<std::string> wrapper = asUser;
        wrapper.push_back("/usr/bin/prlimit");
        wrapper.push_back("--nproc=" + std::to_string(c.threads) + ":" + std::to_string(c.threads));
        auto daemon = startDaemon(dir, configuration, {}, wrapper);
        EXPECT_TRUE(exitedWith(daemon->waitExit(kExitWaitMs), 1)) << daemon->output();
        size_t fatal = 0;
        for (const std::string& text : daemon->lines()) fatal += text.find("] F/T1: ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(fatal, 1u) << daemon->output();
        EXPECT_TRUE(daemon->hasLine(c.fatal)) << daemon->output();
    }
}

// /healthz says why the daemon does not take clients, /metrics carries the process figures
// under their usual names and the build, and the endpoint answers only the peers allowed.
TEST(Service, HealthSaysWhyAndMetricsKeepToTheirPeers) {
    TempDir dir;
    // The client port held by a socket that does not share it: the daemon retries its bind.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    json configuration = e2e::operationsConfiguration("http://127.0.0.1:1", 0);
    configuration["settings"]["networking"]["listenPort"] = ntohs(address.sin_port);
    auto daemon = startDaemon(dir, configuration, {});
    const uint16_t metrics = e2e::metricsPort(*daemon);
    ASSERT_NE(metrics, 0) << daemon->output();
    HttpResult unbound;
    EXPECT_TRUE(eventually([&] {
        unbound = httpGet(metrics, "/healthz");
        return unbound.body != "starting\n";
    }, 10000));
    EXPECT_EQ(unbound.status, 503);
    EXPECT_EQ(unbound.body, "not listening: the client port is not bound (yet)\n");
    close(holder);
    EXPECT_TRUE(eventually([&] { return httpGet(metrics, "/healthz").status == 200; }, 10000)) << daemon->output();

    const std::string text = httpGet(metrics, "/metrics").body;
    for (const char* series : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                               "process_max_fds", "process_start_time_seconds"}) {
        EXPECT_TRUE(e2e::metricValue(text, series).has_value()) << series;
    }
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nvqxgated_build_info\{version="[0-9.]+",revision="[0-9a-f.]+"\} 1\n)")))
        << text;
    if (access("/usr/bin/promtool", X_OK) == 0) {
        const std::string file = dir.write("metrics.txt", text);
        ChildProcess check("/bin/sh", {"-c", "/usr/bin/promtool check metrics < " + file});
        EXPECT_TRUE(exitedWith(check.waitExit(kExitWaitMs), 0)) << check.output();
        EXPECT_EQ(check.output().find("ERROR"), std::string::npos) << check.output();
    }
    daemon->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->waitExit(kExitWaitMs), 0)) << daemon->output();

    // Its own ranges: loopback is not among them, so loopback gets no answer, while the
    // client port (whose ranges are not set) still serves it.
    configuration["settings"]["networking"]["listenPort"] = 0;
    configuration["settings"]["metrics"]["allowedClients"] = json::array({"10.0.0.0/8"});
    auto strict = startDaemon(dir, configuration, {"VQXGATED_LOG_LEVEL=4"});
    const uint16_t strictMetrics = e2e::metricsPort(*strict);
    ASSERT_NE(strictMetrics, 0) << strict->output();
    auto line = strict->waitForLine("listening on port ", 15000);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(httpGet(strictMetrics, "/healthz").status, 0);
    WireClient client(portAfter(*line, "listening on port "));
    ASSERT_TRUE(client.send(OP_PUSH_PIPELINE_TEXT, std::string("ping")));
    EXPECT_TRUE(strict->waitForLine("has no pipeline to push to").has_value());
    strict->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(strict->waitExit(kExitWaitMs), 0)) << strict->output();
}

// Standard output nobody reads (a stuck terminal or journal): a client that makes its event
// loop log a warning per message (audio without a pipeline) must not hold up a neighbour on
// the same loop, whose transcripts come on time.
TEST(Service, AStuckLogOutputDoesNotDelayANeighbourOnTheSameLoop) {
    TempDir dir;
    Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0);
    json configuration = daemonConfiguration(emulator.endpoint());
    const uint16_t port = testsupport::freeLoopbackPort();
    configuration["settings"]["networking"]["listenPort"] = port;
    configuration["settings"]["networking"]["eventThreads"] = 1;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::string program = VQXGATED_PATH;
    std::string path = dir.write("daemon.json", configuration.dump());
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    const auto reap = [&](int timeoutMs) -> std::optional<int> {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return WireClient(port).ok(); }, 15000));

    // Audio messages with no pipeline to take them: a warning each, far more than the log
    // queue holds. Sent aside: a loop that waits for the log stops reading them.
    WireClient noisy(port);
    std::thread flood([&] {
        for (int i = 0; i < 20000; ++i)
            if (!noisy.pushPcm(std::string())) break;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WireClient neighbour(port);
    ASSERT_TRUE(neighbour.create({{"source", "en-US"}, {"targets", json::array()}}));
    neighbour.startAudio(true, 200);
    const auto started = std::chrono::steady_clock::now();
    bool final = false;
    while (!final && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        auto message = neighbour.receiveResult(500);
        final = message && message->data.find("\"stage\":\"final\"") != std::string::npos;
    }
    EXPECT_TRUE(final) << "the neighbour got no final transcript within 30 s";
    neighbour.hangUp();
    noisy.hangUp();
    flood.join();
    // Once the output goes away the daemon stops as usual.
    close(output[0]);
    kill(pid, SIGTERM);
    const auto status = reap(kExitWaitMs);
    if (!status) kill(pid, SIGKILL), reap(kExitWaitMs);
    EXPECT_TRUE(exitedWith(status, 0));
}

// CPU seconds the process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string value; fields >> value;) field.push_back(value);
    if (field.size() < 13) return -1;
    return (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With every descriptor in use, neither listener spins on a connection it cannot take: each
// waiting client (and health probe) is closed at once, and once descriptors are free again
// both serve as before.
TEST(Service, OutOfDescriptorsTheListenersBackOffAndRecover) {
    // A sanitizer's runtime takes descriptors and CPU of its own: the limit and the figure
    // are measured on the plain build, as the capacity tests do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "descriptor limits and CPU are measured on the plain build, not under a sanitizer";
#endif
    TempDir dir;
    json configuration = e2e::operationsConfiguration("http://127.0.0.1:1", 0);
    configuration["settings"]["networking"]["eventThreads"] = 1;
    auto daemon = startDaemon(dir, configuration, {"VQXGATED_LOG_LEVEL=4"}, {"/usr/bin/prlimit", "--nofile=64:64"});
    const uint16_t metrics = e2e::metricsPort(*daemon);
    auto line = daemon->waitForLine("listening on port ", 15000);
    ASSERT_TRUE(line.has_value() && metrics != 0) << daemon->output();
    const uint16_t port = portAfter(*line, "listening on port ");
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& text : daemon->lines()) {
            const size_t at = text.find(" [");
            if (at != std::string::npos && text.find("listening on port ") != std::string::npos)
                pid = std::atoi(text.c_str() + at + 2);
        }
        return pid > 0;
    }, 5000));

    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<WireClient>(port));
    ASSERT_TRUE(daemon->waitForLine("out of descriptors", 10000).has_value()) << daemon->output();
    // Connections keep coming while none is free: each is closed, nothing spins.
    const double before = cpuSeconds(pid);
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        WireClient extra(port);
        EXPECT_TRUE(extra.waitClosed(2000));
        const int probe = connectLoopback(metrics);
        if (probe >= 0) {
            pollfd entry{probe, POLLIN, 0};
            EXPECT_EQ(poll(&entry, 1, 2000), 1) << "a probe is answered or closed, never left hanging";
            close(probe);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double used = cpuSeconds(pid) - before;
    EXPECT_LT(used, 0.5) << "CPU seconds in 3 s while out of descriptors";
    ::testing::Test::RecordProperty("cpuSecondsOutOfDescriptors", std::to_string(used));

    clients.clear();
    EXPECT_TRUE(eventually([&] { return httpGet(metrics, "/healthz").status == 200; }, 10000));
    WireClient later(port);
    ASSERT_TRUE(later.send(OP_PUSH_PIPELINE_TEXT, std::string("ping")));
    EXPECT_TRUE(daemon->waitForLine("has no pipeline to push to", 10000).has_value());
    EXPECT_TRUE(daemon->waitForLine("descriptors free again", 10000).has_value()) << daemon->output();
    daemon->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->waitExit(kExitWaitMs), 0)) << daemon->output();
}

}  // namespace
