// The health and metrics responder over real loopback sockets: what each request is
// answered, the listen addresses it takes, who may reach it, and that slow or silent
// scrapers, or too many at once, neither hold up other scrapers and probes nor stay
// connected past their time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/MetricsServer.h"
#include "support/Loopback.h"

namespace {

using testsupport::connectLoopback;

// Everything the server sends until it closes, or what came within timeoutMs.
std::string readAll(int fd, int timeoutMs = 3000) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// True when the server closes the connection within timeoutMs.
bool closedWithin(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return false;
    char scratch[256];
    return recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0;
}

std::string exchange(uint16_t port, const std::string& request) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

class MetricsServerTest : public ::testing::Test {
protected:
    void start(MetricsServer::Limits limits = {}) {
        server = std::make_unique<MetricsServer>(
            [this] { return healthy.load() ? std::string() : std::string("draining: no new clients"); },
            [] { return std::string("vqxgated_example_total 7\n"); }, limits);
        std::string error;
        ASSERT_TRUE(server->start("127.0.0.1:0", error)) << error;
        ASSERT_NE(server->port(), 0);
    }
    std::atomic<bool> healthy{true};
    std::unique_ptr<MetricsServer> server;
};

TEST_F(MetricsServerTest, AnswersEachRequest) {
    start();
    struct Case {
        const char* request;
        int status;
        const char* body;  // nullptr: not checked
    };
    const std::string huge = "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n";
    const std::string withBody = "POST /healthz HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'b');
    const std::vector<Case> cases{
        {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "vqxgated_example_total 7\n"},
        {"GET /metrics?name=x HTTP/1.0\r\n\r\n", 200, "vqxgated_example_total 7\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, ""},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, nullptr},
        {"DELETE /healthz HTTP/1.1\r\n\r\n", 405, nullptr},
        // A body the responder never reads must not cost the scraper its answer.
        {withBody.c_str(), 405, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 404, nullptr},
        {"GET /metricsx HTTP/1.1\r\n\r\n", 404, nullptr},
        {"GET /metrics HTTP/2.0\r\n\r\n", 505, nullptr},
        {"hello\r\n\r\n", 400, nullptr},
        {"GET  /metrics HTTP/1.1\r\n\r\n", 400, nullptr},
        {"get /metrics HTTP/1.1\r\n\r\n", 400, nullptr},
        {"GET /metrics FTP/1.1\r\n\r\n", 400, nullptr},
        {huge.c_str(), 431, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request).substr(0, 40));
        const std::string answer = exchange(server->port(), c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        if (c.body != nullptr) {
            EXPECT_EQ(bodyOf(answer), c.body);
        }
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        if (c.status == 405) {
            EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos);
        }
    }
    const std::string metrics = exchange(server->port(), "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(metrics.find("Content-Length: 25\r\n"), std::string::npos);
    // A request sent a byte at a time is read whole.
    const int fd = connectLoopback(server->port());
    for (const char c : std::string("GET /healthz HTTP/1.1\r\n\r\n")) send(fd, &c, 1, MSG_NOSIGNAL);
    EXPECT_EQ(statusOf(readAll(fd)), 200);
    close(fd);
}

TEST_F(MetricsServerTest, HealthFollowsTheDaemon) {
    start();
    EXPECT_EQ(statusOf(exchange(server->port(), "GET /healthz HTTP/1.1\r\n\r\n")), 200);
    healthy = false;
    const std::string draining = exchange(server->port(), "GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(draining), 503);
    EXPECT_EQ(bodyOf(draining), "draining: no new clients\n");
    EXPECT_EQ(statusOf(exchange(server->port(), "GET /metrics HTTP/1.1\r\n\r\n")), 200);  // still scraped
}

TEST_F(MetricsServerTest, SlowScrapersAreCutOffWithoutHoldingUpOthers) {
    MetricsServer::Limits limits;
    limits.requestTimeoutMs = 600;
    limits.maxScrapers = 3;
    start(limits);
    // One that sends half a request and one that sends nothing: both stay open for now...
    const int half = connectLoopback(server->port());
    send(half, "GET /met", 8, MSG_NOSIGNAL);
    const int silent = connectLoopback(server->port());
    // ...while another scraper is answered at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf(exchange(server->port(), "GET /metrics HTTP/1.1\r\n\r\n")), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    // Past the time-out both are closed without an answer.
    EXPECT_TRUE(closedWithin(half, 3000));
    EXPECT_TRUE(closedWithin(silent, 3000));
    close(half);
    close(silent);
}

// At the cap, a newcomer takes the place of the oldest scraper that has sent nothing; when
// every place is held by one at work, the newcomer is closed at once.
TEST_F(MetricsServerTest, ScrapersBeyondTheCapDisplaceSilentOnesOrAreClosed) {
    MetricsServer::Limits limits;
    limits.requestTimeoutMs = 3000;
    limits.firstByteTimeoutMs = 3000;
    limits.maxScrapers = 2;
    start(limits);
    const int silent = connectLoopback(server->port());
    const int working = connectLoopback(server->port());
    send(working, "GET /met", 8, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both taken by the responder
    EXPECT_EQ(statusOf(exchange(server->port(), "GET /healthz HTTP/1.1\r\n\r\n")), 200);
    EXPECT_TRUE(closedWithin(silent, 500));
    const int second = connectLoopback(server->port());
    send(second, "GET /met", 8, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int third = connectLoopback(server->port());
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closedWithin(third, 500));
    EXPECT_FALSE(closedWithin(working, 100));
    for (const int fd : {silent, working, second, third}) close(fd);
}

// Connections that send nothing and reconnect the moment they are closed, as many as the cap,
// must not keep a health probe out: each probe is answered, and in good time.
TEST_F(MetricsServerTest, SilentConnectionsThatReconnectDoNotStarveProbes) {
    MetricsServer::Limits limits;  // the daemon's own
    start(limits);
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (size_t i = 0; i < limits.maxScrapers; ++i) {
        holders.emplace_back([&] {
            while (!stop.load()) {
                const int fd = connectLoopback(server->port());
                if (fd < 0) continue;
                while (!stop.load() && !closedWithin(fd, 50)) {
                }
                close(fd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 20; ++i) {
        const auto before = std::chrono::steady_clock::now();
        const int status = statusOf(exchange(server->port(), "GET /healthz HTTP/1.1\r\n\r\n"));
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(status == 200 && took < std::chrono::seconds(2))
            << "probe " << i << ": status " << status << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    stop = true;
    for (auto& holder : holders) holder.join();
}

// Peers outside the allowed ranges are closed before a byte is read or written.
TEST_F(MetricsServerTest, OnlyAllowedPeersAreAnswered) {
    struct Case {
        const char* range;
        bool answered;
    } cases[] = {{"10.0.0.0/8", false}, {"127.0.0.0/8", true}, {"::1", false}, {"::ffff:127.0.0.1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        MetricsServer::Limits limits;
        ClientRange range;
        ASSERT_TRUE(parseClientRange(c.range, range));
        limits.allowed = {range};
        start(limits);
        const std::string answer = exchange(server->port(), "GET /metrics HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.answered ? 200 : 0) << answer;
        server.reset();
    }
}

TEST(MetricsListenAddress, ServesOverIpv6Loopback) {
    MetricsServer server([] { return std::string(); }, [] { return std::string(); });
    std::string error;
    if (!server.start("[::1]:0", error)) GTEST_SKIP() << "no IPv6 loopback here: " << error;
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(server.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /healthz HTTP/1.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(statusOf(readAll(fd)), 200);
    close(fd);
}

TEST(MetricsListenAddress, TakesNumericHostsWithPort) {
    struct Case {
        const char* text;
        bool ok;
        int family;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:9464", true, AF_INET}, {"0.0.0.0:0", true, AF_INET},   {"[::1]:9464", true, AF_INET6},
        {"[::]:9464", true, AF_INET6},     {"127.0.0.1", false, 0},        {"::1:9464", false, 0},
        {"[::1]9464", false, 0},           {"[::1]:", false, 0},           {"127.0.0.1:65536", false, 0},
        {"127.0.0.1:-1", false, 0},        {"localhost:9464", false, 0},   {":9464", false, 0},
        {"", false, 0},                    {"127.0.0.1:94x4", false, 0},   {"[127.0.0.1]:9464", false, 0},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        socklen_t size = 0;
        EXPECT_EQ(parseListenAddress(c.text, address, size), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address.ss_family, c.family) << c.text;
        }
    }
    // A refused address is reported, never bound.
    MetricsServer server([] { return std::string(); }, [] { return std::string(); });
    std::string error;
    EXPECT_FALSE(server.start("localhost:9464", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
