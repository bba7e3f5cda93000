// The load clients: N daemon clients served by a few epoll threads with non-blocking sockets.
// Each connects (spread over a ramp, the daemon listens with a short backlog), creates a
// pipeline and streams 20 ms frames of 8 kHz PCM on an absolute schedule, each frame stamped
// for the emulator's probe; it times the transcripts that come back. Created, started and
// read by one controlling thread; the epoll threads own the clients until stop() returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace load {

struct ClientOptions {
    uint16_t port = 0;
    int streams = 1;
    int threads = 2;
    std::string createJson;
    uint64_t rampGapNs = 1'000'000;      // between two clients' connects
    uint64_t firstFrameDelayNs = 200'000'000;  // after the create, let the pipeline get ready
};

// Per client, after the run.
struct ClientFigures {
    int64_t lastSequence = -1;  // of the frames sent
    uint64_t transcripts = 0;   // transcription messages received
};

struct LoadFigures {
    std::vector<uint32_t> downNs;  // transcript stamp to arrival, samples since the last reset
    uint64_t framesSent = 0;
    uint64_t transcripts = 0;
    uint64_t captions = 0;
    uint64_t audioBytes = 0;
    uint64_t resultsOutOfOrder = 0;
    uint64_t downOver100ms = 0;
    uint64_t lateSends = 0;       // frames sent more than 100 ms after their time
    uint64_t maxSendLagNs = 0;
    uint64_t backloggedSends = 0; // frames that found the socket full
    uint64_t connectFailures = 0;
    uint64_t closedByDaemon = 0;
    uint64_t reconnects = 0;      // connections reset before they carried a frame, tried again
    std::vector<ClientFigures> clients;
};

class LoadClients {
public:
    explicit LoadClients(ClientOptions options);
    ~LoadClients();
    LoadClients(const LoadClients&) = delete;
    LoadClients& operator=(const LoadClients&) = delete;

    void start();
    // Clients that have sent their first frame.
    int streaming() const { return streaming_.load(); }
    // Drops the latency samples and the lag counters taken so far (warm-up).
    void resetSamples() { epoch_.fetch_add(1); }
    // Stops sending frames; the clients keep reading.
    void stopSending() { sending_ = false; }
    // Ends the threads, closes every socket and returns the merged figures.
    LoadFigures stop();

private:
    struct Worker;
    void runWorker(Worker& worker);

    const ClientOptions options_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<int> streaming_{0};
    std::atomic<int> epoch_{0};
    std::atomic<bool> sending_{true};
    std::atomic<bool> quit_{false};
};

}  // namespace load
