// The client connections' event loops: a fixed set of loop threads (one per usable core, at
// most settings.eventThreads) that own the client sockets, read them without blocking, frame
// messages as the bytes come, handle each connection's messages on its loop in the order
// received, and send each connection's output queue as its socket drains. Stopping and
// destroying a pipeline may wait, so it runs on a small pool of its own, and the connection
// handles nothing more until it is done. The listener hands accepted sockets over (adopt);
// the process entry ends everything at shutdown. With TLS each connection first completes its
// handshake on its loop, within a time limit, and then reads and writes through its session.
// Created and owned by the ClientListener.
// adopt: listener thread; outputQueued/sendToClient: any thread; handleEvents and
// tearDownPipeline: the connection's loop; the rest: the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "proxy/NetworkSettings.h"
#include "proxy/OutputQueue.h"
#include "shared/EventLoop.h"
#include "shared/ThreadSafety.h"
#include "shared/WorkerPool.h"

class ClientDescriptor;

class ConnectionLoops {
public:
    explicit ConnectionLoops(const NetworkSettings& settings);
    ~ConnectionLoops();  // stop()
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    // Starts the loops and the teardown threads; a thread the system refuses is logged and
    // done without. False only when not one loop could start.
    bool start();
    // Takes over an accepted non-blocking socket, or closes it at once with a warning when
    // settings.networking.maxConnections connections are open already. peer: the client's
    // address as lines about the connection show it.
    void adopt(int socket, std::string peer = std::string());
    size_t connectionCount() const { return live_.load(); }
    size_t loopCount() const { return slots_.size(); }
    // Ends every connection (their pipelines are stopped and destroyed on the teardown
    // threads) and waits for all of it. False when something was still running after timeoutMs.
    bool endConnections(int timeoutMs);
    // After endConnections gave up: the loops are stopped (no connection uses its pipeline
    // any more), the teardowns not yet begun are dropped, their pipelines left to the
    // services' own shutdown, and the ones under way are waited for, so that no pipeline is
    // stopped here and there at once. The connections left are not released: a pipeline
    // left to the services may still call its connection.
    void abandon();
    // Stops the loops and the teardown threads. Only after endConnections returned true.
    void stop();
    // Waits until every loop has run what was posted before the call and no teardown runs.
    void drain();

    void handleEvents(ClientDescriptor* client, uint32_t events);
    // Stops, detaches and destroys the client's pipeline on a teardown thread; until that
    // is done the connection reads and handles nothing more, so its order is kept.
    void tearDownPipeline(ClientDescriptor* client);
    // Runs work on a teardown thread while the connection handles nothing more (as for a
    // teardown), then then() on the loop, and takes up the connection's reading again.
    // For an operation that may wait (the first resolution of the credential chain).
    void runAside(ClientDescriptor* client, std::function<void()> work, std::function<void()> then);
    // Appends one message to the client's output and has its loop send it; a full queue
    // cuts the client off ("send failure"). Any thread.
    static void sendToClient(ClientDescriptor* client, const std::vector<OutputQueue::Part>& parts);
    // Marks the client failed ("send failure", once) and has its loop end the connection. Any thread.
    static void cutOff(ClientDescriptor* client);

private:
    struct Slot {
        std::unique_ptr<EventLoop> loop;
        std::unordered_set<ClientDescriptor*> connections;  // loop only
        std::vector<unsigned char> readBlock;                // loop only: each read lands here first
        std::vector<unsigned char> writeBlock;               // loop only: TLS records gathered from short pieces
    };

    void attach(Slot& slot, ClientDescriptor* client);
    void readFrom(Slot& slot, ClientDescriptor* client);
    void startTls(ClientDescriptor* client);
    void continueHandshake(ClientDescriptor* client);
    void failHandshake(ClientDescriptor* client, const std::string& reason);
    void readTls(Slot& slot, ClientDescriptor* client);
    OutputQueue::Send sendTls(ClientDescriptor* client);
    void process(ClientDescriptor* client, const unsigned char* data, size_t count);
    void flush(ClientDescriptor* client);
    void updateInterest(ClientDescriptor* client, bool wantOutput);
    void endConnection(ClientDescriptor* client);
    // Runs work for the client on its loop; what it throws ends that connection alone.
    template <typename Work>
    void guarded(ClientDescriptor* client, Work&& work);
    void failConnection(ClientDescriptor* client, const std::exception& failure);
    // The peer closed, the socket broke or the bytes are no message: the connection ends.
    void endUnreadable(ClientDescriptor* client);
    // The peer shut down its sending side with a pipeline: that is the end of its audio.
    void endInput(ClientDescriptor* client);
    // Tick: a connection whose input ended goes once its last results are sent (or too late).
    void endWhenDelivered(ClientDescriptor* client, int64_t now);
    void finishTeardown(ClientDescriptor* client);
    // On a teardown thread, or right here when none can take it.
    void runOnTeardownThread(std::function<void()> task);
    // Loop: the connection was paused; it handles what it read meanwhile and reads again.
    void resume(ClientDescriptor* client);
    void checkTimers(Slot& slot);
    void maybeTrimMemory();
    static void postFlush(ClientDescriptor* client);
    Slot& slotOf(ClientDescriptor* client);
    void countDown(std::atomic<size_t>& counter);

    const NetworkSettings settings_;
    std::vector<std::unique_ptr<Slot>> slots_;
    WorkerPool teardown_;
    std::atomic<size_t> nextSlot_{0};
    std::atomic<size_t> live_{0};       // connections adopted and not yet ended
    std::atomic<size_t> teardowns_{0};  // pipelines being stopped, until their loop has them back
    std::atomic<size_t> endedTotal_{0};
    std::atomic<size_t> teardownsDone_{0};

    Mutex doneMutex_;  // pairs the counters' last decrement with endConnections' wait
    std::condition_variable done_;

    // Loop of slot 0 only: when memory was last handed back to the system.
    size_t trimFreeBytes_ = 0;  // the allocator's free bytes after the last trim, or the lowest since
    size_t lastFreeBytes_ = 0;
    size_t trimEnded_ = 0;
    size_t lastEnded_ = 0;
};
