// localaws: the standalone emulator of Transcribe Streaming, Translate and Polly.
// Prints "listening on HOST:PORT" first, serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "localaws/Probe.h"
#include "localaws/Server.h"

namespace {

void usage() {
    std::cerr << "usage: localaws [--host 127.0.0.1] [--port 0] [--region R] [--access-key K] [--secret-key S]\n"
                 "                [--script FILE] [--cert F --key F] [--verbose] [--probe]\n"
                 "                [--credentials-ttl SECONDS] [--container-token T]\n"
                 "                [--translate apertium] [--speak espeak-ng]\n";
}

bool parseArgs(int argc, char** argv, localaws::ServerOptions& o, localaws::OfflineEngineOptions& engines,
               std::string& scriptFile) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (arg == "--probe") {  // latency probe for load runs (Probe.h)
            localaws::probe::enable();
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--host") o.host = value;
        else if (arg == "--port") {
            try {
                const int port = std::stoi(value);
                if (port < 0 || port > 65535) return false;
                o.port = static_cast<uint16_t>(port);
            } catch (const std::exception&) {
                return false;
            }
        } else if (arg == "--region") o.credentials.region = value;
        else if (arg == "--access-key") o.credentials.accessKey = value;
        else if (arg == "--secret-key") o.credentials.secretKey = value;
        else if (arg == "--script") scriptFile = value;
        else if (arg == "--credentials-ttl") {
            try {
                o.identity.issuedTtlSeconds = std::stoi(value);
            } catch (const std::exception&) {
                return false;
            }
            if (o.identity.issuedTtlSeconds < 1) return false;
        } else if (arg == "--container-token") o.identity.containerToken = value;
        else if (arg == "--cert") o.certFile = value;
        else if (arg == "--key") o.keyFile = value;
        else if (arg == "--translate" && value == "apertium") engines.translate = true;
        else if (arg == "--speak" && value == "espeak-ng") engines.speak = true;
        else return false;
    }
    return o.certFile.empty() == o.keyFile.empty();
}

}  // namespace

int main(int argc, char** argv) {
    localaws::ServerOptions options;
    options.keepAudio = false;  // nobody reads the records of a standalone run
    std::string scriptFile;
    localaws::OfflineEngineOptions engineOptions;
    if (!parseArgs(argc, argv, options, engineOptions, scriptFile)) {
        usage();
        return 2;
    }
    // The loop thread inherits this mask, so the signals reach sigwait below only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        if (engineOptions.translate || engineOptions.speak) {
            options.engines = std::make_shared<localaws::OfflineEngines>(engineOptions);
            options.engines->discover();
            std::cerr << "localaws: " << options.engines->summary() << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "localaws: " << e.what() << " (scripts/setup installs the engines)\n";
        return 1;
    }
    localaws::Server server(options);
    try {
        if (!scriptFile.empty()) {
            std::ifstream in(scriptFile);
            if (!in) throw std::runtime_error("cannot read the script " + scriptFile);
            server.script().set(nlohmann::json::parse(in));
        }
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "localaws: " << e.what() << "\n";
        return 1;
    }
    std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    if (options.verbose) std::cerr << "localaws: stopped by signal " << received << "\n";
    return 0;
}
