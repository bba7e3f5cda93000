#include "proxy/MetricsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/Utilities.h"

namespace {

constexpr int kTickMs = 250;
constexpr size_t kReadChunk = 2048;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::string plain(const char* text) { return std::string(text) + "\n"; }

HttpAnswer answer(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
    HttpAnswer result;
    result.status = status;
    result.contentType = std::move(type);
    result.body = std::move(body);
    return result;
}

std::string serialize(const HttpAnswer& result) {
    std::string out = "HTTP/1.1 " + std::to_string(result.status) + " " + reasonPhrase(result.status) + "\r\n";
    out += "Content-Type: " + result.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(result.body.size()) + "\r\n";
    if (result.status == 405) out += "Allow: GET, HEAD\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!result.head) out += result.body;
    return out;
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

}  // namespace

bool parseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& size) {
    std::memset(&address, 0, sizeof address);
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(port);
    if (number > 65535) return false;
    if (text[0] == '[') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(number));
        size = sizeof(sockaddr_in6);
        return true;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(number));
    size = sizeof(sockaddr_in);
    return true;
}

HttpAnswer answerRequest(const std::string& request, const std::string& notReady,
                         const std::function<std::string()>& metrics) {
    const size_t lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const size_t firstBlank = line.find(' ');
    const size_t secondBlank = firstBlank == std::string::npos ? std::string::npos : line.find(' ', firstBlank + 1);
    if (secondBlank == std::string::npos || line.find(' ', secondBlank + 1) != std::string::npos) {
        return answer(400, plain("bad request"));
    }
    const std::string method = line.substr(0, firstBlank);
    const std::string target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string version = line.substr(secondBlank + 1);
    if (!isToken(method) || target.empty() || version.rfind("HTTP/", 0) != 0) return answer(400, plain("bad request"));
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return answer(505, plain("HTTP/1.0 or HTTP/1.1 only"));
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/healthz" && path != "/metrics") return answer(404, plain("not found"));
    if (method != "GET" && method != "HEAD") return answer(405, plain("GET or HEAD only"));
    HttpAnswer result = path == "/healthz"
                            ? (notReady.empty() ? answer(200, plain("ok")) : answer(503, notReady + "\n"))
                            : answer(200, metrics(), "text/plain; version=0.0.4; charset=utf-8");
    result.head = method == "HEAD";
    return result;
}

// One scraper's connection: its request is read up to the blank line, then the whole
// answer is written as the socket takes it, and the connection closed.
class MetricsServer::Scraper final : public EventLoop::Handler {
public:
    Scraper(MetricsServer& server, int fd, uint64_t number)
        : server_(server), fd_(fd), startMs_(steadyMilliseconds()), number_(number) {}
    ~Scraper() { ::close(fd_); }
    int fd() const { return fd_; }
    int64_t startMs() const { return startMs_; }
    uint64_t number() const { return number_; }  // order of acceptance
    // Nothing received yet: a connection made only to hold a place.
    bool silent() const { return request_.empty() && !answering_; }

    void onEvents(uint32_t events) override {
        if (answered_) {
            if (!discardInput()) server_.close(this);
            return;
        }
        if (!answering_ && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            if (!readRequest()) return server_.close(this);
        }
        if (answering_ && !writeAnswer()) return server_.close(this);
    }

private:
    // False when the connection is to be closed now.
    bool readRequest() {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (got <= 0) return false;
            request_.append(chunk, static_cast<size_t>(got));
            const size_t end = request_.find("\r\n\r\n");
            if (end != std::string::npos && end + 4 <= server_.limits_.maxRequestBytes) {
                request_.resize(end + 4);
                prepare(answerRequest(request_, server_.notReady_(), server_.metrics_));
                return true;
            }
            if (request_.size() >= server_.limits_.maxRequestBytes) {
                prepare(answer(431, plain("request too large")));
                return true;
            }
        }
    }

    void prepare(const HttpAnswer& result) {
        response_ = serialize(result);
        answering_ = true;
        // Nothing more is read; the answer goes out as the socket drains.
        server_.loop_->change(fd_, EPOLLOUT, this);
    }

    // False when done (all sent) or failed: either way the connection closes.
    bool writeAnswer() {
        while (sent_ < response_.size()) {
            const ssize_t put = send(fd_, response_.data() + sent_, response_.size() - sent_, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (put <= 0) return false;
            sent_ += static_cast<size_t>(put);
        }
        // All of it is in the socket: shut the sending side so the scraper sees the end.
        // Closing now with unread request bytes (a body, say) would reset the connection
        // and could destroy the answer before the scraper reads it, so what still comes
        // is read and dropped until the scraper closes (or the time-out).
        shutdown(fd_, SHUT_WR);
        answered_ = true;
        server_.loop_->change(fd_, EPOLLIN, this);
        return discardInput();
    }

    // False once the scraper has closed its side (or the socket failed).
    bool discardInput() {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return got > 0;  // one chunk a turn: a scraper that keeps sending gets no more than its share
        }
    }

    MetricsServer& server_;
    const int fd_;
    const int64_t startMs_;
    const uint64_t number_;
    std::string request_;
    std::string response_;
    size_t sent_ = 0;
    bool answering_ = false;
    bool answered_ = false;  // all sent; waiting for the scraper to close
};

