// One connection of vqxclient to the daemon: sends the create, audio and destroy messages
// from the caller's thread, and receives on a thread of its own, printing transcripts and
// captions as they arrive and collecting each target's audio by index. Send calls come from
// one thread; the collected audio is read after finish().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ClientConnection.h"
#include "shared/ThreadSafety.h"

class ClientSession {
public:
    ClientSession() = default;
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Connects (with TLS when tls.enabled) and starts the receiver. False with a reason in error.
    bool connectTo(const std::string& host, uint16_t port, const TlsClientOptions& tls, std::string& error);
    bool sendCreate(const nlohmann::json& request);
    // One push-PCM message (empty text prefix, then the samples' bytes).
    bool sendPcm(const unsigned char* bytes, size_t count);
    bool sendDestroy();
    // Waits up to seconds, returning early when the daemon closes the connection.
    void linger(double seconds);
    // Closes our side and waits for the receiver to end.
    void finish();

    bool closedByDaemon() const { return closedByDaemon_.load(); }
    // Why the connection failed, when the TLS session said (an alert from the daemon); "" otherwise.
    std::string failure() { return connection_.lastError(); }
    // Final transcripts received (or captions, which only follow final results).
    size_t finalResults() const { return finalResults_.load(); }
    // Audio received per index, as 16-bit little-endian PCM bytes.
    std::map<int, std::string> audioByIndex();
    // Captions received per index.
    std::map<int, size_t> captionsByIndex();

private:
    bool sendRaw(uint16_t opCode, const unsigned char* payload, size_t count);
    void receive();
    void handleMessage(uint16_t type, uint16_t index, const unsigned char* payload, size_t length);
    void printJson(const std::string& text, uint16_t index);

    ClientConnection connection_;
    bool open_ = false;
    std::thread receiver_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> closedByDaemon_{false};
    std::atomic<size_t> finalResults_{0};

    Mutex mutex_;
    std::condition_variable closed_;
    bool ended_ GUARDED_BY(mutex_) = false;  // the receiver has stopped
    std::map<int, std::string> audio_ GUARDED_BY(mutex_);
    std::map<int, size_t> captions_ GUARDED_BY(mutex_);
};
