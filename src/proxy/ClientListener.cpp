#include "proxy/ClientListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "proxy/ClientDescriptor.h"
#include "proxy/ClientOperations.h"
#include "proxy/MessageFraming.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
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

// The outcome of one wait on a connection socket, in the order the checks are made.
enum class Readiness { Timeout, Failure, Exception, NotReadable, Readable };

Readiness waitForData(int socket) {
    pollfd entry{socket, POLLIN | POLLPRI, 0};
    const int rc = poll(&entry, 1, kWaitMs);
    if (rc < 0) return errno == EINTR ? Readiness::Timeout : Readiness::Failure;
    if (rc == 0) return Readiness::Timeout;
    if (entry.revents & (POLLPRI | POLLNVAL)) return Readiness::Exception;
    // A peer that closed or reset shows as readable; the read then reports it.
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) return Readiness::Readable;
    return Readiness::NotReadable;
}

}  // namespace

ClientListener::ClientListener(const std::atomic<bool>& running, uint16_t port, bool reusePort)
    : running_(running), port_(port), reusePort_(reusePort) {}

ClientListener::~ClientListener() { join(); }

void ClientListener::start() { thread_ = std::thread([this] { serverThread(); }); }

void ClientListener::join() {
    if (thread_.joinable()) thread_.join();
}

uint16_t ClientListener::waitUntilListening(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return boundPort_ != 0; });
    return boundPort_;
}

size_t ClientListener::connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

bool ClientListener::endConnections(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Idle connections notice the cleared flag at their next wake-up; only a thread stuck
    // inside a half-sent message needs its socket shut down to come out of the read.
    const int grace = std::min(timeoutMs, 3 * kWaitMs);
    if (changed_.wait_for(lock, std::chrono::milliseconds(grace), [this] { return live_.empty(); })) return true;
    for (_tagClientInfo_t* info : live_) shutdown(info->descriptor->socket, SHUT_RD);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs - grace), [this] { return live_.empty(); });
}

void ClientListener::serverThread() {
    setThreadName("listener");
    while (running_.load()) {
        const int fd = openListeningSocket(port_, reusePort_);
        if (fd < 0) {
            pause(running_);
            continue;
        }
        globalLogger->d(kTag, "ready to accept clients");
        const uint16_t bound = localPort(fd);
        globalLogger->d(kTag, "listening on port %u", static_cast<unsigned>(bound));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            boundPort_ = bound;
        }
        changed_.notify_all();
        serveListeningSocket(fd);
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
    const int socket = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
        globalLogger->f(kTag, "error accepting request from client!");
        return false;
    }
    auto* info = new _tagClientInfo_t;
    globalLogger->d(kTag, "new client connected %p", static_cast<void*>(info));
    info->descriptor = new ClientDescriptor(socket);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.push_back(info);
    }
    std::thread([this, info] { clientThread(info); }).detach();
    return true;
}

void ClientListener::clientThread(_tagClientInfo_t* info) {
    setThreadName("client");
    ClientDescriptor* client = info->descriptor;
    void* id = info;
    globalLogger->d(kTag, "clientThread running for %p", id);
    client->addReference();

    while (running_.load() && !client->netError.load()) {
        // Too many of this client's messages are still waiting to be handled: the next one
        // stays in the socket for now.
        if (!client->waitForReadRoom(kWaitMs)) continue;
        const Readiness readiness = waitForData(client->socket);
        if (client->netError.load()) {
            globalLogger->e(kTag, "clientThread %p: existing netError, break", id);
            break;
        }
        if (readiness == Readiness::Timeout) continue;
        if (readiness == Readiness::Failure) {
            globalLogger->e(kTag, "clientThread %p: select() failure, break", id);
            client->netError.store(true);
            break;
        }
        if (readiness == Readiness::Exception) {
            globalLogger->e(kTag, "clientThread %p: socket exception, break", id);
            client->netError.store(true);
            break;
        }
        if (readiness == Readiness::NotReadable) {
            globalLogger->d(kTag, "clientThread %p: selectRc=%d but rfds not set - timeout", id, 1);
            continue;
        }
        MessageBuffer* buffer = getPooledBuffer();
        if (readSocketMessage(client->socket, buffer) == nullptr) {
            globalLogger->d(kTag, "clientThread %p: readSocketMessage failed, break", id);
            releasePooledBuffer(buffer);
            client->netError.store(true);
            break;
        }
        queueReadTask(client, buffer);
    }
    endConnection(info);
}

void ClientListener::endConnection(_tagClientInfo_t* info) {
    ClientDescriptor* client = info->descriptor;
    globalLogger->d(kTag, "clientThread ended for %p", static_cast<void*>(info));
    shutdown(client->socket, SHUT_RDWR);
    // Closed for good: late consumer output and queued creates are dropped from here on.
    client->netError.store(true);
    // Serialised with the handlers: read tasks queued before this run first, with the
    // pipeline still in place.
    if (TaskExecutor* executor = mainExecutor()) {
        executor->submitAndWait("clientThread", [client] { destroyClientPipeline(client); });
    }
    {
        // Leaving the list is this thread's last use of the listener.
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(std::find(live_.begin(), live_.end(), info));
        changed_.notify_all();
    }
    delete info;
    client->releaseReference();
}
