// The emulator's network server: one epoll loop thread that accepts loopback (or other
// configured) connections, speaks HTTP/1.1 (http_parser) and HTTP/2 (nghttp2, h2c with
// prior knowledge or TLS with ALPN) on one port, and hands requests to Services.
// start() and stop() are for the owning thread; the loop runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "localaws/Auth.h"
#include "localaws/Identity.h"
#include "localaws/OfflineEngines.h"
#include "localaws/Recorder.h"
#include "localaws/Script.h"

namespace localaws {

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    Credentials credentials{"AKIDLOCALAWS", "localaws-secret-key", "us-east-1"};
    std::string certFile;
    std::string keyFile;
    bool verbose = false;
    bool keepAudio = true;  // keep every stream's audio for inspection (tests), or only count it
    IdentityOptions identity;  // STS, container endpoint and instance metadata
    // Real translation and speech (OfflineEngines.h), discovered before start(); none: the
    // scripted answers.
    std::shared_ptr<OfflineEngines> engines;
};

class EventLoop;

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens, then starts the loop thread; throws std::runtime_error on failure.
    void start();
    void stop();
    uint16_t port() const { return port_; }
    bool tls() const { return !options_.certFile.empty(); }
    // Shared with the tests' threads; both are thread-safe.
    ScriptState& script() { return script_; }
    Recorder& recorder() { return recorder_; }
    const Recorder& recorder() const { return recorder_; }

private:
    const ServerOptions options_;
    ScriptState script_;
    Recorder recorder_;
    std::unique_ptr<EventLoop> loop_;
    std::thread thread_;
    uint16_t port_ = 0;
};

}  // namespace localaws
