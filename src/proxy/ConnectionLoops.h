// The client connections' event loops: a fixed set of loop threads (one per usable core, at
// most settings.eventThreads) that own the client sockets, read them without blocking, frame
// messages as the bytes come, handle each connection's messages on its loop in the order
// received, and send each connection's output queue as its socket drains. Stopping and
// destroying a pipeline may wait, so it runs on a small pool of its own, and the connection
// handles nothing more until it is done. The listener hands accepted sockets over (adopt);
// the process entry ends everything at shutdown. With TLS each connection first completes its
// handshake on its loop, within a time limit, and then reads and writes through its session.
// A pipeline whose audio backlog is full pauses its connection's reading (the client is then
// held back by TCP) and resumes it later; the bytes read meanwhile wait, in order.
// Created and owned by the ClientListener.
// Each connection's output has one owner, its loop: what its pipeline produces is appended
// there (sendToClient) and sent at the end of the loop's turn or as the socket drains. While
// more than settings.networking.sendQueueBytes wait, the pipeline is told to hold back its
// replies until half of that is left (IPipeline::setOutputBusy); a client is cut off ("send
// failure") when it takes no byte for sendStallSecs, or when its output exceeds the hard
// bound (outputHardBound) that no client reading at all steadily reaches.
// adopt, reportRefusals: listener thread; handleEvents, tearDownPipeline, runAside,
// sendToClient, cutOff, flushAtTurnEnd, pauseInput and resumeInput: the connection's loop
// (ON_LOOP); the rest: the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // Takes over an accepted non-blocking socket, or closes it at once when
    // settings.networking.maxConnections connections are open already (or no memory or event
    // thread takes it). Refusals in a row for one reason are an episode: its first refusal is
    // told at once, the count once a client is taken again or none has been refused for 10 s
    // (reportRefusals). peer: the client's address as lines about the connection show it.
    void adopt(int socket, std::string peer = std::string());
    // Listener thread, between its waits: ends an episode of refusals that has gone quiet (all:
    // any episode still open) and tells its count.
    void reportRefusals(int64_t nowMs, bool all = false);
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

    void handleEvents(ClientDescriptor* client, uint32_t events) ON_LOOP;
    // Stops, detaches and destroys the client's pipeline on a teardown thread; until that
    // is done the connection reads and handles nothing more, so its order is kept.
    void tearDownPipeline(ClientDescriptor* client) ON_LOOP;
    // Runs work on a teardown thread while the connection handles nothing more (as for a
    // teardown), then then() on the loop, and takes up the connection's reading again.
    // For an operation that may wait (the first resolution of the credential chain).
    void runAside(ClientDescriptor* client, std::function<void()> work, std::function<void()> then) ON_LOOP;
    // The pipeline's backlog is full: the connection handles nothing more of what it has read
    // (from the next message on) and reads nothing until resumeInput.
    void pauseInput(ClientDescriptor* client) ON_LOOP;
    // Takes up handling and reading again, in a task of its own on the loop (the pipeline may
    // be in the middle of its own work).
    void resumeInput(ClientDescriptor* client) ON_LOOP;
    // Appends one message to the client's output, sent at the end of this turn; beyond the
    // hard bound the client is cut off ("send failure"), above the high-water mark its
    // pipeline holds back its replies.
    void sendToClient(ClientDescriptor* client, const std::vector<OutputQueue::Part>& parts) ON_LOOP;
    // Marks the client failed ("send failure", once); the connection ends at the end of the turn.
    static void cutOff(ClientDescriptor* client) ON_LOOP;
    // The client's end-of-turn hook: sends what waits, or ends a failed connection.
    void flushAtTurnEnd(ClientDescriptor* client) ON_LOOP;
    // The most output that may wait for one client: the high-water mark, once more for what
    // arrives while the replies stop, and the largest single reply (a clip of the longest
    // text Polly speaks).
    static size_t outputHardBound(size_t sendQueueBytes);

private:
    struct Slot {
        std::unique_ptr<EventLoop> loop;
        std::unordered_set<ClientDescriptor*> connections;  // loop only
        std::vector<unsigned char> readBlock;                // loop only: each read lands here first
        std::vector<unsigned char> writeBlock;               // loop only: TLS records gathered from short pieces
    };

    void attach(Slot& slot, ClientDescriptor* client) ON_LOOP;
    void readFrom(Slot& slot, ClientDescriptor* client) ON_LOOP;
    void startTls(ClientDescriptor* client) ON_LOOP;
    void continueHandshake(ClientDescriptor* client) ON_LOOP;
    void failHandshake(ClientDescriptor* client, const std::string& reason) ON_LOOP;
    void readTls(Slot& slot, ClientDescriptor* client) ON_LOOP;
    OutputQueue::Send sendTls(ClientDescriptor* client) ON_LOOP;
    void process(ClientDescriptor* client, const unsigned char* data, size_t count) ON_LOOP;
    void flush(ClientDescriptor* client) ON_LOOP;
    // Tells the pipeline when its client's output crosses the high-water mark or falls
    // below the low one.
    void noteOutputLevel(ClientDescriptor* client) ON_LOOP;
    void updateInterest(ClientDescriptor* client, bool wantOutput) ON_LOOP;
    void endConnection(ClientDescriptor* client) ON_LOOP;
    // Runs work for the client on its loop; what it throws ends that connection alone.
    template <typename Work>
    void guarded(ClientDescriptor* client, Work&& work) ON_LOOP;
    void failConnection(ClientDescriptor* client, const std::exception& failure) ON_LOOP;
    // The session's closing line: the client, its pipeline, how long, how much each way.
    void logSessionEnd(ClientDescriptor* client) ON_LOOP;
    // The peer closed, the socket broke or the bytes are no message: the connection ends.
    void endUnreadable(ClientDescriptor* client) ON_LOOP;
    // The peer has ended its sending side (a TCP half-close, a TLS 1.3 close_notify): true
    // when that only ends its audio, because it has a pipeline and no message half sent.
    bool mayEndInput(ClientDescriptor* client) ON_LOOP;
    // The peer shut down its sending side with a pipeline: that is the end of its audio.
    void endInput(ClientDescriptor* client) ON_LOOP;
    // Tick: a connection whose input ended goes once its last results are sent (or too late).
    void endWhenDelivered(ClientDescriptor* client, int64_t now) ON_LOOP;
    void finishTeardown(ClientDescriptor* client);
    // On a teardown thread, or right here when none can take it.
    void runOnTeardownThread(std::function<void()> task);
    // Loop: the connection was paused; it handles what it read meanwhile and reads again.
    void resume(ClientDescriptor* client) ON_LOOP;
    // Loop: handles what was read while paused and reads again, unless still paused.
    void takeUpReading(ClientDescriptor* client) ON_LOOP;
    void checkTimers(Slot& slot) ON_LOOP;
    enum class Refusal { None, Full, NoMemory, NoLoop };
    // Counts a refused client; the first of an episode is told.
    void refuse(Refusal reason);
    // Tells the count of the episode under way, if more than its first line, and ends it.
    void endRefusals();
    void maybeTrimMemory();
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

    // Listener thread only (adopt's caller): the episode of refusals under way.
    Refusal refusing_ = Refusal::None;
    size_t refused_ = 0;
    int64_t refusedSinceMs_ = 0;
    int64_t lastRefusalMs_ = 0;

    // Loop of slot 0 only: when memory was last handed back to the system.
    size_t trimFreeBytes_ = 0;  // the allocator's free bytes after the last trim, or the lowest since
    size_t lastFreeBytes_ = 0;
    size_t trimEnded_ = 0;
    size_t lastEnded_ = 0;
};
