#include "proxy/ClientListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <new>
#include <system_error>

#include "shared/ILogger.h"
#include "shared/Utilities.h"

namespace {

constexpr const char* kTag = "T1";
constexpr int kWaitMs = 100;
// A refused address is told once in this time, its other attempts counted.
constexpr int kRefusalIntervalSecs = 10;

void pause100ms(const std::atomic<bool>& running) {
    if (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void pause(const std::atomic<bool>& running) {
    // One second between attempts, cut short when the daemon stops.
    for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

IpAddress listenAddressOf(const NetworkSettings& settings) {
    IpAddress address;
    if (!parseIpAddress(settings.listenAddress, address)) parseIpAddress("0.0.0.0", address);
    return address;
}

// The socket, or -1 (no socket) or -2 (the bind failed, its errno in bindError).
int openListeningSocket(const IpAddress& host, uint16_t port, bool reusePort, int& bindError) {
    // Non-blocking: a connection gone between the wait and the accept must not hold the thread.
    const int fd = socket(host.v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    sockaddr_storage address{};
    socklen_t size = 0;
    if (host.v4) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, host.bytes.data() + 12, 4);
        v4.sin_port = htons(port);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, host.bytes.data(), 16);
        v6.sin6_port = htons(port);
        size = sizeof v6;
        // "::" serves IPv4 clients too (as ::ffff:a.b.c.d, which the IPv4 ranges of the access
        // list match), whatever the system's default for new sockets says.
        const int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        bindError = errno;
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
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    // The port sits at the same place in both families' addresses.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

void ClientListener::reportRefusals(bool all) {
    loops_.reportRefusals(steadyMilliseconds(), all);
    try {
        for (const auto& [address, more] : refusals_.due(all ? INT64_MAX : steadyMilliseconds())) {
            globalLogger->w(kTag, "refused %zu more clients from %s in %d s: not in settings.networking.allowedClients",
                            more, address.c_str(), kRefusalIntervalSecs);
        }
    } catch (const std::bad_alloc&) {
    }
}

ClientListener::ClientListener(const std::atomic<bool>& running, const NetworkSettings& settings)
    : running_(running),
      port_(settings.listenPort),
      address_(listenAddressOf(settings)),
      allowed_(settings.allowedClients),
      reusePort_(settings.reusePort),
      loops_(settings),
      refusals_(int64_t{kRefusalIntervalSecs} * 1000) {}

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
    UniqueMutexLock lock(mutex_);
    changed_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                      [this]() REQUIRES(mutex_) { return boundPort_ != 0; });
    return boundPort_;
}

bool ClientListener::endConnections(int timeoutMs) { return loops_.endConnections(timeoutMs); }

void ClientListener::serverThread() {
    setThreadName("listener");
    // Failed binds in a row: the first one is logged with its reason, the end of the
    // episode with the count, instead of a line every second.
    unsigned failedBinds = 0;
    const std::string shownAddress = addressText(address_);
    while (running_.load()) {
        int bindError = 0;
        const int fd = openListeningSocket(address_, port_, reusePort_, bindError);
        if (fd == -2 && failedBinds++ == 0) {
            globalLogger->e(kTag, "error binding socket to local address %s port %u: %s (trying again every second)",
                            shownAddress.c_str(), static_cast<unsigned>(port_), std::strerror(bindError));
        }
        if (fd < 0) {
            pause(running_);
            continue;
        }
        if (failedBinds > 0) {
            globalLogger->i(kTag, "bound %s port %u after %u failed attempts", shownAddress.c_str(),
                            static_cast<unsigned>(port_), failedBinds);
            failedBinds = 0;
        }
        // Bound and listening: clients queue from now on, so health says so before the lines.
        listening_.store(true);
        globalLogger->d(kTag, "ready to accept clients");
        const uint16_t bound = localPort(fd);
        globalLogger->d(kTag, "listening on port %u", static_cast<unsigned>(bound));
        {
            MutexLock lock(mutex_);
            boundPort_ = bound;
        }
        changed_.notify_all();
        serveListeningSocket(fd);
        listening_.store(false);
        close(fd);
        pause(running_);
    }
    reportRefusals(true);  // what was counted and not yet told
}

void ClientListener::serveListeningSocket(int listenSocket) {
    while (running_.load()) {
        reportRefusals();
        pollfd entry{listenSocket, POLLIN | POLLPRI, 0};
        const int rc = poll(&entry, 1, kWaitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (rc == 0) continue;
        if (entry.revents & (POLLPRI | POLLERR | POLLNVAL)) return;
        if ((entry.revents & POLLIN) && !acceptOn(listenSocket)) return;
    }
}

void ClientListener::shedForWantOfDescriptors(int listenSocket, int error) {
    if (shedClients_ == 0) {
        globalLogger->f(kTag, "error accepting request from client!");
        globalLogger->e(kTag, "out of descriptors (%s): new clients are closed at once until some are free "
                        "(see settings.networking.maxConnections and the descriptor limit)", std::strerror(error));
    }
    // The waiting client is closed through the spare descriptor, so that its connection
    // does not wake the listener again and again; without a spare the listener pauses.
    if (spare_.shedOne(listenSocket)) {
        ++shedClients_;
        return;
    }
    shedClients_ = std::max<size_t>(shedClients_, 1);
    pause100ms(running_);
}

bool ClientListener::acceptOn(int listenSocket) {
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    const int socket =
        accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return true;
        if (SpareDescriptor::outOfDescriptors(error)) {
            shedForWantOfDescriptors(listenSocket, error);
            return true;
        }
        // Out of memory for a moment: the connection waits in the queue and the listener
        // tries again on a new socket.
        globalLogger->f(kTag, "error accepting request from client!");
        return false;
    }
    if (shedClients_ > 0) {
        globalLogger->w(kTag, "descriptors free again: %zu clients were closed at once while none were",
                        shedClients_);
        shedClients_ = 0;
    }
    IpAddress address;
    const bool known = addressOfPeer(peer, address);
    const std::string shown = known ? addressText(address) : std::string("an unknown address");
    // Before a byte is read: a peer outside the ranges gets nothing of the daemon.
    if (!allowed_.empty() && (!known || !clientAllowed(allowed_, address))) {
        close(socket);
        try {
            if (refusals_.refused(shown, steadyMilliseconds()))
                globalLogger->w(kTag, "refusing a client from %s: not in settings.networking.allowedClients",
                                shown.c_str());
        } catch (const std::bad_alloc&) {
            // No memory to count it: the refusal stands, untold.
        }
        return true;
    }
    loops_.adopt(socket, shown);
    return true;
}
