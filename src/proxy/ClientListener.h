// The client listener: one thread accepts TCP connections on all IPv4 interfaces and gives
// each its own ClientDescriptor and detached connection thread, which reads messages and
// queues them on the main executor. It keeps a list of live connections so that shutdown
// can wake them and wait until every connection thread has ended. Created and driven by the
// process entry's thread; the connection list is guarded by its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ClientDescriptor;

// The argument of a connection thread; its address names the connection in log lines.
// The thread is detached at once and not recorded here: a connection that ends at once
// frees this record, so the listener must not write to it after the thread has started.
struct _tagClientInfo_t {
    ClientDescriptor* descriptor = nullptr;
};

class ClientListener {
public:
    // running: the process-wide flag; the listener and every connection thread end once it
    // is cleared. port 0 picks a free port (see waitUntilListening). reusePort lets other
    // sockets that ask for it share the port (SO_REUSEPORT); without it a port in use fails
    // the bind, which is retried every second. Handlers run on the executor set with
    // setMainExecutor.
    ClientListener(const std::atomic<bool>& running, uint16_t port, bool reusePort = false);
    // Must not be destroyed while connection threads run (endConnections returned true).
    ~ClientListener();
    ClientListener(const ClientListener&) = delete;
    ClientListener& operator=(const ClientListener&) = delete;

    void start();
    // Joins the listener thread; call after the running flag has been cleared.
    void join();
    // The port the listening socket is bound to, once it is; 0 after timeoutMs.
    uint16_t waitUntilListening(int timeoutMs);
    // After the running flag is cleared: gives connection threads a moment to notice, then
    // shuts the remaining sockets down for reading (so a read stuck mid-message returns)
    // and waits for all of them to end. False when some were still running after timeoutMs.
    bool endConnections(int timeoutMs);
    size_t connectionCount();

private:
    void serverThread();
    bool acceptOn(int listenSocket);
    void serveListeningSocket(int listenSocket);
    void clientThread(_tagClientInfo_t* info);
    void endConnection(_tagClientInfo_t* info);

    const std::atomic<bool>& running_;
    const uint16_t port_;
    const bool reusePort_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<_tagClientInfo_t*> live_;  // guarded by mutex_; connections whose thread runs
    uint16_t boundPort_ = 0;               // guarded by mutex_
};
