// localaws: the standalone emulator of Transcribe Streaming, Translate and Polly.
// Prints "listening on HOST:PORT" first, serves until SIGINT or SIGTERM.
#include <algorithm>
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
                 "                [--translate apertium] [--speak espeak-ng]\n"
                 "                [--vocabulary NAME] [--vocabulary-filter NAME=WORD,WORD] [--language-model NAME]\n";
}

// Fills the option structs from argv and returns false on an unknown flag, a flag missing its
// value, a bad port or TTL, or a lone --cert or --key, after which main prints usage and exits 2.
// Repeated flags overwrite earlier values, while --vocabulary and --language-model accumulate.
bool parseArgs(int argc, char** argv, localaws::ServerOptions& o, localaws::OfflineEngineOptions& engines,
               std::string& scriptFile, localaws::TranscribeResources& resources) {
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
        // Every remaining flag takes a value, so a trailing flag without one fails the parse.
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--host") o.host = value;
        else if (arg == "--port") {
            try {
                const int port = std::stoi(value);
                // Range is checked before the cast, so 70000 fails instead of wrapping to 4464; 0
                // is accepted.
                if (port < 0 || port > 65535) return false;
                o.port = static_cast<uint16_t>(port);
            } catch (const std::exception&) {
                return false;
            }
        } else if (arg == "--region") o.credentials.region = value;
        else if (arg == "--access-key") o.credentials.accessKey = value;
        else if (arg == "--secret-key") o.credentials.secretKey = value;
        else if (arg == "--script") scriptFile = value;
        else if (arg == "--vocabulary") resources.vocabularies.insert(value);
        else if (arg == "--language-model") resources.languageModels.insert(value);
        else if (arg == "--vocabulary-filter") {
            // NAME=word,word: the filter and the words it matches.
            const size_t equals = value.find('=');
            std::vector<std::string> words;
            // For bad=foo,,bar, equals is 3 and the loop starts at 4: comma 7 gives foo, the empty
            // piece at 8 is skipped, and the end at 12 gives bar.
            for (size_t start = equals == std::string::npos ? value.size() : equals + 1; start < value.size();) {
                const size_t comma = std::min(value.find(',', start), value.size());
                if (comma > start) words.push_back(value.substr(start, comma - start));
                start = comma + 1;
            }
            // Without '=', the loop starts at the end, so the whole value becomes a filter name
            // with no words; a repeated name replaces its earlier list.
            resources.vocabularyFilters[value.substr(0, equals)] = words;
        }
        else if (arg == "--credentials-ttl") {
            try {
                o.identity.issuedTtlSeconds = std::stoi(value);
            } catch (const std::exception&) {
                return false;
            }
            // Checked after parsing, since stoi accepts 0 and negative numbers.
            if (o.identity.issuedTtlSeconds < 1) return false;
        } else if (arg == "--container-token") o.identity.containerToken = value;
        else if (arg == "--cert") o.certFile = value;
        else if (arg == "--key") o.keyFile = value;
        else if (arg == "--translate" && value == "apertium") engines.translate = true;
        else if (arg == "--speak" && value == "espeak-ng") engines.speak = true;
        else return false;
    }
    // A certificate needs its key and the reverse: both or neither.
    return o.certFile.empty() == o.keyFile.empty();
}

}  // namespace

int main(int argc, char** argv) {
    localaws::ServerOptions options;
    options.keepAudio = false;  // nobody reads the records of a standalone run
    std::string scriptFile;
    localaws::OfflineEngineOptions engineOptions;
    localaws::TranscribeResources resources;
    if (!parseArgs(argc, argv, options, engineOptions, scriptFile, resources)) {
        usage();
        return 2;
    }
    // The loop thread inherits this mask, so the signals reach sigwait below only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Set before the Server is built and started, since only threads created afterwards inherit
    // the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writes to a peer that has closed then fail with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Engines are built only when requested; a throw from construction or discover() exits 1
        // before any server starts.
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
    server.script().addResources(resources);
    try {
        if (!scriptFile.empty()) {
            std::ifstream in(scriptFile);
            if (!in) throw std::runtime_error("cannot read the script " + scriptFile);
            // An unreadable file or a JSON parse error reaches the catch below and exits 1, as
            // does a failing start().
            server.script().set(nlohmann::json::parse(in));
        }
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "localaws: " << e.what() << "\n";
        return 1;
    }
    // Printed only after start() succeeds and uses server.port() rather than the option, so a
    // --port 0 run reports the port the server gives.
    std::cout << "listening on " << options.host << ":" << server.port() << std::endl;
    int received = 0;
    // The main thread blocks here until SIGINT or SIGTERM; received records which one for the
    // verbose message.
    sigwait(&signals, &received);
    server.stop();
    if (options.verbose) std::cerr << "localaws: stopped by signal " << received << "\n";
    return 0;
}
