// The monitoring endpoint: a small HTTP/1.1 responder on its own event loop that answers
// GET /healthz (200 while the daemon accepts clients, 503 with the reason otherwise) and GET
// /metrics (the registry in the Prometheus text format), one request per connection. It
// never blocks and never touches client service: sockets are non-blocking, a request is at
// most a few KB, and peers outside the allowed ranges are closed before a byte is read. A
// scraper must send its first byte soon and its whole request within the time-out; when the
// scrapers at once reach the cap, the oldest that has sent nothing gives way to the newcomer,
// so silent connections cannot keep a health probe out. Out of descriptors, it sheds the
// waiting connection through a spare one, or pauses, instead of spinning. Created, started
// and stopped by the process entry's thread; everything else runs on the responder's own
// loop thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "proxy/ClientAddresses.h"
#include "proxy/SpareDescriptor.h"
#include "shared/EventLoop.h"

// "host:port" with a numeric IPv4 host ("127.0.0.1:9464", "0.0.0.0:9464") or an IPv6 host
// in brackets ("[::1]:9464"); port 0 picks a free one. False when the text is not such an
// address.
bool parseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& size);

// What the responder answers for one request (the request's bytes up to the blank line).
// notReady: why the daemon does not take clients now, empty when it does. Exposed for
// tests; status 0 never occurs.
struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
    bool head = false;  // HEAD: headers only
};
HttpAnswer answerRequest(const std::string& request, const std::string& notReady,
                         const std::function<std::string()>& metrics);

class MetricsServer {
public:
    struct Limits {
        int requestTimeoutMs = 5000;    // from accepting a scraper to its response sent
        int firstByteTimeoutMs = 1000;  // from accepting a scraper to its first byte
        size_t maxScrapers = 16;        // connections served at once
        size_t maxRequestBytes = 8192;
        std::vector<ClientRange> allowed;  // peers let in; empty: everyone
    };

    // notReady: why the daemon does not take clients now, empty when it does; metrics: the
    // body of /metrics. Both are called on the responder's thread.
    MetricsServer(std::function<std::string()> notReady, std::function<std::string()> metrics, Limits limits);
    MetricsServer(std::function<std::string()> notReady, std::function<std::string()> metrics)
        : MetricsServer(std::move(notReady), std::move(metrics), Limits{}) {}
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
    // Loop: a scraper is closed; the oldest one that has sent nothing, to make room.
    bool evictSilent();
    void close(Scraper* scraper);
    void checkTimeouts();
    // Loop: accepting pauses until the next tick (out of descriptors, none to spare).
    void pauseAccepting();

    const std::function<std::string()> notReady_;
    const std::function<std::string()> metrics_;
    const Limits limits_;
    Acceptor acceptor_{*this};
    std::unique_ptr<EventLoop> loop_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::unordered_set<Scraper*> scrapers_;  // loop thread only
    SpareDescriptor spare_;                  // loop thread only (after start)
    bool acceptPaused_ = false;              // loop thread only
    uint64_t accepted_ = 0;                  // loop thread only: scrapers taken so far
};
