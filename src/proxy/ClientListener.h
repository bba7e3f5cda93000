// The client listener: one thread accepts TCP connections on the configured address (all
// IPv4 interfaces unless told otherwise), closes at once those from peers outside the allowed
// ranges, and hands each other socket to the connection loops (ConnectionLoops), which own
// the sockets from then on. Out of descriptors, it closes each waiting client at once through
// a spare descriptor (or pauses) rather than spin on a listening socket that stays readable.
// A refused peer is told once per address and interval, with the count of its other attempts
// after it.
// Created and driven by the process entry's thread; the bound port is
// guarded by its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "proxy/ConnectionLoops.h"
#include "proxy/NetworkSettings.h"
#include "proxy/SpareDescriptor.h"
#include "shared/ThreadSafety.h"

class ClientListener {
public:
    // running: the flag the listener serves by (the process entry's "accepting clients");
    // the listening socket is closed and the thread ends once it is cleared, while the
    // connections already accepted go on. settings.listenAddress must be an address literal
    // (readNetworkSettings checks it). A listenPort of
    // 0 picks a free port (see waitUntilListening). reusePort lets other sockets that ask
    // for it share the port (SO_REUSEPORT); without it a port in use fails the bind, which
    // is retried every second.
    ClientListener(const std::atomic<bool>& running, const NetworkSettings& settings);
    // Must not be destroyed while a pipeline teardown runs (endConnections returned true).
    ~ClientListener();
    ClientListener(const ClientListener&) = delete;
    ClientListener& operator=(const ClientListener&) = delete;

    // Starts the connection loops and the listener thread. False (logged) when either
    // cannot be started.
    bool start();
    // Joins the listener thread; call after the running flag has been cleared.
    void join();
    // The port the listening socket is bound to, once it is; 0 after timeoutMs.
    uint16_t waitUntilListening(int timeoutMs);
    // After the listener has been joined: ends every connection and waits until each
    // pipeline has been stopped and destroyed. False when some were still running after
    // timeoutMs.
    bool endConnections(int timeoutMs);
    size_t connectionCount() { return loops_.connectionCount(); }
    // True while a listening socket is bound and served. Any thread.
    bool listening() const { return listening_.load(); }
    ConnectionLoops& loops() { return loops_; }

private:
    void serverThread();
    bool acceptOn(int listenSocket);
    // Out of descriptors: sheds the waiting client through the spare, or pauses.
    void shedForWantOfDescriptors(int listenSocket, int error);
    void serveListeningSocket(int listenSocket);
    // Tells the refusals counted in the intervals that are over (all: in every interval), and
    // the count of the loops' episode of refused clients once it has gone quiet.
    void reportRefusals(bool all = false);

    const std::atomic<bool>& running_;
    const uint16_t port_;
    const IpAddress address_;
    const std::vector<ClientRange> allowed_;
    const bool reusePort_;
    ConnectionLoops loops_;
    std::thread thread_;
    SpareDescriptor spare_;   // listener thread only
    size_t shedClients_ = 0;  // listener thread only: clients closed at once in this shortage
    RefusalLog refusals_;  // listener thread only

    Mutex mutex_;
    std::condition_variable changed_;
    uint16_t boundPort_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> listening_{false};
};
