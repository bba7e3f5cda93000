#include "proxy/ClientListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "shared/ILogger.h"
#include "shared/Utilities.h"

namespace {

constexpr const char* kTag = "T1";
constexpr int kWaitMs = 100;

void pause(const std::atomic<bool>& running) {
    // One second between attempts, cut short when the daemon stops.
    for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int openListeningSocket(uint16_t port, bool reusePort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        globalLogger->f(kTag, "error establishing the server socket");
        return -1;
    }
    const int one = 1;
    // SO_REUSEADDR only lets a restarted daemon bind while old connections linger in
    // TIME_WAIT. SO_REUSEPORT would let a second daemon share the port and silently take
    // half the clients, so it is set only when the configuration asks for it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        globalLogger->f(kTag, "error binding socket to local address");
        close(fd);
        return -2;
    }
    // A queue of 5 made a burst of connections (a telephony system reconnecting all its
    // calls) wait for the peers' SYN retransmissions, a second and more each; take the
    // system's limit instead.
    listen(fd, SOMAXCONN);
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

ClientListener::ClientListener(const std::atomic<bool>& running, const NetworkSettings& settings)
    : running_(running), port_(settings.listenPort), reusePort_(settings.reusePort), loops_(settings) {}

ClientListener::~ClientListener() {
    join();
    loops_.stop();
}

bool ClientListener::start() {
    if (!loops_.start()) {
        globalLogger->f(kTag, "could not start any event thread for clients");
        return false;
    }
    try {
        thread_ = std::thread([this] { serverThread(); });
    } catch (const std::system_error& error) {
        globalLogger->f(kTag, "could not start the listener thread: %s", error.what());
        return false;
    }
    return true;
}

void ClientListener::join() {
    if (thread_.joinable()) thread_.join();
}

uint16_t ClientListener::waitUntilListening(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return boundPort_ != 0; });
    return boundPort_;
}

bool ClientListener::endConnections(int timeoutMs) { return loops_.endConnections(timeoutMs); }

void ClientListener::serverThread() {
    setThreadName("listener");
    while (running_.load()) {
        const int fd = openListeningSocket(port_, reusePort_);
        if (fd < 0) {
            pause(running_);
            continue;
        }
        // Bound and listening: clients queue from now on, so health says so before the lines.
        listening_.store(true);
        globalLogger->d(kTag, "ready to accept clients");
        const uint16_t bound = localPort(fd);
        globalLogger->d(kTag, "listening on port %u", static_cast<unsigned>(bound));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boundPort_ = bound;
        }
        changed_.notify_all();
        serveListeningSocket(fd);
        listening_.store(false);
        close(fd);
        pause(running_);
    }
}

void ClientListener::serveListeningSocket(int listenSocket) {
    while (running_.load()) {
        pollfd entry{listenSocket, POLLIN | POLLPRI, 0};
        const int rc = poll(&entry, 1, kWaitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (rc == 0) continue;
        if (entry.revents & (POLLPRI | POLLERR | POLLNVAL)) return;
        if ((entry.revents & POLLIN) && !acceptOn(listenSocket)) return;
    }
}

bool ClientListener::acceptOn(int listenSocket) {
    const int socket = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
        // Out of descriptors or memory for a moment: the connection waits in the queue and
        // the listener tries again, as after any failed accept.
        globalLogger->f(kTag, "error accepting request from client!");
        return false;
    }
    loops_.adopt(socket);
    return true;
}
