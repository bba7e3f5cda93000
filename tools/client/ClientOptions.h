// Command-line options of vqxclient, the daemon's sample client: where to connect (and how:
// plain or TLS), the pipeline to create (source, targets, reply type, recognition options) and
// how to stream the audio file.
// Parsed once on the main thread; a plain value afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ClientConnection.h"

struct TargetOption {
    std::string language;
    std::string voice;  // "" = the language's default voice
    int idx = 0;
    bool wantText = true;
    bool wantAudio = true;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string source = "en-US";
    int idx = 0;
    bool wantText = true;
    int type = 0;
    std::string cmd;
    std::vector<TargetOption> targets;
    // The create request's recognition member, as the daemon takes it; empty: none is sent.
    nlohmann::json recognition = nlohmann::json::object();
    bool fast = false;
    double lingerSeconds = 5.0;
    std::string outPrefix = "out-";
    std::string audioFile;
    TlsClientOptions tls;
    bool help = false;
    bool version = false;
};

// Fills options from argv. False with a one-line reason in error on bad input.
bool parseClientOptions(int argc, char** argv, ClientOptions& options, std::string& error);
// The create-pipeline object the options describe.
nlohmann::json createPipelineRequest(const ClientOptions& options);
const char* clientUsage();