MetricsServer::MetricsServer(std::function<std::string()> notReady, std::function<std::string()> metrics,
                             Limits limits)
    : notReady_(std::move(notReady)), metrics_(std::move(metrics)), limits_(std::move(limits)) {}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const std::string& listen, std::string& error) {
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!parseListenAddress(listen, address, size)) {
        error = "not an address and port such as 127.0.0.1:9464 or [::1]:9464";
        return false;
    }
    listenFd_ = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.ss_family == AF_INET6) setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listenFd_, 64) != 0) {
        error = std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    loop_ = std::make_unique<EventLoop>("metrics", kTickMs, [this] {
        checkTimeouts();
        if (acceptPaused_ && loop_->watch(listenFd_, EPOLLIN, &acceptor_)) acceptPaused_ = false;
    });
    if (!loop_->start()) {
        error = "could not start its thread";
        loop_.reset();
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    const int fd = listenFd_;
    loop_->post([this, fd] { loop_->watch(fd, EPOLLIN, &acceptor_); });
    return true;
}

void MetricsServer::stop() {
    if (loop_) loop_->stop();  // joins the thread: the scrapers are this thread's from here on
    for (Scraper* scraper : scrapers_) delete scraper;
    scrapers_.clear();
    loop_.reset();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void MetricsServer::Acceptor::onEvents(uint32_t) { server_.acceptAll(); }

void MetricsServer::acceptAll() {
    // A bounded number per turn: connections that come back as fast as they are closed must
    // not keep the loop from the scrapers it has (whose ends free their places).
    for (size_t turn = 0; turn < limits_.maxScrapers + 1; ++turn) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (!SpareDescriptor::outOfDescriptors(errno)) return;  // none waiting (or a moment's want of memory)
            // Out of descriptors: the waiting connection is closed through the spare one, or,
            // with none to spare, accepting pauses for a tick rather than spin on a socket
            // that stays readable.
            if (spare_.shedOne(listenFd_)) continue;
            pauseAccepting();
            return;
        }
        IpAddress address;
        if (!limits_.allowed.empty() && (!addressOfPeer(peer, address) || !clientAllowed(limits_.allowed, address))) {
            ::close(fd);  // not one byte for a stranger
            continue;
        }
        if (scrapers_.size() >= limits_.maxScrapers && !evictSilent()) {
            ::close(fd);  // enough scrapers at once, each of them at work; this one tries again later
            continue;
        }
        auto* scraper = new Scraper(*this, fd, ++accepted_);
        if (!loop_->watch(fd, EPOLLIN, scraper)) {
            delete scraper;
            continue;
        }
        scrapers_.insert(scraper);
        // A probe sends its request with its connection: read it now, so that it is not
        // taken for a silent one by the next newcomer (this may answer and close it).
        scraper->onEvents(EPOLLIN);
    }
}

void MetricsServer::pauseAccepting() {
    loop_->forget(listenFd_);
    acceptPaused_ = true;
}

bool MetricsServer::evictSilent() {
    Scraper* oldest = nullptr;
    for (Scraper* scraper : scrapers_) {
        if (scraper->silent() && (oldest == nullptr || scraper->number() < oldest->number())) oldest = scraper;
    }
    if (oldest == nullptr) return false;
    close(oldest);
    return true;
}

void MetricsServer::close(Scraper* scraper) {
    loop_->forget(scraper->fd());
    scrapers_.erase(scraper);
    delete scraper;
}

void MetricsServer::checkTimeouts() {
    const int64_t now = steadyMilliseconds();
    std::vector<Scraper*> late;
    for (Scraper* scraper : scrapers_) {
        const int64_t age = now - scraper->startMs();
        if (age > limits_.requestTimeoutMs || (scraper->silent() && age > limits_.firstByteTimeoutMs))
            late.push_back(scraper);
    }
    for (Scraper* scraper : late) close(scraper);
}
