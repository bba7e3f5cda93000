// The monitoring endpoint: a small HTTP/1.1 responder on its own event loop that answers
// GET /healthz (200 while the daemon accepts clients, 503 otherwise) and GET /metrics (the
// registry in the Prometheus text format), one request per connection. It never blocks and
// never touches client service: sockets are non-blocking, a request is at most a few KB,
// a scraper that does not finish within the time-out is closed, and beyond a handful of
// scrapers at once new ones are closed at once. Created, started and stopped by the process
// entry's thread; everything else runs on the responder's own loop thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "shared/EventLoop.h"

// "host:port" with a numeric IPv4 host ("127.0.0.1:9464", "0.0.0.0:9464") or an IPv6 host
// in brackets ("[::1]:9464"); port 0 picks a free one. False when the text is not such an
// address.
bool parseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& size);

// What the responder answers for one request (the request's bytes up to the blank line).
// Exposed for tests; status 0 never occurs.
struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
    bool head = false;  // HEAD: headers only
};
HttpAnswer answerRequest(const std::string& request, bool healthy, const std::function<std::string()>& metrics);

class MetricsServer {
public:
    struct Limits {
        int requestTimeoutMs = 5000;  // from accepting a scraper to its response sent
        size_t maxScrapers = 16;      // connections served at once
        size_t maxRequestBytes = 8192;
    };

    // healthy: whether the daemon accepts clients now; metrics: the body of /metrics. Both
    // are called on the responder's thread.
    MetricsServer(std::function<bool()> healthy, std::function<std::string()> metrics, Limits limits);
    MetricsServer(std::function<bool()> healthy, std::function<std::string()> metrics)
        : MetricsServer(std::move(healthy), std::move(metrics), Limits{}) {}
    ~MetricsServer();  // stop()
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds the address and starts the loop. False with a reason when either fails.
    bool start(const std::string& listen, std::string& error);
    // The bound port (after start).
    uint16_t port() const { return port_; }
    // Closes every scraper and the listening socket; joins the loop's thread.
    void stop();

private:
    class Scraper;
    class Acceptor : public EventLoop::Handler {
    public:
        explicit Acceptor(MetricsServer& server) : server_(server) {}
        void onEvents(uint32_t events) override;

    private:
        MetricsServer& server_;
    };

    void acceptAll();
    void close(Scraper* scraper);
    void checkTimeouts();

    const std::function<bool()> healthy_;
    const std::function<std::string()> metrics_;
    const Limits limits_;
    Acceptor acceptor_{*this};
    std::unique_ptr<EventLoop> loop_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::unordered_set<Scraper*> scrapers_;  // loop thread only
};
